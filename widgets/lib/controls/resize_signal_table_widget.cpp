/*
 * A table that announces each new size through sigResized before the base class handles the
 * resize.
 */
#include <tolvmira-qt/controls/resize_signal_table_widget.h>

#include <QtGui/QResizeEvent>

ResizeSignalTableWidget::ResizeSignalTableWidget(int rows, int columns) : QTableWidget(rows, columns) {}

void ResizeSignalTableWidget::resizeEvent(QResizeEvent* event) {
  emit sigResized(event->size());
  QTableWidget::resizeEvent(event);
}
