// The chunk maps of one file's composition record, read up to the next hole within a data budget, for reads of a
// file's previous version while it is backed up again.
//
// Owns its CompositionRead; one thread at a time (the read worker, under its mutex). Failures raise the core
// exception family; the composition reader's own errors pass through.
#pragma once

#include <cstdint>
#include <list>
#include <memory>

#include <tolvdedup-engine/reader/backup_composition_buffer.h>
#include <tolvdedup-engine/reader/read_payload.h>
#include <tolvkit/path/path.h>

namespace tolvkit {
class AuthInfo;
struct BucketSeqInfo;
}  // namespace tolvkit

namespace DedupEngine {

class CompositionRead;

namespace reader {

struct DataWrap;

// What the restore service holds for a list of chunk maps.
struct ChunkDataResult {
  ChunkDataResult();
  ~ChunkDataResult();
  ChunkDataResult(ChunkDataResult&&) noexcept;
  ChunkDataResult& operator=(ChunkDataResult&&) noexcept;

  std::list<ChunkMeta> metas;      // one per input map, in input order; zero maps carry no compress infos
  std::unique_ptr<DataWrap> data;  // the stored bytes of the address maps in map order, or none
};

class CompositionReadData {
 public:
  // `reader` must already be prepared on the record to read.
  explicit CompositionReadData(std::unique_ptr<CompositionRead> reader);
  virtual ~CompositionReadData();
  CompositionReadData(const CompositionReadData&) = delete;
  CompositionReadData& operator=(const CompositionReadData&) = delete;

  // Maps from off (or from the first map after off when off lies in a hole) without gaps, up to a hole, the
  // request end, maxDataSize bytes of address maps or 1000 maps. endOffset says how far the record answered:
  // from the last map's end to endOffset the record has no map. len or maxDataSize 0 raises InvalidArgument.
  MapReadResult readUntilHole(uint64_t off, uint64_t len, uint32_t maxDataSize);

  // Fetches the stored chunks of the address maps in one bucket-data request through the restore stream whose
  // token auth carries, and pairs every map with its chunk meta. Only zero maps: no request. Raises DedupException
  // for an empty list and for a reply that does not answer the maps one for one or holds more bytes than asked;
  // the agent's and the payload parser's errors pass through. Stateless; any thread.
  static ChunkDataResult readData(const tolvkit::AuthInfo& auth, const std::list<ChunkMapRead>& maps,
                                  const tolvkit::BucketSeqInfo& seqInfo);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The last backed-up version of one file of the repository below root, found through the file map.
class ReferCompositionRead {
 public:
  // Raises FileNotExist "file not exist[root][file]" for a path the file map does not hold, DedupException for a
  // record that is not complete.
  ReferCompositionRead(const tolvkit::Path& root, const tolvkit::Path& file);
  ~ReferCompositionRead();
  ReferCompositionRead(const ReferCompositionRead&) = delete;
  ReferCompositionRead& operator=(const ReferCompositionRead&) = delete;

  // As CompositionReadData::readUntilHole; a range past that version's size raises Exception.
  MapReadResult readUntilHole(uint64_t off, uint64_t len, uint32_t maxDataSize);
  uint64_t fileSize() const { return fileSize_; }

 private:
  std::unique_ptr<CompositionReadData> data_;
  uint64_t fileSize_ = 0;
  tolvkit::Path file_;
};

}  // namespace reader
}  // namespace DedupEngine
