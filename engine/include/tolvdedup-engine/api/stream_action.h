// Entry points with which the daemon creates, starts and awaits a backup stream, and the free
// functions that act on a stream it holds. Synchronous, no locks: a stream is used by one
// thread at a time (enableTransferAborted excepted). Errors of the stream and of the worker
// pass on unchanged; an empty stream pointer raises InvalidArgument "stream is empty".
#pragma once

#include <cstdint>
#include <list>
#include <memory>

#include <json/value.h>

#include <tolvdedup-engine/api/stream.h>

namespace DedupEngine::API {

struct StreamAction {
  // A stream named "pc_stream" joined to the worker of `root`.
  static std::shared_ptr<Stream> create(const tolvkit::Path& root, const tolvkit::AuthInfo& authInfo,
                                        std::shared_ptr<CryptoKeyStore> keyStore, BackupFileMode mode);
  // Sends the open of the worker stream without waiting.
  static void init(const std::shared_ptr<Stream>& stream);
  // True once the worker stream is open, false on time-out; Exception "Not expected to wait the
  // action [..]" when anything but the open is found outstanding.
  static bool waitInit(const std::shared_ptr<Stream>& stream, long long timeoutMilli);
  // Every retry loop of the process gives up from now on; any thread.
  static void enableTransferAborted();
};

// create, init and waitInit without a time limit.
std::shared_ptr<Stream> createStream(const tolvkit::Path& root, const tolvkit::AuthInfo& authInfo,
                                     std::shared_ptr<CryptoKeyStore> keyStore, BackupFileMode mode);

void checkpoint(const std::shared_ptr<Stream>& stream, bool isSyncFileSystem);
// True when neither a close nor a checkpoint is outstanding after the wait.
bool waitCheckpoint(const std::shared_ptr<Stream>& stream, long long timeoutMilli);
Progress getProgress(const std::shared_ptr<Stream>& stream);
// Errors are logged, never thrown.
void setProgressV2(const std::shared_ptr<Stream>& stream, const Json::Value& value);
void changeUploadRate(const std::shared_ptr<Stream>& stream, const std::list<tolvkit::TimeRate>& rates);
int getProcessId(const std::shared_ptr<Stream>& stream);
uint8_t getStreamId(const std::shared_ptr<Stream>& stream);

}  // namespace DedupEngine::API
