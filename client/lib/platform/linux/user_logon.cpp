#include <korvi-daemon/platform/user_logon.h>

#include <tolvkit/log/log.h>

namespace Platform {

namespace {

class LinuxUserLogon : public UserLogon {
 public:
  bool logOn(const std::string& user, const std::string& /*password*/) const override {
    TOLV_LOG_ERROR("cannot log on '%s': this system has no identity service", user.c_str());
    return false;
  }
};

}  // namespace

const UserLogon& platformUserLogon() {
  static const LinuxUserLogon logon;
  return logon;
}

}  // namespace Platform
