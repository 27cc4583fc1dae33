#include <korvi-daemon/backup/backup_routine_runner.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include <korvi-daemon/backup/backup_context.h>
#include <korvi-daemon/backup/error_handler.h>
#include <korvi-daemon/cache/store.h>
#include <korvi-daemon/mac-utils/command_utils.h>
#include <korvi-daemon/mac-utils/device_info.h>
#include <korvi-daemon/platform/system_paths.h>
#include <korvi-daemon/platform/user_logon.h>
#include <korvi-daemon/utility/agent_errors.h>
#include <korvi-daemon/utility/crypto.h>
#include <korvi-daemon/utility/paths.h>
#include <korvi-daemon/utility/utility.h>
#include <tolvdedup-engine/api/ra_dedup_file.h>
#include <tolvkit/config/config.h>
#include <tolvkit/env/env.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/log/log.h>
#include <tolvkit/time/time.h>

namespace Helper {

const char* const kHiddenUserName = "_tolvernkorvibackup";
const char* const kHiddenUserKeyPrefixSetting = "hidden_user_key_prefix";
const char* const kHiddenUserKeySuffixSetting = "hidden_user_key_suffix";

}  // namespace Helper

namespace {

// What every earlier build compiled in; the service-control program falls back to the same texts.
constexpr const char* kDefaultKeyPrefix = "KorviHiddenUserKeyV1::";  // 22 characters
constexpr const char* kDefaultKeySuffix = "::korvi01";               // 9 characters
constexpr long long kNonceBytes = 12;
constexpr long long kTagBytes = 16;
constexpr int kChecksEvery = 10;  // passes of one second

bool onAppleSilicon() {
  const DeviceInfo* device = DeviceInfo::getInstance();
  return device != nullptr && device->isArm();
}

std::string settingOr(Config& config, const char* key, const char* fallback) {
  const std::string value = config[key];
  return value.empty() ? fallback : value;
}

// Reads exactly `length` bytes at `offset`; `out` always receives `length` bytes, zeros where
// nothing could be read.
bool readSpecifyOffsetLength(FILE* file, unsigned long long offset, unsigned long long length, std::string& out) {
  std::string buffer(length, '\0');
  unsigned long long done = 0;
  bool complete = length == 0;
  while (!complete) {
    if (feof(file)) {
      TOLV_LOG_ERROR("read unfinish but meet eof, offset: %llu, length %llu\n", offset, length);
      break;
    }
    if (fseeko(file, static_cast<off_t>(offset + done), SEEK_SET) != 0) {
      TOLV_LOG_ERROR("fseek failed, %d\n", errno);
      break;
    }
    const size_t got = fread(buffer.data() + done, 1, length - done, file);
    if (got == 0) break;
    done += got;
    complete = done == length;
  }
  out = std::move(buffer);
  return complete;
}

}  // namespace

BackupRoutineRunner::BackupRoutineRunner() = default;

BackupRoutineRunner::~BackupRoutineRunner() {
  if (routine_.valid()) routine_.wait();
}

bool BackupRoutineRunner::isAbort() {
  std::lock_guard<std::mutex> lock(mutex_);
  return abort_;
}

void BackupRoutineRunner::setAbort(bool abort) {
  std::lock_guard<std::mutex> lock(mutex_);
  abort_ = abort;
}

void BackupRoutineRunner::setPWPath(const std::string& path) { pwPath_ = path; }

std::string BackupRoutineRunner::getEncKey() const {
  // Built-in key texts are settings so that a deployment can name its own; the defaults keep the
  // files that earlier builds stored readable.
  Config config(tolvkit::getConfigPath().posix_str());
  const DeviceInfo* device = DeviceInfo::getInstance();
  const std::string text = settingOr(config, Helper::kHiddenUserKeyPrefixSetting, kDefaultKeyPrefix) +
                           (device != nullptr ? device->getUuid() : "") +
                           settingOr(config, Helper::kHiddenUserKeySuffixSetting, kDefaultKeySuffix);
  return AgentBackup::Utility::Crypto::HashMD5(reinterpret_cast<const unsigned char*>(text.data()), text.size(), false);
}

bool BackupRoutineRunner::readFileContext(std::string& nonce, std::string& ciphertext, std::string& tag) const {
  nonce.clear();
  ciphertext.clear();
  tag.clear();
  struct stat st {};
  if (lstat(pwPath_.c_str(), &st) != 0) {
    TOLV_LOG_ERROR("stat file failed, path: %s\n", pwPath_.c_str());
    return false;
  }
  const long long size = st.st_size;
  if (size < kNonceBytes + kTagBytes) {
    // No valid layout: the cipher text's length would be negative.
    TOLV_LOG_ERROR("pw file too short (%lld bytes), path: %s\n", size, pwPath_.c_str());
    return false;
  }
  FILE* file = fopen(pwPath_.c_str(), "rb");
  if (file == nullptr) {
    TOLV_LOG_ERROR("Failed to open pw file, path: %s\n", pwPath_.c_str());
    return false;
  }
  const bool read = readSpecifyOffsetLength(file, 0, kNonceBytes, nonce) &&
                    readSpecifyOffsetLength(file, kNonceBytes, size - kNonceBytes - kTagBytes, ciphertext) &&
                    readSpecifyOffsetLength(file, size - kTagBytes, kTagBytes, tag);
  if (!read) TOLV_LOG_ERROR("read nonse from file failed\n");
  fclose(file);
  return read;
}

