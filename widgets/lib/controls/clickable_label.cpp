/*
 * A text label that emits clicked() on a press of any mouse button, before QLabel handles it.
 */
#include <tolvmira-qt/controls/clickable_label.h>

#include <QtGui/QMouseEvent>

ClickableLabel::ClickableLabel(QString const& text, QWidget* parent) : QLabel(text, parent) {}

void ClickableLabel::mousePressEvent(QMouseEvent* event) {
  emit clicked();
  QLabel::mousePressEvent(event);
}
