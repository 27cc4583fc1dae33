#include <korvi-daemon/backup/stream_helper.h>

#include <list>

#include <tolvkit/fmt/secret_mask.h>
#include <tolvkit/path/path.h>
#include <tolvkit/time/time_source.h>
#include <tolvkit/transfer_agent/restclient/auth_info.h>

#include <tolvdedup-engine/api/ra_dedup_file.h>
#include <tolvdedup-engine/api/stream.h>
#include <tolvdedup-engine/api/stream_action.h>
#include <tolvdedup-engine/repository/crypto_key_store.h>
#include <tolvdedup-engine/repository/repo_create.h>
#include <tolvdedup-engine/util/exception.h>
#include <tolvdedup-engine/worker/module_properties.h>

#include <korvi-daemon/cache/store.h>
#include <korvi-daemon/utility/agent_errors.h>

#include <korvi-daemon/backup/backup_log.h>

namespace Helper {

Stream* createStream(const std::string& accountId, const std::string& dedupToken, const std::string& privateKey,
                     const std::string& sessionId) {
  return new Korvi::StreamHelper(accountId, dedupToken, privateKey, sessionId);
}

}  // namespace Helper

namespace Korvi {

namespace {

constexpr const char* kStreamComponent = backup_log::kRunComponent;
// The service's calls for one stream give up after this many tries.
constexpr int kStreamRetryLimit = 985;
// The engine's file attribute that asks for every block to reference the base version.
constexpr uint64_t kForceReferenceFlag = uint64_t{1} << 3;
constexpr long long kWaitSliceMilli = 1000;
// The waiting lines are written once per this many unfinished slices.
constexpr int kSlicesPerWaitLine = 5;

bool settingIsOn(const std::string& key) {
  std::string value;
  return Cache::KVService::getInstance().get(key, value) >= 0 && value == "1";
}

// Sources the caller-side buffers and the local read cache serve without asking the engine.
bool isLocalSource(DedupEngine::DataSrcType type) {
  return type == DedupEngine::DataSrcType::WriteBuffer || type == DedupEngine::DataSrcType::LRUBuffer ||
         type == DedupEngine::DataSrcType::ReadCache;
}

// An engine that refuses at once would otherwise be asked again without pause.
void waitOutSlice(const timespec& start, int timeoutMilli) {
  if (timeoutMilli <= 0) return;
  const timespec now = tolvkit::currentTimeSource().steadyNow();
  const long long spentMilli = (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000;
  if (spentMilli >= 0 && spentMilli < timeoutMilli) {
    tolvkit::currentTimeSource().sleepMicros(static_cast<uint32_t>((timeoutMilli - spentMilli) * 1000));
  }
}

}  // namespace

StreamHelper::StreamHelper(const std::string& accountId, const std::string& dedupToken, const std::string& privateKey,
                           const std::string& sessionId)
    : Helper::Stream(accountId, dedupToken, privateKey, sessionId) {}

StreamHelper::~StreamHelper() {
  // The file needs its stream while it winds down.
  file_.reset();
  stream_.reset();
}

void StreamHelper::checkInterrupt(const char* what) const {
  if (interruptCondition_ && interruptCondition_()) throw Agent::StopConditionMet(what);
}

void StreamHelper::requireOpenFile(const void* data, bool checkData) const {
  if (!file_) throw Agent::Exception("file [%s] is not opened", fileName_.c_str());
  if (checkData && data == nullptr) throw Agent::Exception("data is nullptr");
}

void StreamHelper::createRepositoryIfNotExists(const std::string& path, bool& created) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Without a cache volume the path is empty; a relative one would land in the daemon's working folder.
  if (path.empty() || path.front() != '/') {
    throw Agent::Exception("invalid repository path [%s]", path.c_str());
  }
  repositoryPath_ = path;
  const tolvkit::Path root(path);
  if (DedupEngine::isRepository(root)) {
    created = false;
    return;
  }
  DedupEngine::createRepository(root, DedupEngine::CompressAlgorithm::V2, DedupEngine::EncryptAlgorithm::Encrypted);
  created = true;
}

void StreamHelper::create(std::shared_ptr<DedupEngine::CryptoKeyStore> keyStore) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stream_) return;
  uint32_t flags = 3;
  if (settingIsOn(Cache::KVService::KEY_AUTH_FORK)) flags |= 4;
  if (settingIsOn(Cache::KVService::KEY_NATIVE_LOGIN)) flags |= 8;
  const tolvkit::AuthInfo account(accountId_, privateKey_, sessionId_, dedupToken_, flags, kStreamRetryLimit);
  BACKUP_LOG_INFO(kStreamComponent, "create stream and init, repo: %s", repositoryPath_.c_str());
  stream_ = DedupEngine::API::StreamAction::create(tolvkit::Path(repositoryPath_), account, std::move(keyStore),
                                                   DedupEngine::BackupFileMode::Normal);
  DedupEngine::API::StreamAction::init(stream_);
}

