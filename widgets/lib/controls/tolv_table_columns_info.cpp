/*
 * Collects column descriptions in the order they are added; addColumn returns the new column's
 * index, 0 for the first.
 */
#include <tolvmira-qt/controls/tolv_table_columns_info.h>

int TolvTableColumnsInfo::addColumn(QString const& title, int width, bool resizable, double ratio) {
  columns_.push_back(Column{title, width, resizable, ratio});
  return static_cast<int>(columns_.size()) - 1;
}
