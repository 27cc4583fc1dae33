/*
 * Sorts tree items in the base class order, except that an item never compares less than one whose
 * itemName is "home".
 */
#include <tolvmira-qt/controls/file_system_tree_widget_item.h>

FileSystemTreeWidgetItem::FileSystemTreeWidgetItem() : QTreeWidgetItem(0) {}

bool FileSystemTreeWidgetItem::operator<(QTreeWidgetItem const& other) const {
  auto const* fileItem = dynamic_cast<FileSystemTreeWidgetItem const*>(&other);
  if (fileItem != nullptr && fileItem->itemName == QLatin1String("home")) return false;
  return QTreeWidgetItem::operator<(other);
}
