// Reads runs of chunks out of a local repository's bucket files into caller buffers, decrypted and decompressed
// as the repository's configuration asks, through a small pipeline of one-thread stages.
//
// Calling order: prepareAsyncRead() (or prepareAsyncReadWrite()), any number of addAsyncRead() (and addAsyncWrite()
// in read-write mode), then waitAsyncRead(). Destinations must stay valid until waitAsyncRead() returns. In
// read-write mode a write job's callback runs on the pipeline's last thread after every read queued before it has
// written its bytes, so callbacks see their data complete and run one at a time in queue order.
//
// One caller thread drives a reader; the stage threads are its own. Errors of a stage surface from
// waitAsyncRead() (the pipeline is then closed and the next prepare opens a fresh one) or, while the caller is
// still queuing, as QueueStuck from addAsyncRead()/addAsyncWrite().
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include <tolvkit/path/path.h>

namespace DedupEngine {

class ChunkAddress;
class DecryptKey;

class ChunkReader {
 public:
  // Bytes of one piece of a request: pieces end at multiples of this counted from the run's first byte.
  static constexpr size_t READ_PIECE = 65536;
  static constexpr size_t READ_WRITE_PIECE = 262144;
  // Open bucket files kept.
  static constexpr size_t BUCKET_CACHE = 10;

  // `key` is the repository's private key; DedupException when the repository encrypts and none is given.
  ChunkReader(const tolvkit::Path& root, std::shared_ptr<DecryptKey> key);
  // Closes an open pipeline; a stage failure not yet collected is dropped.
  ~ChunkReader();
  ChunkReader(const ChunkReader&) = delete;
  ChunkReader& operator=(const ChunkReader&) = delete;

  void prepareAsyncRead();
  void prepareAsyncReadWrite();
  // `len` bytes from byte `offset` of the run of chunks starting at `address` into `buf`.
  void addAsyncRead(const ChunkAddress& address, uint64_t offset, char* buf, size_t len);
  void addAsyncWrite(std::function<void()> cb);
  void waitAsyncRead();
  // prepareAsyncRead, addAsyncRead and waitAsyncRead in one; returns `len`.
  size_t read(const ChunkAddress& address, uint64_t offset, char* buf, size_t len);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Decrypts one stored chunk of bucket `bucketKey` (pool << 40 | bucket id) at chunk `index` with the 32-byte `key`.
void decrypt_chunk(uint64_t bucketKey, uint16_t index, const unsigned char* key, const char* src, uint16_t len,
                   char* dst);

}  // namespace DedupEngine
