#include <tolvdedup-engine/restore/restore_stream.h>

#include <chrono>

#include <tolvdedup-engine/repository/korvi_key_service.h>
#include <tolvdedup-engine/util/crypto_key.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/fmt/secret_mask.h>
#include <tolvkit/log/log.h>
#include <tolvkit/service_agent/restore_agent.h>
#include <tolvkit/transfer_agent/transfer.h>

namespace DedupEngine::API::Restore {

namespace tex = tolvkit::exception;

namespace {

std::string createOnService(const tolvkit::AuthInfo& auth, const std::atomic<bool>* aborted) {
  try {
    return tolvkit::KorviRestoreAgent::createRestoreStream(auth, false, "", [aborted] { return aborted->load(); });
  } catch (const tex::Exception& e) {
    TOLV_LOG_EXCEPTION(Logger::LEVEL_ERROR, "[ERROR]", e);
    throw;
  } catch (const std::exception& e) {
    TOLV_LOG_ERROR("failed to create restore stream [%s]", e.what());
    throw;
  }
}

void deleteOnService(const tolvkit::AuthInfo& auth) noexcept {
  try {
    tolvkit::KorviRestoreAgent::deleteRestoreStream(auth);
  } catch (const tex::NotFound& e) {
    TOLV_LOG_ERROR("Attempt to remove restore stream but not found [%s]", e.what());
  } catch (const tex::Exception& e) {
    TOLV_LOG_EXCEPTION(Logger::LEVEL_ERROR, "[ERROR]", e);
  } catch (const std::exception& e) {
    TOLV_LOG_ERROR("failed to delete restore stream [%s]", e.what());
  } catch (...) {
    TOLV_LOG_ERROR("failed to delete restore stream.");
  }
}

}  // namespace

Stream::Stream(const tolvkit::AuthInfo& authInfo, const DecryptParams& decryptParams)
    : authInfo(authInfo), decryptParams(decryptParams) {}

Stream::~Stream() {
  aborted.exchange(true);
  if (created) {
    deleteOnService(authInfo);
    created = false;
  }
  settlePending();
}

void Stream::settlePending() noexcept {
  if (!initFuture.valid()) return;
  std::string token;
  try {
    token = initFuture.get();
  } catch (...) {
    return;  // logged by the creation; no stream exists on the service
  }
  // The service made a stream nobody took: it would live on there until it expires.
  TOLV_LOG_WARN("restore stream created while released, deleting it, token[%s]",
                tolvkit::fmt::maskSecret(token).c_str());
  tolvkit::AuthInfo auth = authInfo;
  auth.dedupToken = token;
  deleteOnService(auth);
}

void Stream::startCreation() {
  settlePending();
  initFuture = std::async(std::launch::async, createOnService, authInfo, &aborted);
}

bool Stream::waitInit(int64_t timeoutMs) {
  if (!initFuture.valid()) TOLV_THROW(tex::Exception, "no restore stream creation is pending");
  if (timeoutMs == kWaitForever) {
    initFuture.wait();
  } else {
    const std::future_status status =
        initFuture.wait_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs));
    switch (status) {
      case std::future_status::ready: break;
      case std::future_status::timeout:
      case std::future_status::deferred: return false;
      default: TOLV_THROW(tex::Exception, "unknown wait status [%d]", static_cast<int>(status));
    }
  }
  authInfo.dedupToken = initFuture.get();
  created = true;
  return true;
}

std::shared_ptr<Stream> StreamAction::create(const tolvkit::AuthInfo& authInfo, const DecryptParams& decryptParams) {
  return std::make_shared<Stream>(authInfo, decryptParams);
}

void StreamAction::init(const std::shared_ptr<Stream>& stream) { stream->startCreation(); }

bool StreamAction::waitInit(const std::shared_ptr<Stream>& stream, int64_t timeoutMs) {
  return stream->waitInit(timeoutMs);
}

tolvkit::AuthInfo StreamAction::getAuthInfo(const std::shared_ptr<Stream>& stream) { return stream->authInfo; }

DecryptParams StreamAction::getDecryptParams(const std::shared_ptr<Stream>& stream) { return stream->decryptParams; }

void StreamAction::keepAlive(const std::shared_ptr<Stream>& stream) {
  tolvkit::KorviRestoreAgent agent(stream->authInfo);
  agent.keepAliveStream();
}

void StreamAction::enableTransferAborted() { tolvkit::TransferAgent::enableAborted(); }

std::shared_ptr<Stream> createStream(const tolvkit::AuthInfo& authInfo, const DecryptParams& decryptParams) {
  std::shared_ptr<Stream> stream = StreamAction::create(authInfo, decryptParams);
  StreamAction::init(stream);
  stream->waitInit(Stream::kWaitForever);
  return stream;
}

std::unique_ptr<DecryptKey> getTopLevelKey(const tolvkit::AuthInfo& authInfo, const DecryptParams& decryptParams) {
  if (!decryptParams.privateKey.empty()) return std::make_unique<DecryptKey>(decryptParams.privateKey);
  const std::vector<tolvkit::PrivateKeyInfo> keys = tolvkit::KorviServiceAgent::getEncryptPrivateKey(authInfo);
  if (keys.size() != 1) TOLV_THROW(tex::Exception, "Counts of private key should be only 1");
  return KorviKeyService::decryptTopLevelKey(authInfo, decryptParams.password, keys.front().masterKeyId,
                                             keys.front().key);
}

}  // namespace DedupEngine::API::Restore