bool StreamHelper::waitStream(int timeoutMilli, int tries) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!stream_) return false;
  tolvkit::fmt::SecretMask mask;
  for (const std::string* secret : {&privateKey_, &sessionId_, &dedupToken_}) mask.add(*secret);
  for (;;) {
    checkInterrupt("stop condition meet while wait stream");
    if (tries == 0) return false;
    const timespec start = tolvkit::currentTimeSource().steadyNow();
    try {
      if (DedupEngine::API::StreamAction::waitInit(stream_, timeoutMilli)) return true;
    } catch (const tolvkit::exception::DedupEngine::ServerBusy& e) {
      BACKUP_LOG_ERROR(kStreamComponent, "failed to wait stream init: %s\n", mask.text(e.what()).c_str());
      waitOutSlice(start, timeoutMilli);
      continue;
    } catch (const tolvkit::exception::DedupEngine::NeedRollback& e) {
      BACKUP_LOG_ERROR(kStreamComponent, "failed to wait stream init: %s\n", mask.text(e.what()).c_str());
      waitOutSlice(start, timeoutMilli);
      continue;
    }
    if (tries > 0) --tries;
  }
}

void StreamHelper::updateProgress() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!progressCallback_ || !stream_) return;
  const DedupEngine::API::Progress progress = DedupEngine::API::getProgress(stream_);
  progressCallback_(progress.transferSize, progress.deltaSize);
}

void StreamHelper::setRateLimitation(const std::vector<tolvkit::TimeRate>& rates) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!stream_) return;
  DedupEngine::API::changeUploadRate(stream_, std::list<tolvkit::TimeRate>(rates.begin(), rates.end()));
}

bool StreamHelper::isOpen() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return file_ != nullptr;
}

void StreamHelper::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  file_.reset();
}

void StreamHelper::open(const std::string& path, const std::string& basePath, bool forceReference,
                        tolvkit::ChargeInfo::Type chargeType) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!stream_) throw Agent::Exception("no dedup stream to open file [%s] on", path.c_str());
  if (chargeType == tolvkit::ChargeInfo::ByTransferSize) {
    BACKUP_LOG_INFO(kStreamComponent, "open file: %s with base version: %s, force reference: %d, charge by transfer",
                    path.c_str(), basePath.c_str(), forceReference ? 1 : 0);
  } else if (chargeType == tolvkit::ChargeInfo::ByDedupSize) {
    BACKUP_LOG_INFO(kStreamComponent, "open file: %s with base version: %s, force reference: %d, charge by dedup",
                    path.c_str(), basePath.c_str(), forceReference ? 1 : 0);
  }
  DedupEngine::API::DedupFile::BeginParams params;
  params.path = tolvkit::Path(path);
  params.osName = "Mac OS";
  if (!basePath.empty()) params.lastVersionFilePath = tolvkit::Path(basePath);
  params.extraFlag = forceReference ? kForceReferenceFlag : 0;
  BACKUP_LOG_INFO(kStreamComponent, "create new file path %s", path.c_str());
  // The file open before goes first, uncommitted: the stream holds one file at a time.
  file_.reset();
  file_ = std::make_shared<DedupEngine::API::RADedupFile>(stream_, params, chargeType);
  fileName_ = path;
  readCount_ = 0;
  missCount_ = 0;
}

void StreamHelper::write(uint64_t offset, uint64_t length, const char* data) {
  std::lock_guard<std::mutex> lock(mutex_);
  requireOpenFile(data, true);
  file_->write(offset, data, length, DedupEngine::DataType::DATA);
  for (int slices = 0;;) {
    checkInterrupt("stop condition meet while write");
    if (file_->waitWrite(kWaitSliceMilli)) return;
    if (++slices == kSlicesPerWaitLine) {
      BACKUP_LOG_INFO(kStreamComponent, "still wait for dedup write");
      slices = 0;
    }
  }
}

void StreamHelper::read(uint64_t offset, uint64_t length, char* buffer) {
  std::lock_guard<std::mutex> lock(mutex_);
  requireOpenFile(buffer, true);
  file_->read(offset, buffer, length);
  for (int slices = 0;;) {
    checkInterrupt("stop condition meet while read");
    if (file_->waitRead(kWaitSliceMilli)) break;
    if (++slices == kSlicesPerWaitLine) {
      BACKUP_LOG_INFO(kStreamComponent, "still wait for dedup read");
      slices = 0;
    }
  }
  ++readCount_;
  for (const DedupEngine::DataRange& range : file_->getLastReadRanges().ranges) {
    if (!isLocalSource(range.type)) {
      ++missCount_;
      break;
    }
  }
}

void StreamHelper::checkpoint(uint64_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  requireOpenFile(nullptr, false);
  BACKUP_LOG_INFO(kStreamComponent, "checkpoint start\n");
  DedupEngine::API::DedupFile::EndParams end;
  end.fileSize = length;
  file_->checkpoint(end);
  for (;;) {
    checkInterrupt("stop condition meet while checkpoint");
    if (file_->waitCheckpoint(kWaitSliceMilli)) break;
  }
  BACKUP_LOG_INFO(kStreamComponent, "checkpoint done");
  file_.reset();
  BACKUP_LOG_INFO(kStreamComponent, "...total read to dedup %d, miss count %d", readCount_, missCount_);
}

int32_t StreamHelper::readCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return readCount_;
}

int32_t StreamHelper::missCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return missCount_;
}

}  // namespace Korvi
