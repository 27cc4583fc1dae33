// The "RD" redundancy trailer that closes the protected data of engine files: a
// cumulative CRC-32 at every block boundary plus two parity blocks (XOR of the even
// and of the odd blocks), enough to check the data and to repair damage confined to
// two consecutive blocks.
//
// Trailer (big-endian): "RD", version u16 0, block size B u32 (>= 128), data length
// L u64, n = ceil(L / B) step CRCs u32 (CRC-32 of bytes 0 .. min((k+1)B, L) - 1), then
// the first min(2B, L) bytes of the parity window, where data byte p is XORed into
// window position p mod 2B. Size: 16 + 4n + min(2B, L).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <tolvkit/path/path.h>

namespace DedupEngine {

// Reads `length` bytes at absolute `offset` into `buffer`; returns the bytes delivered
// (fewer only at the end of the file).
using RedundancyReader = std::function<size_t(char* buffer, size_t length, uint64_t offset)>;

struct RecoveredData {
  uint64_t offset = 0;  // relative to the start of the data
  uint32_t length = 0;  // 0: nothing to write back
  std::unique_ptr<char[]> bytes;
};

// Checks `dataLength` bytes at `dataOffset` against the trailer at `trailerOffset`
// and rebuilds damage confined to the first bad block and the block after it.
// Returns the corrected bytes for the caller to write back. DataCorrupt
// "invalid file size[%s]" on a short data read, "failed to recover[%s],
// dataSize[%llu], crc[%u][%u]" when the damage reaches further; the trailer's own
// checks as for Redundancy::Format.
RecoveredData dataRecover(uint64_t dataLength, uint32_t crc, const RedundancyReader& readData, uint64_t dataOffset,
                          const RedundancyReader& readTrailer, uint64_t trailerOffset, const tolvkit::Path& path);

class Redundancy {
 public:
  static constexpr uint32_t MIN_BLOCK_SIZE = 128;
  static constexpr size_t HEAD_SIZE = 16;

  // The trailer itself, empty or read back from a file.
  class Format {
   public:
    // InvalidArgument "invalid coverage[%u]" below 128.
    explicit Format(uint32_t blockSize);
    // Reads and checks the trailer at `offset` covering `dataLength` bytes whose final
    // CRC is `crc`. DataCorrupt "Invalid redundancy format[%s]" for a short or foreign
    // trailer, a block size below 128 or a trailer that passes the end of the file
    // (checked before anything is allocated); NotSupportNewerVersion for a version
    // other than 0; InvalidArgument "invalid data size[%llu][%s]" for another length;
    // DataCorrupt "redundancy data crc not match[%u][%u][%s]" for another final CRC.
    Format(const RedundancyReader& read, uint64_t offset, uint64_t dataLength, uint32_t crc, const tolvkit::Path& path);

    void addCrc(uint32_t crc) { crcs_.push_back(crc); }
    // DedupException "invalid step crc idx[%zu][%zu]" past the list.
    bool isSameCrc(size_t index, uint32_t crc) const;
    // The trailer bytes for `dataLength`; DedupException "invalid workflow[%u][%llu][%zu]"
    // unless the list holds ceil(dataLength / B) CRCs.
    std::pair<std::unique_ptr<char[]>, size_t> output(uint64_t dataLength) const;

    uint32_t blockSize() const { return blockSize_; }
    size_t crcCount() const { return crcs_.size(); }

   private:
    friend class Redundancy;
    friend RecoveredData dataRecover(uint64_t, uint32_t, const RedundancyReader&, uint64_t, const RedundancyReader&,
                                     uint64_t, const tolvkit::Path&);

    uint32_t blockSize_;
    std::vector<uint8_t> parity_;  // 2B bytes; min(2B, L) when read back for checking
    std::vector<uint32_t> crcs_;
  };

  struct Trailer {
    std::unique_ptr<char[]> data;
    size_t size = 0;
    uint64_t length = 0;  // data length covered
    uint32_t crc = 0;     // CRC-32 of all data
  };

  // An empty accumulator; InvalidArgument "invalid coverage[%u]" below 128.
  explicit Redundancy(uint32_t blockSize);
  // Continues over `dataLength` bytes already written whose trailer lies at `offset`;
  // scanning the rest and flushing then gives the trailer of a single pass.
  // InvalidArgument "Mismatch resume coverage[%u]" when the stored block size differs.
  Redundancy(uint32_t blockSize, const RedundancyReader& read, uint64_t offset, uint64_t dataLength, uint32_t crc,
             const tolvkit::Path& path);
  Redundancy(const Redundancy&) = delete;
  Redundancy& operator=(const Redundancy&) = delete;
  // Logs "destruct Redundancy flush to disk" when data was scanned but never flushed.
  ~Redundancy();

  // Adds bytes; returns the total scanned.
  uint64_t scan(const void* data, size_t length);
  // Closes the trailer and starts over empty with the same block size.
  Trailer flush();
  // Forgets everything scanned.
  void reset();

  uint64_t length() const { return length_; }
  uint32_t crc() const { return crc_; }
  uint32_t blockSize() const { return format_->blockSize(); }

  // 16 + 4 * ceil(L / B) + min(2B, L).
  static uint64_t getSize(uint64_t dataLength, uint32_t blockSize);

 private:
  std::unique_ptr<Format> format_;
  uint64_t length_ = 0;
  uint32_t crc_ = 0;
};

}  // namespace DedupEngine
