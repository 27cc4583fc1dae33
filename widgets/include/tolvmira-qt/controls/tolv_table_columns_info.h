// The columns a TolvTableWidget is built from. A column is proportional when it is resizable and has a
// non-zero ratio: it takes that share of the width the fixed columns leave, never less than its width.
// Every other column keeps its width. A plain value; never throws.
#pragma once

#include <QtCore/QString>

#include <vector>

class TolvTableColumnsInfo {
 public:
  struct Column {
    QString title;
    // Design pixels; a proportional column's minimum.
    int width = 0;
    // True: the user can drag it; false: fixed.
    bool resizable = false;
    // Share of the free width; 0.0 for a column of fixed width. Shares are not normalised.
    double ratio = 0.0;

    bool proportional() const { return resizable && ratio != 0.0; }
  };

  // Appends a column; answers its index.
  int addColumn(QString const& title, int width, bool resizable, double ratio);
  std::vector<Column> const& columns() const { return columns_; }

 private:
  std::vector<Column> columns_;
};
