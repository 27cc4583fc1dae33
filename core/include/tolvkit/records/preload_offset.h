// Byte ranges of a volume to read ahead of the rest, grouped by priority.
//
// JSON form: {"<priority>": [[offset, length], ...], ...} with the priority texts
// "mount", "mft" and "index"; an empty list is the JSON null.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <string>

namespace tolvkit::NtfsOffset {

enum Priority : int { PRIORITY_MOUNT = 0, PRIORITY_MFT = 1, PRIORITY_INDEX = 2 };

struct PreloadOffset {
  uint64_t offset = 0;
  uint64_t length = 0;
  Priority priority = PRIORITY_MOUNT;

  bool operator==(const PreloadOffset&) const = default;
};

class PreloadOffsetList {
 public:
  PreloadOffsetList() = default;
  // Parses the JSON form; an empty text gives an empty list. An unknown priority name
  // raises Exception "Unknown string [...] for priority"; a text that is not of the
  // JSON form above raises InvalidArgument.
  explicit PreloadOffsetList(const std::string& text);

  // Compact JSON text; a priority outside the three raises Exception.
  std::string toString() const;
  bool operator==(const PreloadOffsetList& other) const;
  // Appends to the list of the element's priority.
  PreloadOffset& emplaceBack(const PreloadOffset& offset);
  std::map<Priority, std::list<PreloadOffset>> getOffsets() const { return offsets_; }

 private:
  std::map<Priority, std::list<PreloadOffset>> offsets_;
};

}  // namespace tolvkit::NtfsOffset
