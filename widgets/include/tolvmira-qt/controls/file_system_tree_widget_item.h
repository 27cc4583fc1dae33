// A tree item of a file-system tree: sorting never places another item in front of the item named "home"
// (that item itself compares by its text). GUI thread only; never throws.
#pragma once

#include <QtCore/QString>
#include <QtWidgets/QTreeWidgetItem>

#include <cstdint>

class FileSystemTreeWidgetItem : public QTreeWidgetItem {
 public:
  FileSystemTreeWidgetItem();

  // False when `other` is the "home" item (exact name); otherwise Qt's comparison of the sort column's
  // text. An item of another class is compared by text as well.
  bool operator<(QTreeWidgetItem const& other) const override;

  // The item's file-system name.
  QString itemName;
  // The caller's own value for the item; the library never reads it.
  std::uint64_t userValue = 0;
};
