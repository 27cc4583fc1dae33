// The holder of the dedup stream of the running backup: the create-stream job sets it up, the
// image pipeline's stages read it, the end of the run and the clearing of the connection drop it.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <korvi-daemon/backup/stream.h>

// Thread-safe: one mutex guards the pair and is held across stream creation, so two setups never
// interleave.
class GlobalStream {
 public:
  // The process's holder, created on first use and kept until exit. It makes no stream until the
  // backup job chain installs its factory.
  static GlobalStream& getInstance();

  explicit GlobalStream(Helper::StreamFactory factory = {});
  GlobalStream(const GlobalStream&) = delete;
  GlobalStream& operator=(const GlobalStream&) = delete;

  void setFactory(Helper::StreamFactory factory);

  // Makes a stream from the four texts (passed to the factory in this order), holds it with
  // `dedupToken` and returns it. What the factory raises passes to the caller, and a
  // tolvkit::exception::Exception is raised when no factory is installed or it made nothing; the
  // stream and token held before then stay.
  std::shared_ptr<Helper::Stream> setup(const std::string& mainAccountId, const std::string& dedupToken,
                                        const std::string& privateKey, const std::string& agentId);
  // The held stream (empty when none) and the dedup stream token it was made for.
  std::pair<std::shared_ptr<Helper::Stream>, std::string> get() const;
  // Drops the stream (users holding it keep their reference) and empties the token.
  void teardown();

 private:
  mutable std::mutex mutex_;
  Helper::StreamFactory factory_;
  std::shared_ptr<Helper::Stream> stream_;
  std::string dedupToken_;
};
