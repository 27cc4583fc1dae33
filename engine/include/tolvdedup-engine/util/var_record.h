// Variable-size record files without index: a header of the VarRecordHeader family,
// then the records, each a u32 big-endian length followed by that many bytes, read
// front to back. The header's record CRC is the CRC-32 (from 0) of every byte behind
// the header, length fields included; the file ends after the last record.
//
// Writers create files exclusively or append to a file whose content matches its CRC.
// Each writer and iterator belongs to one thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <tolvkit/path/path.h>

#include <tolvdedup-engine/util/index_header.h>

namespace tolvkit {
class ScopedFd;
}

namespace DedupEngine {

// The largest maximum record size that writer and reader accept (32 MiB).
inline constexpr size_t MaxBufferSize = 33554432;

// u64 record count at 8, u32 record CRC at 16; bytes 20-59 belong to the file kind.
class VarRecordHeader : public IndexHeader {
 public:
  using IndexHeader::IndexHeader;

  virtual uint64_t getRecNum() const;
  virtual void setRecNum(uint64_t count);
  virtual uint32_t getRecCrc() const;
  virtual void setRecCrc(uint32_t crc);
};

// Reads and validates the header of an open file and leaves the descriptor behind it.
using VarRecordHeaderFactory = std::function<std::unique_ptr<VarRecordHeader>(tolvkit::ScopedFd&)>;

// max(4 x min(maximum, 1 MiB), 16368) + 16; InvalidArgument
// "record size is too large [MaxBufferSize=%zu, maxRecordSize=%zu]" above 32 MiB.
size_t get_initial_buffer_size(size_t maxRecordSize);

class BaseVarRecordWrite {
 public:
  // Creates `path` (O_EXCL, `mode` before the umask); records up to `maxRecordSize` are
  // gathered in the buffer, longer ones go straight to the file.
  BaseVarRecordWrite(const tolvkit::Path& path, std::unique_ptr<VarRecordHeader> header, size_t maxRecordSize,
                     mode_t mode = 0777);
  // Opens an existing file to append; its content must match the header's CRC
  // (DataCorrupt "invalid record crc[%u][%u], [%s]": computed, stored, path).
  BaseVarRecordWrite(const tolvkit::Path& path, const VarRecordHeaderFactory& factory, size_t maxRecordSize);
  BaseVarRecordWrite(const BaseVarRecordWrite&) = delete;
  BaseVarRecordWrite& operator=(const BaseVarRecordWrite&) = delete;
  // A writer must be flushed unless an exception unwinds: destroyed unflushed
  // otherwise it ends the process (std::terminate).
  virtual ~BaseVarRecordWrite();

  // Exception "already flush [%s]" after flush.
  virtual void write(const char* data, uint32_t length);
  // Writes the buffer, then count, CRC and header, and fsyncs. Returns the count.
  // Exception "already flush [%s]" when called again.
  uint64_t flush();

  size_t getBufSize() const;
  const tolvkit::Path& getPath() const;
  void fsync() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The read buffer of VarRecordIterator and the record it holds.
class BufInfo {
 public:
  // InvalidArgument "record size is too large [MaxBufferSize=%zu, maxRecordSize=%zu]".
  explicit BufInfo(size_t maxRecordSize);

  // Reads the next record behind the descriptor's position and folds it into `crc`.
  // `remaining` holds the bytes left in the file and is reduced by what is read; a
  // length that passes the end of the file raises DataCorrupt before anything is
  // allocated. Returns false at the end of the file (no record there).
  bool advance(tolvkit::ScopedFd& fd, uint32_t& crc, uint64_t& remaining);
  // The next length (its 4 bytes folded into `crc`), 0 at the end of the file.
  // DataCorrupt "impossible case: there should be data here: nextRecordSize[%zd],
  // cbRead[%zd]" for a truncated length field.
  uint32_t _get_record_len(tolvkit::ScopedFd& fd, uint32_t& crc, bool& atEnd) const;

  std::string record() const;
  size_t capacity() const { return capacity_; }
  size_t length() const { return length_; }

 private:
  size_t maxRecordSize_;
  std::unique_ptr<char[]> buffer_;
  size_t capacity_ = 0;
  size_t length_ = 0;
};

class VarRecordIterator {
 public:
  // An empty iterator: at its end, size 0; the other operations raise Exception
  // "iterator is empty".
  VarRecordIterator();
  // Opens `path` and holds record 0 (when there is one). For a file without records,
  // whatever lies behind the header must match the CRC at once.
  VarRecordIterator(const tolvkit::Path& path, size_t maxRecordSize, const VarRecordHeaderFactory& factory);
  VarRecordIterator(VarRecordIterator&&) noexcept;
  VarRecordIterator& operator=(VarRecordIterator&&) noexcept;
  virtual ~VarRecordIterator();

  // Next record; reaching the end verifies the CRC over everything behind the header,
  // so bytes beyond the counted records raise DataCorrupt "invalid record crc[%s][%u][%u]"
  // (path, stored, computed). A counted record missing from the file raises DataCorrupt.
  // Exception "[%s] can not read since EOF of data " at the end.
  void advance();
  // Copy of the current record (an empty record reads as the empty string);
  // Exception "[%s] can not read since EOF of data " at the end.
  std::string data() const;
  bool isEnd() const;
  uint64_t size() const;
  uint64_t index() const;
  size_t bufSize() const;
  const tolvkit::Path& getPath() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace DedupEngine
