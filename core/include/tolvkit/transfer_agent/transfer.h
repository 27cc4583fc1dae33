// The one way every part of the system reaches the object store that holds backup
// data. Agents come from TransferAgent::factory; callers never name an implementation.
//
// An agent holds one HTTP connection: one thread uses it at a time (pools keep one
// agent per thread). Every operation runs in transferRetryDecorator with the account's
// maxRetry and raises the classes of checkTransferResponse once the retries are spent
// (a missing object: NotFound).
#pragma once

#include <list>
#include <memory>
#include <optional>

#include <tolvkit/path/path.h>
#include <tolvkit/transfer_agent/file_info.h>
#include <tolvkit/transfer_agent/restclient/auth_info.h>
#include <tolvkit/transfer_agent/swift_info.h>

namespace tolvkit {

class RateLimiter;

class TransferAgent {
 public:
  virtual ~TransferAgent();
  TransferAgent(const TransferAgent&) = delete;
  TransferAgent& operator=(const TransferAgent&) = delete;

  virtual bool isValid() const = 0;
  // Puts the local file into the object `remoteRPath`; an empty limiter sends uncapped.
  virtual FileInfo sendFile(const Path& localPath, const Path& remoteRPath,
                            const std::shared_ptr<RateLimiter>& limiter) = 0;
  // sendFile that first verifies the file's segment checksums and then compares the
  // store's tag with the file's MD5, when `checksum` is true or the file is a bucket
  // (extension ".buk"). Either mismatch raises DataCorrupt; a corrupt file is never sent.
  virtual FileInfo sendFileWithChecksum(const Path& localPath, const Path& remoteRPath,
                                        const std::shared_ptr<RateLimiter>& limiter, bool checksum) = 0;
  // The whole object into `localPath` (created or replaced).
  virtual FileInfo recvFile(const Path& remoteRPath, const Path& localPath) = 0;
  // Bytes [offset, offset + length) of the object into `localPath`, which is replaced
  // only by a complete range: a shorter reply raises DataCorrupt and leaves it alone.
  virtual FileInfo recvFileRange(const Path& remoteRPath, const Path& localPath, uint64_t offset, uint64_t length) = 0;
  virtual void removeFile(const Path& remoteRPath) = 0;
  // removeFile; a missing object is no error.
  virtual void removeFileIfExist(const Path& remoteRPath) = 0;
  virtual FileInfo stat(const Path& remoteRPath) = 0;
  // Objects (regular) and sub-folders (directory) directly in `remoteDir` ("" for the
  // top level), paths relative to it, in the store's order.
  virtual std::list<FileInfo> listDir(const Path& remoteDir) = 0;

  // A new object-store agent for the account; without `swiftInfo` it fetches the
  // storage access from the backup service (getSwiftInfo). Constructor exceptions pass.
  static std::shared_ptr<TransferAgent> factory(const AuthInfo& authInfo,
                                                const std::optional<SwiftInfo>& swiftInfo = std::nullopt);

  // Sets the process-wide abort switch (gIsServiceTransferAborted): every later service
  // call stops with Cancel "action is aborted". Never cleared. Object-store retries do
  // not read it, but like every retry loop's pause (retryBackOff) theirs ends at once, and
  // the loop with Cancel.
  static void enableAborted();

  bool isDebug() const { return debug_; }

 protected:
  // The first agent of the process runs the HTTP library's global set-up; a failure
  // raises by errno "failed to initialize RestClient with return value [<n>]." and the
  // next agent tries again.
  TransferAgent();

 private:
  bool debug_ = false;
};

// The HTTP library's global set-up and clean-up (RestClient::init / disable). Agents do
// their own set-up; agents made after cleanUpCurl do not repeat it.
void initCurl();
void cleanUpCurl();

}  // namespace tolvkit
