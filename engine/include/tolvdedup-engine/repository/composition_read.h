// Reads the records of one composition: prepare a record by its head offset, then take
// its chunk maps in order (readMap), jump to the map covering a file offset (seekMap),
// or read its end attributes.
//
// A random-access reader keeps the 128 most recently used blocks of 2,048 maps and finds
// a file offset by binary search; a sequential reader keeps one block, reads forwards
// only and may verify the record's map CRC as it goes. A reader belongs to one thread;
// an error leaves it usable after a new prepare.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <memory>
#include <tuple>
#include <utility>

#include <tolvkit/path/path.h>

namespace DedupEngine {

class ChunkMapRead;

class CompositionRead {
 public:
  // Opens the composition read-only and reads its header. NotSupportOlderVersion "Not
  // support old composition[%u]" unless its major is 1; DedupException "Not support check
  // chunk map crc in random access mode" for both flags set. `remote` reads the sub-files
  // through the remote-file cache.
  CompositionRead(const tolvkit::Path& root, uint8_t stream, uint64_t session, bool randomAccess, bool checkCrc,
                  bool remote = false);
  // Random access without CRC check; sub-files missing under `root` are copied from
  // `fallbackRoot` first.
  CompositionRead(const tolvkit::Path& root, uint8_t stream, uint64_t session, const tolvkit::Path& fallbackRoot);
  ~CompositionRead();
  CompositionRead(const CompositionRead&) = delete;
  CompositionRead& operator=(const CompositionRead&) = delete;

  uint8_t getStreamID() const;
  uint64_t getSessID() const;
  // Path of the current sub-file.
  const tolvkit::Path& getPath() const;

  // Reads the head at `headOffset` and prepares its maps: (status as stored, hot id, count).
  // DataCorrupt "composition record map(s| count) beyond ..." when the count reaches past the
  // composition's bytes.
  std::tuple<uint16_t, uint16_t, uint64_t> prepare(uint64_t headOffset);
  ChunkMapRead readMap();
  ChunkMapRead seekMap(uint64_t offset);
  void rewind();
  // Reads the rest of the maps so that the map CRC is verified; DedupException "try to
  // check composition record CRC in non-check mode" without CRC checking.
  void readEndCheckCRC();
  // The end attributes of the record at `headOffset`, null when it has none.
  // InvalidArgument "Try to get extent attribute of a incomplete file[%llu]" for a
  // suspended record; DataCorrupt "Invalid extent attribute[%s][%llu]" on a CRC mismatch,
  // "composition record (maps|attributes) beyond ..." for lengths past the composition's bytes.
  Json::Value getExtentAttr(uint64_t headOffset);

  // (end of the record at `headOffset`, whether the composition ends there).
  static std::pair<uint64_t, bool> getRecordEndOffset(const tolvkit::Path& root, uint8_t stream, uint64_t session,
                                                      uint64_t headOffset);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace DedupEngine
