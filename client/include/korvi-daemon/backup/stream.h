// The daemon's dedup stream of a backup run: the adapter over the engine client API that the backup
// jobs write image data through, one image file at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <tolvkit/records/charge_info.h>
#include <tolvkit/transfer_agent/transfer_ratelimiter.h>

namespace DedupEngine {
class CryptoKeyStore;
}

namespace Helper {

// Calling order: createRepositoryIfNotExists, create, waitStream, then open, read/write, checkpoint
// (or close) as often as needed; setRateLimitation at any time after create. Implementations
// serialise every virtual operation and hold their lock through the engine waits. The two
// setters take no lock: callers set them while no other thread uses the stream.
// Errors: Korvi::Agent::Exception for misuse, Korvi::Agent::StopConditionMet when the interrupt
// predicate holds during a wait, the engine's own errors unchanged.
class Stream {
 public:
  using InterruptCondition = std::function<bool()>;
  using ProgressCallback = std::function<void(uint64_t, uint64_t)>;

  Stream(std::string accountId, std::string dedupToken, std::string privateKey, std::string sessionId)
      : dedupToken_(std::move(dedupToken)),
        accountId_(std::move(accountId)),
        privateKey_(std::move(privateKey)),
        sessionId_(std::move(sessionId)) {}
  virtual ~Stream() = default;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Creates and starts the engine stream on the remembered repository; once (later calls do nothing).
  virtual void create(std::shared_ptr<DedupEngine::CryptoKeyStore> keyStore) = 0;
  // Waits for the stream start-up in slices of `timeoutMilli`; negative tries mean no limit. False
  // without a stream or when the tries ran out before the stream came up.
  virtual bool waitStream(int timeoutMilli, int tries) = 0;
  // Remembers `path` as the repository and creates one there when there is none.
  virtual void createRepositoryIfNotExists(const std::string& path, bool& created) = 0;
  virtual void updateProgress() = 0;
  // Ignored before create.
  virtual void setRateLimitation(const std::vector<tolvkit::TimeRate>& rates) = 0;
  virtual bool isOpen() const = 0;
  // Drops the open file without committing it.
  virtual void close() = 0;
  // Opens the image file `path` on the version `basePath` (empty: none); a file open before is
  // dropped uncommitted.
  virtual void open(const std::string& path, const std::string& basePath, bool forceReference,
                    tolvkit::ChargeInfo::Type chargeType) = 0;
  // One range of the open file; both return when the engine has finished it (the buffer stays the
  // caller's and must live until then).
  virtual void read(uint64_t offset, uint64_t length, char* buffer) = 0;
  virtual void write(uint64_t offset, uint64_t length, const char* data) = 0;
  // Commits the open file with its total length and closes it.
  virtual void checkpoint(uint64_t length) = 0;

  void setInterruptCondition(InterruptCondition condition) { interruptCondition_ = std::move(condition); }
  void setUpdateProgressCallback(ProgressCallback callback) { progressCallback_ = std::move(callback); }

 protected:
  InterruptCondition interruptCondition_;
  std::string fileName_;
  std::string repositoryPath_;
  std::string dedupToken_;
  std::string accountId_;
  std::string privateKey_;
  std::string sessionId_;
  ProgressCallback progressCallback_;
};

// Makes a new stream from the four texts (opening nothing); the caller owns the result. Raises
// when the stream cannot be made.
using StreamFactory = std::function<Stream*(const std::string& mainAccountId, const std::string& dedupToken,
                                            const std::string& privateKey, const std::string& agentId)>;

}  // namespace Helper
