#include <tolvdedup-engine/api/stream_action.h>

#include <climits>
#include <exception>

#include <tolvkit/exception/classes.h>
#include <tolvkit/log/log.h>
#include <tolvkit/path/path.h>
#include <tolvkit/transfer_agent/restclient/auth_info.h>
#include <tolvkit/transfer_agent/transfer.h>

#include <tolvdedup-engine/repository/crypto_key_store.h>

namespace DedupEngine::API {

namespace ex = tolvkit::exception;

namespace {

Stream& held(const std::shared_ptr<Stream>& stream) {
  if (!stream) TOLV_THROW(ex::InvalidArgument, "stream is empty");
  return *stream;
}

}  // namespace

std::shared_ptr<Stream> StreamAction::create(const tolvkit::Path& root, const tolvkit::AuthInfo& authInfo,
                                             std::shared_ptr<CryptoKeyStore> keyStore, BackupFileMode mode) {
  return std::make_shared<Stream>("pc_stream", root, authInfo, std::move(keyStore), mode);
}

void StreamAction::init(const std::shared_ptr<Stream>& stream) { held(stream).init(); }

bool StreamAction::waitInit(const std::shared_ptr<Stream>& stream, long long timeoutMilli) {
  const WaitStatus status = held(stream).wait(timeoutMilli);
  if (status.pendingMask == 0) return true;
  if (status.pendingMask == WAIT_OPEN_WORKER_STREAM) return false;
  TOLV_THROW(ex::Exception, "Not expected to wait the action [%d]", static_cast<int>(status.pendingMask));
}

void StreamAction::enableTransferAborted() { tolvkit::TransferAgent::enableAborted(); }

std::shared_ptr<Stream> createStream(const tolvkit::Path& root, const tolvkit::AuthInfo& authInfo,
                                     std::shared_ptr<CryptoKeyStore> keyStore, BackupFileMode mode) {
  std::shared_ptr<Stream> stream = StreamAction::create(root, authInfo, std::move(keyStore), mode);
  StreamAction::init(stream);
  if (!StreamAction::waitInit(stream, LLONG_MIN)) TOLV_THROW(ex::Exception, "wait is not done but return");
  return stream;
}

void checkpoint(const std::shared_ptr<Stream>& stream, bool isSyncFileSystem) {
  held(stream).checkpoint(isSyncFileSystem);
}

bool waitCheckpoint(const std::shared_ptr<Stream>& stream, long long timeoutMilli) {
  const WaitStatus status = held(stream).wait(timeoutMilli);
  return (status.pendingMask & (WAIT_CLOSE | WAIT_CHECKPOINT)) == 0;
}

Progress getProgress(const std::shared_ptr<Stream>& stream) { return held(stream).progress(); }

void setProgressV2(const std::shared_ptr<Stream>& stream, const Json::Value& value) {
  try {
    held(stream).updateProgressV2(value);
  } catch (const ex::Exception& e) {
    TOLV_LOG_ERROR("setProgressV2 got %s: %s", e.getExceptionName().c_str(), e.what());
  } catch (const std::exception& e) {
    TOLV_LOG_ERROR("setProgressV2 got std exception: %s", e.what());
  } catch (...) {
    TOLV_LOG_ERROR("setProgressV2 unknown err");
  }
}

void changeUploadRate(const std::shared_ptr<Stream>& stream, const std::list<tolvkit::TimeRate>& rates) {
  held(stream).changeUploadRate(rates);
}

int getProcessId(const std::shared_ptr<Stream>& stream) { return held(stream).getChildPid(); }

uint8_t getStreamId(const std::shared_ptr<Stream>& stream) { return held(stream).id(); }

}  // namespace DedupEngine::API
