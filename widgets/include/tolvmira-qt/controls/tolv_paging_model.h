// The page arithmetic of a paged list: items per page, the item count and the current page (from 1). The
// setters only store; nothing is clamped. Not thread-safe (GUI thread); never throws.
#pragma once

#include <QtCore/QObject>

class TolvPagingModel : public QObject {
  Q_OBJECT

 public:
  TolvPagingModel(int rowLimit, QObject* parent);

  int rowLimit() const { return rowLimit_; }
  void setRowLimit(int rowLimit) { rowLimit_ = rowLimit; }
  int itemCount() const { return itemCount_; }
  void setItemCount(int count) { itemCount_ = count; }
  int nowPage() const { return nowPage_; }
  void setNowPage(int page) { nowPage_ = page; }

  // At least 1: the pages the items fill, a partly filled last page included. A row limit below 1 cannot
  // split the items, so they count as one page.
  int pageCount() const;
  // The zero-based index of the current page's first item.
  int startItem() const { return (nowPage_ - 1) * rowLimit_; }

 private:
  int rowLimit_;
  int itemCount_ = 0;
  int nowPage_ = 1;
};