bool BackupRoutineRunner::loadUserPW(std::string& password) const {
  const std::string key = getEncKey();
  std::string nonce;
  std::string ciphertext;
  std::string tag;
  if (!readFileContext(nonce, ciphertext, tag)) {
    TOLV_LOG_ERROR("Failed to read context\n");
    return false;
  }
  if (!AgentBackup::Utility::Crypto::DecryptAesGcm128(key, nonce, ciphertext, tag, password)) {
    TOLV_LOG_ERROR("decrypt pw failed\n");
    return false;
  }
  return true;
}

bool BackupRoutineRunner::logon(const std::string& userName, const std::string& password) const {
  return Platform::currentUserLogon().logOn(userName, password);
}

bool BackupRoutineRunner::logonDefaultUser() {
  std::string password;
  if (!loadUserPW(password)) {
    TOLV_LOG_ERROR("Failed to load hidden user password\n");
    return false;
  }
  if (!logon(Helper::kHiddenUserName, password)) {
    TOLV_LOG_ERROR("Failed to logon hidden user\n");
    return false;
  }
  return true;
}

int BackupRoutineRunner::doAuth(const std::string& password) {
  if (!onAppleSilicon()) return 0;
  if (logon(Helper::kHiddenUserName, password)) return 0;
  TOLV_LOG_ERROR("Failed to logon hidden user\n");
  context_->setStatus("error");
  Helper::handleBackupError(context_, "logon", Korvi::Agent::SecureTokenAccessFailed("hidden user logon failed"), 0);
  return -1;
}

void BackupRoutineRunner::startBackupRoutine(BackupContext* context) {
  setAbort(false);
  context_ = context;
  pwPath_ = Paths::getInstance().getWorkingSpacePath() + AgentBackup::getSystemPathsSlash() + "en";
  if (getSystemContainerIdentifier(systemContainer_) < 0) {
    TOLV_LOG_ERROR("failed to get '/' container disk");
    context_->setStatus("error");
    return;
  }
  routine_ = std::async(std::launch::async, &BackupRoutineRunner::run, this);
}

void BackupRoutineRunner::waitBackupRoutineDone() {
  setAbort(true);
  if (routine_.valid()) {
    while (routine_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      TOLV_LOG_INFO("backup routine runner not end yet, wait 1 sec");
      tolvkit::msleep(1000);
    }
    routine_.get();
  }
  context_ = nullptr;
}

int BackupRoutineRunner::run() {
  TOLV_LOG_INFO("routine loop start");
  std::string password;
  if (onAppleSilicon() && !loadUserPW(password)) {
    TOLV_LOG_ERROR("Failed to load user's password\n");
    context_->setStatus("error");
    Helper::handleBackupError(context_, "load pw", Korvi::Agent::SecureTokenAccessFailed("load pw failed"), 0);
    return -1;
  }
  int counter = 0;
  while (!isAbort()) {
    if (counter == 0) {
      if (doAuth(password) != 0) {
        TOLV_LOG_INFO("end routine while loop on doAuth");
        break;
      }
      if (doFreeSpaceCheck(systemContainer_) != 0) {
        TOLV_LOG_INFO("end routine while loop on doFreeSpaceCheck");
        logDedupUsage();
        context_->setStatus("error");
        Helper::handleBackupError(context_, "free space not enough detect by agent",
                                  tolvkit::exception::NoSpace("%s", ""), 0);
        break;
      }
    }
    counter = (counter + 1) % kChecksEvery;
    tolvkit::msleep(1000);
  }
  TOLV_LOG_INFO("end routine loop\n");
  return 0;
}

void logDedupUsage() {
  std::string mountPath;
  Cache::KVService::getInstance().get(Cache::KVService::KEY_CACHE_VOL_MOUNT_PATH, mountPath);
  // The recorded mount path is the cache volume's macOS path, as every other use of it.
  const std::string folder = Platform::systemPath(mountPath + "/dedup");
  if (access(folder.c_str(), F_OK) != 0) {
    TOLV_LOG_INFO("folder not found in '%s'", folder.c_str());
    return;
  }
  TOLV_LOG_INFO("log folder usage of '%s'", folder.c_str());
  DedupEngine::API::RADedupFile::logDiskUsage(tolvkit::Path(folder));
}
