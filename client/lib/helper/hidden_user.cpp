#include <korvi-daemon/helper/hidden_user.h>

#include <fstream>
#include <iterator>

#include <korvi-daemon/mac-utils/device_info.h>
#include <korvi-daemon/platform/user_logon.h>
#include <korvi-daemon/utility/crypto.h>
#include <tolvkit/log/log.h>

namespace Helper {

const char* const kHiddenUserName = "_tolvernkorvibackup";

namespace {

// The service-control program derives the same key: these texts must never change.
constexpr const char* kKeyPrefix = "KorviHiddenUserKeyV1::";  // 22 characters
constexpr const char* kKeySuffix = "::korvi01";               // 9 characters
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;

bool loadPassword(const std::string& passwordFile, std::string& password) {
  std::ifstream in(passwordFile, std::ios::binary);
  if (!in) return false;
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return false;
  if (bytes.size() < kNonceBytes + kTagBytes) return false;
  return AgentBackup::Utility::Crypto::DecryptAesGcm128(
      hiddenUserPasswordKey(), bytes.substr(0, kNonceBytes),
      bytes.substr(kNonceBytes, bytes.size() - kNonceBytes - kTagBytes), bytes.substr(bytes.size() - kTagBytes),
      password);
}

}  // namespace

std::string hiddenUserPasswordKey() {
  const DeviceInfo* device = DeviceInfo::getInstance();
  const std::string serial = device != nullptr ? device->getUuid() : "";
  const std::string text = kKeyPrefix + serial + kKeySuffix;
  return AgentBackup::Utility::Crypto::HashMD5(reinterpret_cast<const unsigned char*>(text.data()), text.size(), false);
}

bool logonHiddenUser(const std::string& passwordFile) {
  std::string password;
  if (!loadPassword(passwordFile, password)) {
    TOLV_LOG_ERROR("Failed to load hidden user password\n");
    return false;
  }
  if (!Platform::currentUserLogon().logOn(kHiddenUserName, password)) {
    TOLV_LOG_ERROR("Failed to logon hidden user\n");
    return false;
  }
  return true;
}

}  // namespace Helper
