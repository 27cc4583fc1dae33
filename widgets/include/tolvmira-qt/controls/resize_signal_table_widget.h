// A table that reports each resize, before handling it. GUI thread only; never throws.
#pragma once

#include <QtCore/QSize>
#include <QtWidgets/QTableWidget>

class QResizeEvent;

class ResizeSignalTableWidget : public QTableWidget {
  Q_OBJECT

 public:
  ResizeSignalTableWidget(int rows, int columns);

 signals:
  void sigResized(QSize size);

 protected:
  void resizeEvent(QResizeEvent* event) override;
};
