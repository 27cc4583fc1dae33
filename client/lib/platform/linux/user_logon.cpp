#include <korvi-daemon/platform/user_logon.h>

#include <crypt.h>
#include <openssl/crypto.h>

#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <korvi-daemon/platform/system_paths.h>
#include <tolvkit/log/log.h>

namespace Platform {

namespace {

// Field `index` of the one line of a colon-separated account file whose first field is `user`;
// nullopt when the file cannot be read or does not hold exactly one such line.
std::optional<std::string> accountField(const std::string& file, const std::string& user, size_t index) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::optional<std::string> found;
  size_t lines = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, user.size() + 1, user + ":") != 0) continue;
    ++lines;
    size_t start = 0;
    for (size_t i = 0; i < index && start != std::string::npos; ++i) {
      start = line.find(':', start);
      if (start != std::string::npos) ++start;
    }
    found = start == std::string::npos ? std::string() : line.substr(start, line.find(':', start) - start);
  }
  if (lines != 1) return std::nullopt;
  return found;
}

// Local accounts as the account files hold them: the daemon runs as root and checks the password
// against the stored hash itself, as the login programs do.
class LinuxUserLogon : public UserLogon {
 public:
  bool logOn(const std::string& user, const std::string& password) const override {
    if (user.empty() || user.find(':') != std::string::npos || user.find('\n') != std::string::npos) return false;
    const std::optional<std::string> listed = accountField(systemPath("/etc/passwd"), user, 1);
    if (!listed) {
      TOLV_LOG_ERROR("cannot log on '%s': not exactly one local account of that name", user.c_str());
      return false;
    }
    const std::optional<std::string> hash = *listed == "x" ? accountField(systemPath("/etc/shadow"), user, 1) : listed;
    // A locked or password-less account ("!", "*", empty) never matches a hash crypt gives.
    if (!hash || hash->empty() || hash->front() == '!' || hash->front() == '*') {
      TOLV_LOG_ERROR("cannot log on '%s': the account has no usable password", user.c_str());
      return false;
    }
    auto scratch = std::make_unique<crypt_data>();
    const char* computed = ::crypt_r(password.c_str(), hash->c_str(), scratch.get());
    const bool same = computed != nullptr && std::string(computed).size() == hash->size() &&
                      CRYPTO_memcmp(computed, hash->data(), hash->size()) == 0;
    if (!same) TOLV_LOG_ERROR("cannot log on '%s': wrong password", user.c_str());
    return same;
  }
};

}  // namespace

const UserLogon& systemUserLogon() {
  static const LinuxUserLogon logon;
  return logon;
}

}  // namespace Platform
