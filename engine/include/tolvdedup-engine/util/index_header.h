// The common 64-byte header at the start of every engine file, and the version rule
// applied per open action.
//
// Layout (big-endian): magic[0..3], major u16[4], minor u16[6], format fields of the
// file kind [8..59], CRC-32 (from 0) of bytes 0-59 at [60..63]. Validation order:
// magic, CRC, then the file kind's IndexVersion for the open action.
//
// A header belongs to one reader or writer and is used by one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include <tolvkit/path/path.h>

namespace tolvkit {
class ScopedFd;
}

namespace DedupEngine {

enum class OpenAction : uint8_t {
  Read = 0,     // read the content
  Control = 1,  // maintain the file in place
  Erase = 2,    // remove content from the file
  Write = 3,    // append to or rewrite the file in the current format
};

// The versions of a file kind that the running code may read, maintain or extend.
class IndexVersion {
 public:
  virtual ~IndexVersion() = default;

  // With M = _codeMajor() and m = _codeMinor(file major):
  //   Read: major <= M, else NotSupportNewerVersion "Version not support for action read[%s]".
  //   Control, Erase: major <= M ("Version not support for control/erase[%s]") and
  //     minor <= m ("Version not support for constrol/erase[%s]"), NotSupportNewerVersion.
  //   Write: major <= M and minor == m; a newer file raises NotSupportNewerVersion, an
  //     older minor NotSupportOlderVersion, both "Version not support for write[%s]".
  //   Any other action accepts everything.
  virtual void check(std::pair<uint16_t, uint16_t> version, OpenAction action, const tolvkit::Path& path) const;
  // The highest major version the code knows.
  virtual uint16_t _codeMajor() const = 0;
  // The minor version the code writes for `major`.
  virtual uint16_t _codeMinor(uint16_t major) const = 0;
};

// Version 0.0.
class DefaultVersion : public IndexVersion {
 public:
  uint16_t _codeMajor() const override { return 0; }
  uint16_t _codeMinor(uint16_t) const override { return 0; }
};

class IndexHeader {
 public:
  static constexpr size_t SIZE = 64;
  static constexpr size_t FIELDS_OFFSET = 8;
  static constexpr size_t CRC_OFFSET = 60;

  // A new header: magic and version, format fields zero; marked changed.
  IndexHeader(const char (&magic)[4], uint16_t major, uint16_t minor);
  // Reads 64 bytes at the descriptor's position and validates them. DataCorrupt
  // "failed to read index header[%s], buf_size[%zd], ret[%zd]" on a short read.
  IndexHeader(tolvkit::ScopedFd& fd, const char (&magic)[4], const IndexVersion& version, OpenAction action);
  // Validates the first 64 bytes of an in-memory image; InvalidArgument
  // "Invalid empty buffer" for a null buffer.
  IndexHeader(const char* buffer, const tolvkit::Path& path, const char (&magic)[4], const IndexVersion& version,
              OpenAction action);
  IndexHeader(const IndexHeader&) = default;
  IndexHeader& operator=(const IndexHeader&) = default;
  virtual ~IndexHeader();

  // The 64 bytes to write at the file's first byte; the CRC is refreshed first when
  // anything changed since the last output.
  virtual const char* output();

  // (major, minor).
  std::pair<uint16_t, uint16_t> getVer() const;
  // Pointer to header byte `offset` (1 to 63); InvalidArgument "offset out of range[%zu]".
  const char* get(size_t offset) const;
  // Copies into bytes [offset, offset + length) when offset >= 8 and offset + length < 60;
  // InvalidArgument "offset out of range[%zu]" otherwise (nothing changes then).
  void set(size_t offset, const void* data, size_t length);
  // Raises the minor version; DedupException "Invalid minor to set[%u][%u]" unless greater.
  void setMinor(uint16_t minor);
  bool isChanged() const { return changed_; }

 protected:
  void _validate(const char (&magic)[4], const IndexVersion& version, OpenAction action, const tolvkit::Path& path);

 private:
  std::array<char, SIZE> block_{};
  bool changed_ = false;
};

// Headers of fixed-size record files: u32 record count at 8 and u32 record CRC at 12.
class RecordHeader : public IndexHeader {
 public:
  using IndexHeader::IndexHeader;

  // Bytes of one record.
  virtual uint32_t getRecordLength() const = 0;
  // File offset of the first record; 64 unless the file kind keeps metadata before them.
  virtual uint64_t getRecordStartOffset() const { return SIZE; }
  virtual uint64_t getRecNum() const;
  // DedupException "record number out of range" for 2^32 or more.
  virtual void setRecNum(uint64_t count);
  virtual uint32_t getRecCrc() const;
  virtual void setRecCrc(uint32_t crc);
};

// Headers with a u64 record count at 8 and the u32 record CRC at 16.
class RecordN64Header : public RecordHeader {
 public:
  using RecordHeader::RecordHeader;

  uint64_t getRecNum() const override;
  void setRecNum(uint64_t count) override;
  uint32_t getRecCrc() const override;
  void setRecCrc(uint32_t crc) override;
};

}  // namespace DedupEngine
