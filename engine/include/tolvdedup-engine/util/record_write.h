// Writers of fixed-size record files: a 64-byte header of the RecordHeader family,
// an optional metadata area up to the header's record start offset S, then N records
// of L bytes, and for RecordWriteAdv files the redundancy trailer behind them.
//
// The header's record CRC is the CRC-32 (from 0) of the N x L record bytes. The header
// is written last, at flush, so a file whose writer never flushed has no valid header.
// Files are created exclusively: an existing path is refused and left untouched.
//
// A writer belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include <tolvkit/path/path.h>

#include <tolvdedup-engine/util/index_header.h>

namespace tolvkit {
class ScopedFd;
}

namespace DedupEngine {

class Redundancy;

// Reads and validates the header of an open file (the descriptor stands where the
// header lies) and returns it.
using RecordHeaderFactory = std::function<std::unique_ptr<RecordHeader>(tolvkit::ScopedFd&)>;

class BaseRecordWrite {
 public:
  // Records gathered before each file write.
  static constexpr uint64_t BATCH_RECORDS = 1024;

  // Creates `path` (O_EXCL) for the header's file kind; nothing is written yet.
  // DedupException "Invalid header[%s]" for a record start offset below 64.
  BaseRecordWrite(const tolvkit::Path& path, std::unique_ptr<RecordHeader> header);
  // Opens an existing file to append. With `verify` the bytes from S to the end must
  // match the header's record CRC (DataCorrupt "invalid record crc[%u][%u], [%s]");
  // the file must end at S + N x L (DataCorrupt "invalid file size[%llu], recNum[%u], [%s]").
  BaseRecordWrite(const tolvkit::Path& path, const RecordHeaderFactory& factory, bool verify);
  BaseRecordWrite(const BaseRecordWrite&) = delete;
  BaseRecordWrite& operator=(const BaseRecordWrite&) = delete;
  // Never writes the header. Records still buffered are dropped with the warning
  // "destruct record data without flush to disk[%s]" unless an exception unwinds.
  virtual ~BaseRecordWrite();

  // Appends one record of exactly L bytes (DedupException "record size not match[%s]").
  virtual void write(const char* record, size_t length);
  // Writes the metadata area at offset 64 (at most S - 64 bytes, else InvalidArgument
  // "header meta too large[%s][%zu]"); the record position does not move.
  virtual void writeMeta(const char* data, size_t length);

  // Writes buffered records, then count, CRC and header; fsyncs when asked. Returns N.
  // The file then reaches at least S, and the position is S + N x L.
  // DedupException "invalid file size[%lld], recNum[%llu]" when the file position is
  // not S + N x L. May be called again after more records.
  uint64_t flush(bool doFsync);
  // Writes the buffered records alone.
  void _flushBuf();

  // The header as the file kind's class; DedupException "invalid workflow" for another class.
  template <class H>
  H& getHeader() const {
    auto* header = dynamic_cast<H*>(headerPtr());
    if (header == nullptr) invalidHeader();
    return *header;
  }

  const tolvkit::Path& getPath() const;
  uint64_t getRecNum() const;
  uint32_t getRecordLength() const;

 protected:
  virtual void _updateCrc(const char* data, size_t length) = 0;
  virtual uint32_t _getCrc() const = 0;

  tolvkit::ScopedFd& file();

 private:
  RecordHeader* headerPtr() const;
  [[noreturn]] static void invalidHeader();

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Plain running CRC-32.
class RecordWrite : public BaseRecordWrite {
 public:
  RecordWrite(const tolvkit::Path& path, std::unique_ptr<RecordHeader> header);
  // Appending: the running CRC continues from the header's record CRC, so the CRC
  // written at the next flush covers the old records and the new ones.
  RecordWrite(const tolvkit::Path& path, const RecordHeaderFactory& factory, bool verify);

 protected:
  void _updateCrc(const char* data, size_t length) override;
  uint32_t _getCrc() const override { return crc_; }

 private:
  uint32_t crc_ = 0;
};

// CRC-32 plus the redundancy trailer (block size `coverage`, at least 128) behind the records.
class RecordWriteAdv : public BaseRecordWrite {
 public:
  RecordWriteAdv(const tolvkit::Path& path, std::unique_ptr<RecordHeader> header, uint32_t coverage);
  ~RecordWriteAdv() override;

  // Records, header and trailer, then fsync. Returns N. Called once: a second call
  // fails the position check of BaseRecordWrite::flush. DedupException
  // "invalid workflow[%llu][%llu], [%s]" when the trailer did not see every record byte.
  uint64_t flush();

 protected:
  void _updateCrc(const char* data, size_t length) override;
  uint32_t _getCrc() const override;

 private:
  // The trailer is built first, so a refused coverage leaves no file behind.
  RecordWriteAdv(const tolvkit::Path& path, std::unique_ptr<RecordHeader> header,
                 std::unique_ptr<Redundancy> redundancy);

  std::unique_ptr<Redundancy> redundancy_;
};

}  // namespace DedupEngine
