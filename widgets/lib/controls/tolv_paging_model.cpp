/*
 * Works out how many pages the items fill, rounding up: 41 items at 20 rows make 3 pages, while no
 * items or a row limit below 1 still make 1.
 */
#include <tolvmira-qt/controls/tolv_paging_model.h>

TolvPagingModel::TolvPagingModel(int rowLimit, QObject* parent) : QObject(parent), rowLimit_(rowLimit) {}

int TolvPagingModel::pageCount() const {
  if (rowLimit_ < 1) return 1;
  const int pages = itemCount_ / rowLimit_ + (itemCount_ % rowLimit_ != 0 ? 1 : 0);
  return pages < 1 ? 1 : pages;
}
