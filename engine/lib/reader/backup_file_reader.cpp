/*
 * Runs a ReadWorker on its own thread for as long as a BackupFileReader lives, and hands the
 * public calls straight to that worker. Callers' threads thus enter the worker while its run loop
 * works beside them. notifyRead only submits a request; the answer comes back through the done
 * notifier or, in tests, through the blocking unitTestRead. Destruction stops the loop first and
 * then joins the thread.
 */
#include <tolvdedup-engine/reader/backup_file_reader.h>

#include <system_error>
#include <thread>

#include <tolvdedup-engine/util/crypto_key.h>
#include <tolvkit/log/log.h>

#include "read_worker.h"

namespace DedupEngine::reader {

struct BackupFileReader::Impl {
  // The thread uses `worker` as soon as it starts, which works because `worker` is declared, and
  // so initialised, before `thread`. Swapping the two members would let run() start on an unset
  // pointer.
  explicit Impl(std::unique_ptr<ReadWorker> w) : worker(std::move(w)), thread([this] { worker->run(); }) {}
  ~Impl() {
    // stop() has to come before join(), which waits for run() to return. Exceptions are caught
    // below because one leaving a destructor ends the process.
    worker->stop();
    try {
      thread.join();
    } catch (const std::system_error& e) {
      TOLV_LOG_ERROR("BackupFileReader thread join failed. [%s]", e.what());
    } catch (...) {
      TOLV_LOG_ERROR("BackupFileReader thread join failed. [%s]", "Unknown error");
    }
  }

  std::unique_ptr<ReadWorker> worker;
  std::thread thread;
};

BackupFileReader::BackupFileReader(tolvkit::AuthInfo auth, const tolvkit::Path& root, uint8_t streamId,
                                   const std::string& shmName, uint32_t shmSize, std::unique_ptr<DecryptKey> dataKey,
                                   uint64_t dataKeyId, const std::string& repoUUID,
                                   const tolvkit::BucketSeqInfo& seqInfo, std::chrono::milliseconds keepAliveInterval)
    : impl_(std::make_unique<Impl>(std::make_unique<ReadWorker>(std::move(auth), root, streamId, shmName, shmSize,
                                                                std::move(dataKey), dataKeyId, repoUUID, seqInfo,
                                                                keepAliveInterval))) {}

BackupFileReader::BackupFileReader(const tolvkit::Path& root, uint8_t streamId, const std::string& shmName,
                                   uint32_t shmSize, FetchDataFn fetch)
    : impl_(std::make_unique<Impl>(std::make_unique<ReadWorker>(root, streamId, shmName, shmSize, std::move(fetch)))) {}

// Defined here, where Impl is complete, since unique_ptr needs the full type to delete it.
BackupFileReader::~BackupFileReader() = default;

void BackupFileReader::open(const tolvkit::Path& file, const tolvkit::Path& lastVersionFile) {
  impl_->worker->open(file, lastVersionFile);
}

void BackupFileReader::close() { impl_->worker->close(); }

void BackupFileReader::setWriteOff(uint64_t offset) { impl_->worker->setWriteOff(offset); }

void BackupFileReader::appendData(const tolvkit::Path& file, const ChunkInfo& chunk) {
  impl_->worker->appendData(file, chunk);
}

void BackupFileReader::appendZero(const tolvkit::Path& file, const CBT& range) {
  impl_->worker->appendZero(file, range);
}

void BackupFileReader::setReadableOff(const tolvkit::Path& file, uint64_t offset) {
  impl_->worker->setReadableOff(file, offset);
}

void BackupFileReader::cleanDataBuffer(const tolvkit::Path& file, uint64_t offset,
                                       std::list<SegmentInfo>::const_iterator first,
                                       std::list<SegmentInfo>::const_iterator last) {
  impl_->worker->cleanDataBuffer(file, offset, first, last);
}

void BackupFileReader::notifyRead(uint64_t offset, uint64_t length) { impl_->worker->notifyRead(offset, length); }

std::shared_ptr<Parallel::Notify> BackupFileReader::getDoneNotifier() const {
  return impl_->worker->getDoneNotifier();
}

std::string BackupFileReader::getKorviToken() const { return impl_->worker->getKorviToken(); }

// Blocks the calling thread until the worker answers, so a test that still has to feed data must
// do that from another thread.
Json::Value BackupFileReader::unitTestRead(uint64_t offset, uint64_t length) {
  impl_->worker->notifyRead(offset, length);
  return impl_->worker->unittestWaitResponse();
}

}  // namespace DedupEngine::reader
