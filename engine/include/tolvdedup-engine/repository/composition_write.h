// Appends composition records to the composition of one (stream, session) in a
// backup's write area: start a record, feed it chunk maps in file-offset order, end it
// with the file's attributes, or suspend it and resume it after a restart.
//
// Chunk maps are buffered 2,048 at a time; the record's redundancy parity is kept as
// the map bytes pass; the 32-byte head is written last, when the record ends, so a
// record that never ended has no valid head. Used by one thread.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <memory>
#include <set>
#include <utility>

#include <tolvkit/path/path.h>

#include <tolvdedup-engine/repository/composition_file.h>

namespace DedupEngine {

class ChunkMapRead;

class CompositionWrite : public CompositionFile {
 public:
  static constexpr size_t MAP_BUFFER_SIZE = 40960;

  // A new composition: creates sub-file 0 (it must not exist) and writes the header;
  // the first record will start at 64.
  CompositionWrite(const tolvkit::Path& root, uint8_t stream, uint64_t session);
  // Continues a composition at logical `offset` (the end of its last record, or the head
  // of a suspended record to resume); sub-files missing under `root` are copied from
  // `fallbackRoot` on first use. InvalidArgument "invalid startOff[%llu] to resume[%s]"
  // below 64.
  CompositionWrite(const tolvkit::Path& root, uint8_t stream, uint64_t session, uint64_t offset,
                   const tolvkit::Path& fallbackRoot);
  // Writes nothing; an open record is lost (logged as a warning).
  ~CompositionWrite() override;

  // Opens a record at the current offset, which must be the end of the composition;
  // returns its head offset. DedupException "Invalid status to start a record[%zu][%llu]"
  // while a record is open or maps are buffered.
  uint64_t start(uint16_t hotId);
  // Appends one chunk map. DedupException "chunk map out of order, ckMap offset[%llu],
  // stepOff[%llu]" for a map starting before the end of the previous one (the writer is
  // left as it was); "Bug: invalid workflow" without an open record.
  void step(const ChunkMapRead& map);
  // Writes the buffered maps now.
  void flushBuf();
  // Ends the open record: complete with `attributes` (their compact JSON text), or
  // suspended without. Returns (end of the chunk maps, end of the record).
  std::pair<uint64_t, uint64_t> _end(bool withAttributes, const Json::Value& attributes);
  // Ends the open record as suspended; returns the numbers of the sub-files holding its
  // bytes from the end of its chunk maps to its end.
  std::set<uint64_t> suspend();
  // Reopens the suspended record at `headOffset` for further maps: cuts its trailer and
  // continues the map CRC and parity, so that ending it gives the record a single pass
  // would have written. DedupException "Invalid record status to resume[%u]" for a
  // record that is not suspended, and the not-EOF error when bytes follow the record;
  // both leave the composition as it was.
  void resume(uint64_t headOffset);

 private:
  struct Impl;
  std::unique_ptr<Impl> writer_;
};

}  // namespace DedupEngine
