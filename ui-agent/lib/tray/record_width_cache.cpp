/*
 * Keeps the elision width found for a record under a key that includes the application font and
 * scale factor, so widths measured under others are not returned.
 */
#include <korvi-ui/tray/record_width_cache.h>

#include <tolvmira-qt/services/dpi_info.h>

#include <QtGui/QFont>
#include <QtWidgets/QApplication>

namespace korvi::ui {

RecordWidthCache::Key RecordWidthCache::keyOf(LogData const& record) {
  return {record.id, record.time, record.type, QApplication::font().key(), DPIinfo::getInstance().getDPI()};
}

std::optional<int> RecordWidthCache::find(LogData const& record) const {
  const auto found = widths_.find(keyOf(record));
  if (found == widths_.end()) return std::nullopt;
  return found->second;
}

void RecordWidthCache::remember(LogData const& record, int width) {
  // A full map is emptied whole, not trimmed by its oldest entry.
  if (widths_.size() >= capacity_) widths_.clear();
  widths_.insert_or_assign(keyOf(record), width);
}

}  // namespace korvi::ui
