// Variable-size record files with a size index: records back to back without length
// prefixes from offset 64 to B, then the size block (one u32 big-endian length per
// record) from B to the end of the file, so any record can be reached by number.
//
// Header (IndexVarRecordHeader family): count u64 at 8, record CRC u32 at 16 (CRC-32
// of bytes 64 to B - 1), size-block offset B u64 at 20, size-block CRC u32 at 28;
// bytes 32-59 belong to the file kind. Records are addressed by a u32 index.
//
// Each writer and iterator belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <tolvkit/path/path.h>

#include <tolvdedup-engine/util/var_record.h>

namespace DedupEngine {

// The largest per-file maximum record size (1 MiB). Writer and iterator use a buffer
// of max(65536, 4 x maximum) bytes.
inline constexpr size_t MAX_REC_SIZE = 1048576;

class IndexVarRecordHeader : public VarRecordHeader {
 public:
  using VarRecordHeader::VarRecordHeader;

  uint64_t getSizeBlockOffset() const;
  void setSizeBlockOffset(uint64_t offset);
  uint32_t getSizeBlockCrc() const;
  void setSizeBlockCrc(uint32_t crc);
};

using IndexVarRecordHeaderFactory = std::function<std::unique_ptr<IndexVarRecordHeader>(tolvkit::ScopedFd&)>;

class IndexVarRecordWrite {
 public:
  // Creates `path` (O_EXCL). InvalidArgument "invalid record len [%u] max[%u], [%s]" for
  // a maximum above 1 MiB (checked before the file is created).
  IndexVarRecordWrite(const tolvkit::Path& path, std::unique_ptr<IndexVarRecordHeader> header, size_t maxRecordSize);
  // Opens an existing file to append: new records overwrite its size block. The size
  // block must lie inside the file and agree with B (DataCorrupt otherwise); with
  // `verify` both CRCs are checked (DataCorrupt "Invalid crc [fileCrc=%zu,
  // targetCrc=%zu, path=%s]").
  IndexVarRecordWrite(const tolvkit::Path& path, const IndexVarRecordHeaderFactory& factory, size_t maxRecordSize,
                      bool verify);
  IndexVarRecordWrite(const IndexVarRecordWrite&) = delete;
  IndexVarRecordWrite& operator=(const IndexVarRecordWrite&) = delete;
  // Unless an exception unwinds, a writer destroyed unflushed logs "IndexVarRecordWrite
  // destructed but NOT flushed yet. [fd.path=%s]" and ends the process.
  virtual ~IndexVarRecordWrite();

  // InvalidArgument "Write length bigger than buffer max size [cbRec=%zu, _bufSize=%zu]"
  // for a record longer than the buffer; Exception "already flush [%s]" after flush.
  virtual void write(const char* data, uint32_t length);
  // Records, size block, header, fsync. Returns the count; Exception "already flush [%s]".
  uint64_t flush();

  const tolvkit::Path& getPath() const;
  void fsync() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class IndexVarRecordIterator {
 public:
  // Holds record 0 after construction. InvalidArgument "[%s] max record size can not
  // exceed %zd. [record size=%zd]" above 1 MiB. The size block must lie inside the file
  // and agree with B (DataCorrupt otherwise). With `verify` both CRCs are checked.
  IndexVarRecordIterator(const tolvkit::Path& path, size_t maxRecordSize, const IndexVarRecordHeaderFactory& factory,
                         bool verify);
  virtual ~IndexVarRecordIterator();

  void advance();
  // Jumps to record `index` (0 to the count); InvalidArgument "invalid record index[%u],
  // recNum[%u], [%s]" beyond the count.
  void moveIdxTo(uint32_t index);
  // Copy of the current record; Exception "[%s] can not read since EOF of data " at the end.
  std::string data() const;
  bool isEnd() const;
  uint32_t size() const;
  uint32_t index() const;
  const tolvkit::Path& getPath() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace DedupEngine
