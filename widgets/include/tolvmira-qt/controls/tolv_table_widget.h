// A list table whose header lives in its own strip above a headerless body: fixed columns keep their
// width, proportional ones share what is left as the table is resized; dragging a header section resizes
// the body column under it, and the header scrolls sideways with the body. A filler section after the last
// column cannot be dragged. Rows, cells and the selection are the caller's, through getTable(). The
// widgets are the table widget's Qt children (the header's model table is owned by it). GUI thread only;
// never throws.
#pragma once

#include <tolvmira-qt/controls/tolv_table_columns_info.h>

#include <QtCore/QSize>
#include <QtWidgets/QWidget>

#include <memory>

class QHeaderView;
class QScrollArea;
class QTableWidget;
class QVBoxLayout;
class ResizeSignalTableWidget;

class TolvTableWidget : public QWidget {
  Q_OBJECT

 public:
  TolvTableWidget(TolvTableColumnsInfo const& info, QWidget* parent);
  ~TolvTableWidget() override;

  ResizeSignalTableWidget* getTable() const { return table_; }
  QHeaderView* getHeader() const { return header_; }

 public slots:
  // Header section `index` became `new_size` wide: so does the body's column.
  void slotSectionResized(int index, int old_size, int new_size);
  // The body's vertical scroll bar shows only while there is something to scroll.
  void slotVerticalScrollRangeChanged(int min, int max);
  // Shares the width of `size` that the fixed columns leave among the proportional ones.
  void slotTableResized(QSize size);

 private:
  void initailze();

  std::vector<TolvTableColumnsInfo::Column> columns_;
  QScrollArea* headerArea_ = nullptr;
  QHeaderView* header_ = nullptr;
  std::unique_ptr<QTableWidget> headerModelTable_;
  ResizeSignalTableWidget* table_ = nullptr;
  QVBoxLayout* layout_ = nullptr;
};
