// Fixed-size record files held in memory: the image is the 64-byte header followed
// directly by the records (whatever the header's record start offset), with the
// record CRC of record_write.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <tolvdedup-engine/util/index_header.h>

namespace DedupEngine {

// Reads and validates the header at the start of an image.
using MemoryHeaderFactory = std::function<std::unique_ptr<RecordHeader>(const std::string& image)>;

class MemoryRecordWrite {
 public:
  struct Image {
    std::unique_ptr<char[]> data;
    size_t size = 0;  // 64 + count x L
    uint64_t recNum = 0;
  };

  // An empty image.
  explicit MemoryRecordWrite(std::unique_ptr<RecordHeader> header);
  // Loads an image to add to. DataCorrupt "invalid header file size[%llu], recNum[%u],
  // recLeng[%zu]" unless it is exactly 64 + N x L bytes; DataCorrupt
  // "invalid record crc[%u][%u]" (computed, stored) when the records do not match.
  MemoryRecordWrite(const std::string& image, const MemoryHeaderFactory& factory);

  // Appends a copy; DedupException "record size not match cbRec[%zu], _recLeng[%zu]".
  void write(const char* record, size_t length);
  uint64_t getRecordDataSize() const;
  // Header (count and CRC set) followed by every record.
  Image flush();

  void _updateCrc(const char* data, size_t length);
  uint32_t _getCrc() const { return crc_; }

 private:
  std::unique_ptr<RecordHeader> header_;
  size_t recLength_ = 0;
  uint32_t crc_ = 0;
  std::vector<std::unique_ptr<char[]>> records_;
  size_t folded_ = 0;  // records already in crc_
};

class RecordMemoryIterator {
 public:
  // DataCorrupt "invalid file size[%zu], recNum[%u]" unless the image is exactly
  // 64 + N x L bytes; DataCorrupt "invalid record crc[%u][%u]" (stored, computed).
  RecordMemoryIterator(const std::string& image, const MemoryHeaderFactory& factory);
  virtual ~RecordMemoryIterator();

  // DedupException "end of iterator" at the end.
  virtual void advance();
  // DedupException "end of iterator" at the end.
  const char* data() const;
  bool isEnd() const { return index_ == recNum_; }
  uint64_t size() const { return recNum_; }
  const RecordHeader& header() const { return *header_; }

 private:
  std::unique_ptr<RecordHeader> header_;
  size_t recLength_ = 0;
  uint64_t recNum_ = 0;
  uint64_t index_ = 0;
  std::string records_;
};

}  // namespace DedupEngine
