// Streaming reader of fixed-size record files (see record_write.h for the layout),
// local or through the remote-file cache.
//
// Records come in batches of 4096, each folded into a running CRC-32 as it is read;
// the CRC is compared with the header's when the iterator passes the last record, so
// callers that act on records before the end must be ready to discard their work when
// that advance raises. Anything after the last record (a redundancy trailer) is
// neither read nor verified.
//
// An iterator belongs to one thread; several iterators may read one file at once.
#pragma once

#include <cstdint>
#include <memory>

#include <tolvkit/path/path.h>

#include <tolvdedup-engine/util/record_write.h>

namespace tolvkit {
class ScopedFd;
}

namespace DedupEngine {

// Opens a repository file read-only: through the remote-file cache (ten tries) when
// `remote` is set, else as a local descriptor. Failures raise by errno or from the
// remote-file layer.
std::unique_ptr<tolvkit::ScopedFd> openReadFile(const tolvkit::Path& path, bool remote);

class RecordIterator {
 public:
  static constexpr uint64_t BATCH_RECORDS = 4096;

  // `sectionPos` is the offset of this list's header in the file (0 for an ordinary
  // file); the factory positions the descriptor there before reading the header.
  // DataCorrupt "invalid file size[%llu], recNum[%u], [%s]" when the file is shorter
  // than sectionPos + S + N x L.
  RecordIterator(const tolvkit::Path& path, bool remote, const RecordHeaderFactory& factory, uint64_t sectionPos = 0);
  RecordIterator(const RecordIterator&) = delete;
  RecordIterator& operator=(const RecordIterator&) = delete;
  virtual ~RecordIterator();

  // Next record. DedupException "end of iterator[%s]" at the end; DataCorrupt
  // "invalid record crc[%s][%u][%u]" (path, stored, computed) when passing the last.
  virtual void advance();
  // The current record's L bytes, valid until the next advance; DedupException
  // "end of iterator[%s]" at the end.
  const char* data() const;
  bool isEnd() const;
  // Back to record 0.
  void resetToBegin();
  // Reads the next batch; DataCorrupt "short record batch[%s], expected[%llu], got[%llu]"
  // when the file ends inside it.
  void readBuf();

  uint64_t size() const;
  uint64_t index() const;
  uint32_t getRecordLength() const;
  const RecordHeader& header() const;
  const tolvkit::Path& getPath() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace DedupEngine
