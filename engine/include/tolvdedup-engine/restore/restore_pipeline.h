// The restore of one byte range of a cloud-backed file: the block locations are fetched from the restore service,
// cut into jobs of at most maxChunksPerJob data chunks and maxBlocksPerJob blocks, and every job runs through four
// stages on pools of their own (read the stored chunks, decrypt, decompress, deliver). The last stage hands the
// plain data to the caller's callback as ReadResult records: data pieces and zero ranges, in file order within a
// job but in no fixed order between jobs, then once the end record.
//
// Errors of the service, of the payload and of the consistency checks end the restore with an exception and
// without the end record; results delivered before stay delivered, and deliveredUpTo tells how far it got.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace tolvkit {
class AuthInfo;
}

namespace DedupEngine {
class DecryptKey;
class KorviReader;
}  // namespace DedupEngine

namespace DedupEngine::API::Restore {

// Restore tuning; every count must be at least 1.
struct ExtraOpt {
  uint32_t idleTimeoutSec = 30;  // the write stage's idle interval
  uint32_t readThreads = 4;      // also the number of cloud readers
  uint32_t decompressThreads = 2;
  uint32_t decryptThreads = 2;
  uint32_t writeThreads = 2;
  uint32_t maxChunksPerJob = 1024;  // 4 MiB of file data
  uint32_t maxBlocksPerJob = 3000;
  uint32_t maxBlocksPerRequest = 10000;
  bool measureWaits = false;  // the stage pools' wait-time accounting
};

// One delivery. `data` lives only during the callback.
struct ReadResult {
  static constexpr uint8_t kData = 1;
  static constexpr uint8_t kZero = 2;  // reads as zero bytes; no data
  static constexpr uint8_t kEnd = 3;   // offset = end of the range, length 0

  const char* data = nullptr;
  uint64_t offset = 0;
  uint64_t length = 0;
  uint8_t type = 0;
  uint64_t deliveredUpTo = 0;  // every job below this offset was delivered completely
};

using ResultCallback = std::function<void(const ReadResult&)>;
using IdleCallback = std::function<void()>;
// A reader sharing the given descriptor (one per read thread).
using ReaderFactory = std::function<std::unique_ptr<KorviReader>(int fd)>;

// Restores [start, start + length) of the file `mainReader` has open. `authInfo` holds the stream's token; the
// top-level key unwraps the data keys (Exception "Please provide private key" when null). The callback runs on the
// write threads (up to writeThreads at once) and last on the calling thread; the idle callback on a write thread
// that waited idleTimeoutSec without a job (empty: the restore fails with the pool's time-out error).
// InvalidArgument before any request for a range past 2^64 or a zero count in `opt`. A failed stage's own error is
// raised, never the stopped pipeline's QueueStuck.
void privateRestore(const tolvkit::AuthInfo& authInfo, std::unique_ptr<DecryptKey> topLevelKey,
                    std::unique_ptr<KorviReader>& mainReader, uint64_t start, uint64_t length,
                    const ResultCallback& callback, const IdleCallback& idleCallback, const ReaderFactory& factory,
                    const ExtraOpt& opt);

}  // namespace DedupEngine::API::Restore
