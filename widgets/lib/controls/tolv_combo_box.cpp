#include <tolvmira-qt/controls/tolv_combo_box.h>
#include <tolvmira-qt/services/style_manager.h>

#include <QtWidgets/QAbstractItemView>
#include <QtWidgets/QFrame>
#include <QtWidgets/QStyledItemDelegate>

#include <memory>

TolvComboBox::TolvComboBox(QWidget* parent) : QComboBox(parent) {
  setStyleSheet(getStyleSheet("component.combobox", false).arg(QString(), QStringLiteral("border: none;")) +
                getStyleSheet("component.scrollbar", false));
  // The view does not own its delegate: it is this box's child so that it lives exactly as long.
  auto* delegate = new QStyledItemDelegate;
  delegate->setParent(this);
  view()->setItemDelegate(delegate);
}

TolvComboBox::~TolvComboBox() = default;

void TolvComboBox::showPopup() {
  clearFocus();
  QComboBox::showPopup();
  if (auto* frame = findChild<QFrame*>()) frame->move(mapToGlobal(QPoint(0, 0)) + QPoint(0, height() + 2));
}
