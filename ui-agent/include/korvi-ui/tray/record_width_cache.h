// Elision widths the tray's windows found for activity records, remembered by record (id, time, type), the
// application font and the display scale: the search lays a label out several times, and the same records
// are shown again on every status poll and every opening of the activity window.
// GUI thread only (no lock); bounded, forgetting everything when full; raises nothing.
#pragma once

#include <korvi-ui/texts/log_data.h>

#include <QtCore/QString>

#include <cstddef>
#include <map>
#include <optional>
#include <tuple>

namespace korvi::ui {

class RecordWidthCache {
 public:
  explicit RecordWidthCache(std::size_t capacity) : capacity_(capacity) {}

  std::optional<int> find(LogData const& record) const;
  void remember(LogData const& record, int width);

 private:
  using Key = std::tuple<uint64_t, uint64_t, int32_t, QString, double>;
  static Key keyOf(LogData const& record);

  std::size_t capacity_;
  std::map<Key, int> widths_;
};

}  // namespace korvi::ui
