#include <tolvmira-qt/controls/tolv_label.h>
#include <tolvmira-qt/services/style_manager.h>

#include <QtGui/QResizeEvent>
#include <QtWidgets/QSizePolicy>

TolvLabel::TolvLabel(QWidget* parent, Qt::WindowFlags flags) : QLabel(parent, flags) {
  setStyleSheet(getStyleSheet("component.label", false));
}

TolvLabel::TolvLabel(QString const& text, QWidget* parent, Qt::WindowFlags flags) : QLabel(text, parent, flags) {
  setStyleSheet(getStyleSheet("component.label", false));
}

void TolvLabel::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (!wordWrap() || sizePolicy().verticalPolicy() != QSizePolicy::Minimum) return;
  // Cleared first so that the height asked for never keeps a larger one from an earlier, narrower width.
  setMinimumHeight(0);
  setMinimumHeight(heightForWidth(width()));
}
