// A cloud-backed file of a restore stream: block locations, stored chunk data, sizes and progress, read through the
// restore agent. KorviFileReader either opens the file itself (and then owns the descriptor and closes it when
// destroyed) or shares a descriptor another reader opened (file size 0, never closes it; destroy it before the
// owner). Its account record must hold the stream's token.
//
// A reader has no lock: one thread at a time. Agent errors pass through unchanged; close errors are only logged.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace tolvkit {
class AuthInfo;
class Path;
struct BlockInfo;
}  // namespace tolvkit

namespace DedupEngine {

namespace reader {
struct ParsedReadResult;
}

class KorviReader {
 public:
  virtual ~KorviReader();

  // At most maxBlocks block records (offset, chunk count, zero flag) of the file from start towards end.
  virtual std::vector<tolvkit::BlockInfo> getBlocks(uint64_t start, uint64_t end, uint32_t maxBlocks) = 0;
  // The range's data as stored (compressed and encrypted per chunk) with the chunk-meta records that describe it;
  // the payload parser's errors for a malformed reply.
  virtual reader::ParsedReadResult getData(uint64_t start, uint64_t end) = 0;
  // The size the open call reported; 0 for a sharing reader.
  virtual uint64_t getFileSize() = 0;
  virtual int getFd() = 0;
  // (bytes of data chunks, bytes of zero chunks) in the range.
  virtual std::pair<uint64_t, uint64_t> getDataSize(uint64_t start, uint64_t end) = 0;
  // Bytes the service has read on this descriptor so far.
  virtual uint64_t getProgress() = 0;
};

class KorviFileReader : public KorviReader {
 public:
  // Opens `path` on the stream; owns the descriptor.
  KorviFileReader(const tolvkit::AuthInfo& authInfo, const tolvkit::Path& path);
  // Shares `fd`; never closes it.
  KorviFileReader(const tolvkit::AuthInfo& authInfo, int fd);
  ~KorviFileReader() override;
  KorviFileReader(const KorviFileReader&) = delete;
  KorviFileReader& operator=(const KorviFileReader&) = delete;

  std::vector<tolvkit::BlockInfo> getBlocks(uint64_t start, uint64_t end, uint32_t maxBlocks) override;
  reader::ParsedReadResult getData(uint64_t start, uint64_t end) override;
  uint64_t getFileSize() override;
  int getFd() override;
  std::pair<uint64_t, uint64_t> getDataSize(uint64_t start, uint64_t end) override;
  uint64_t getProgress() override;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace DedupEngine
