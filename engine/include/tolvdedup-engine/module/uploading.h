// The uploading stage: sends each bucket the bucketing stage closed to the account's object
// store as "<account>/@data/Pool/<bucket path>.<sequence id>", moves the local copy into the
// repository's trash bin, and passes the wrapped composing job on in an updating job with the
// uploaded size. With account flag bit 0 clear nothing is uploaded and the bucket stays.
//
// Runs on the four threads of a parallel pool; each thread keeps one object-store agent for
// the account it last served (rebuilt when another account comes), and every thread shares
// the engine's rate limiter. A failed upload raises the agent's error out of run and keeps the
// local bucket; no updating job is emitted then.
#pragma once

#include <cstdint>
#include <memory>

#include <tolvkit/path/path.h>

#include <tolvdedup-engine/module/module.h>

namespace tolvkit {
class AuthInfo;
class TransferAgent;
}  // namespace tolvkit

namespace DedupEngine {

class UploadingModule : public StateModule {
 public:
  explicit UploadingModule(StreamState& state);

  // An UploadingJob (InvalidArgument "Error: wrong input job type" otherwise); returns the
  // bytes uploaded.
  uint64_t run(std::unique_ptr<Job> job, const EmitFn& emit, Report& report) override;

  // The calling thread's agent for `auth`: made on first use and again whenever the account's
  // identity (id, credentials, token, flags) differs from the one it was made for, so that
  // one stream's credentials never serve another's uploads.
  static std::shared_ptr<tolvkit::TransferAgent> getTransferAgent(const tolvkit::AuthInfo& auth);

  // The object name of a bucket of this stream.
  tolvkit::Path remotePath(uint64_t bucketId) const;

 private:
  uint64_t _run(uint64_t bucketId);

  tolvkit::Path root_;
  tolvkit::Path writePool_;
  tolvkit::Path remoteBase_;
};

}  // namespace DedupEngine
