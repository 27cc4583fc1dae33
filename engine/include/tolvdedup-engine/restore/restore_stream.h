// The restore stream: the cloud service's handle for reading backed-up files back. It is created asynchronously
// (create, init, then waitInit until true, or createStream for all three), kept alive on request and deleted on the
// service when the last shared pointer goes. Every stream the service created is deleted exactly once, also one
// whose creation was still running when the stream was released.
//
// Also here: the choice of the top-level key that unwraps a restore's data keys.
//
// A stream is used by one thread at a time; only its creation runs on a thread of its own. keepAlive builds its own
// agent and may run on any thread. Service errors pass through as the agents raise them; the destructor never throws.
#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <string>

#include <tolvkit/transfer_agent/restclient/auth_info.h>

namespace DedupEngine {
class DecryptKey;
}

namespace DedupEngine::API::Restore {

// The key material of a restore: the account's encryption password, or its private key in PEM text, which wins
// when set.
struct DecryptParams {
  std::string password;
  std::string privateKey;
};

class Stream {
 public:
  // No time-out for waitInit.
  static constexpr int64_t kWaitForever = INT64_MIN;

  Stream(const tolvkit::AuthInfo& authInfo, const DecryptParams& decryptParams);
  // Aborts a creation still retrying, waits for its thread and deletes the stream on the service when a token was
  // produced; deletion errors are logged.
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Waits up to timeoutMs (kWaitForever: no limit) for the creation started by init. False while it runs; true once
  // it has finished, its token then stored in the account record. Rethrows the creation's error. Exception when no
  // creation is pending (init not called, or the result already taken).
  bool waitInit(int64_t timeoutMs);

 private:
  friend class StreamAction;

  void startCreation();
  // Takes a creation still pending and deletes the stream it may have created.
  void settlePending() noexcept;

  tolvkit::AuthInfo authInfo;
  DecryptParams decryptParams;
  std::atomic<bool> aborted{false};
  bool created = false;
  std::future<std::string> initFuture;  // last: destroyed first, while `aborted` still lives
};

class StreamAction {
 public:
  // Builds the stream; contacts nothing.
  static std::shared_ptr<Stream> create(const tolvkit::AuthInfo& authInfo, const DecryptParams& decryptParams);
  // Starts the creation on a thread of its own; a creation still pending is taken first (and its stream deleted).
  static void init(const std::shared_ptr<Stream>& stream);
  static bool waitInit(const std::shared_ptr<Stream>& stream, int64_t timeoutMs);
  // A copy of the stream's account record, with the stream's token once created.
  static tolvkit::AuthInfo getAuthInfo(const std::shared_ptr<Stream>& stream);
  // A copy of the key material the stream was made with; the restorers unwrap their data keys with it.
  static DecryptParams getDecryptParams(const std::shared_ptr<Stream>& stream);
  static void keepAlive(const std::shared_ptr<Stream>& stream);
  // Raises the process-wide transfer abort flag: every retry loop of the agents ends.
  static void enableTransferAborted();
};

// create, init and waitInit without a time-out: the created stream, or the creation's error.
std::shared_ptr<Stream> createStream(const tolvkit::AuthInfo& authInfo, const DecryptParams& decryptParams);

// The private key when given (nothing is contacted), else the account's encrypted private key from the backup
// service decrypted with the password: Exception "Counts of private key should be only 1" unless the service holds
// exactly one; the key service's errors for a wrong password or an unknown master key.
std::unique_ptr<DecryptKey> getTopLevelKey(const tolvkit::AuthInfo& authInfo, const DecryptParams& decryptParams);

}  // namespace DedupEngine::API::Restore
