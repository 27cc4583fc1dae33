// The daemon's one dedup stream implementation: a backup stream of the engine client API and the
// random-access image file open on it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <korvi-daemon/backup/stream.h>

namespace DedupEngine::API {
class Stream;
class RADedupFile;
}  // namespace DedupEngine::API

namespace Helper {

// A new Korvi::StreamHelper of the four texts; the caller owns it. Fits Helper::StreamFactory.
Stream* createStream(const std::string& accountId, const std::string& dedupToken, const std::string& privateKey,
                     const std::string& sessionId);

}  // namespace Helper

namespace Korvi {

// Thread-safe: every virtual operation holds one mutex for its whole run, engine waits included,
// which are one-second slices that poll the interrupt predicate first. An interrupted operation
// leaves the engine action running and the file open; releasing the file (close, the next open,
// destruction) waits for that action. Log lines never carry the key, the session id or tokens.
class StreamHelper : public Helper::Stream {
 public:
  StreamHelper(const std::string& accountId, const std::string& dedupToken, const std::string& privateKey,
               const std::string& sessionId);
  ~StreamHelper() override;

  void create(std::shared_ptr<DedupEngine::CryptoKeyStore> keyStore) override;
  bool waitStream(int timeoutMilli, int tries) override;
  // Error (nothing created or removed) for an empty or relative path.
  void createRepositoryIfNotExists(const std::string& path, bool& created) override;
  void updateProgress() override;
  void setRateLimitation(const std::vector<tolvkit::TimeRate>& rates) override;
  bool isOpen() const override;
  void close() override;
  // Korvi::Agent::Exception before create.
  void open(const std::string& path, const std::string& basePath, bool forceReference,
            tolvkit::ChargeInfo::Type chargeType) override;
  void read(uint64_t offset, uint64_t length, char* buffer) override;
  void write(uint64_t offset, uint64_t length, const char* data) override;
  void checkpoint(uint64_t length) override;

  // Read statistics of the current file: reads completed, and reads that needed a range the
  // caller-side buffers and the read cache did not hold.
  int32_t readCount() const;
  int32_t missCount() const;

 private:
  // Throws StopConditionMet with `what` when the interrupt predicate holds.
  void checkInterrupt(const char* what) const;
  void requireOpenFile(const void* data, bool checkData) const;

  mutable std::mutex mutex_;
  std::shared_ptr<DedupEngine::API::Stream> stream_;
  std::shared_ptr<DedupEngine::API::RADedupFile> file_;
  int32_t readCount_ = 0;
  int32_t missCount_ = 0;
};

}  // namespace Korvi
