#include <tolvmira-qt/controls/tolv_combo_box.h>
#include <tolvmira-qt/services/style_manager.h>

#include <QtWidgets/QAbstractItemView>
#include <QtWidgets/QFrame>
#include <QtWidgets/QStyledItemDelegate>

#include <memory>

TolvComboBox::TolvComboBox(QWidget* parent) : QComboBox(parent) {
  // Without its style file the section is empty: there is nothing to fill, and arg() would warn.
  const QString box = getStyleSheet("component.combobox", false);
  setStyleSheet((box.isEmpty() ? box : box.arg(QString(), QStringLiteral("border: none;"))) +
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
