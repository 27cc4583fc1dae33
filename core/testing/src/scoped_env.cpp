/*
 * Gives an environment variable a value, or removes it, for the life of an object, then puts back
 * both the environment's value and the separate setting that processEnvSettings held for the name.
 */
#include <tolvkit/testing/scoped_env.h>

#include <cstdlib>
#include <utility>

#include <tolvkit/config/process_env.h>

namespace tolvkit::testing {

namespace {

void setOrUnset(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

}  // namespace

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied at once, since the setenv below may invalidate the pointer; a variable set to an empty
  // text is kept apart from an unset one.
  if (const char* old = std::getenv(name_.c_str())) previous_ = old;
  const std::map<std::string, std::string> settings = processEnvSettings();
  if (const auto it = settings.find(name_); it != settings.end()) previousSetting_ = it->second;
  clearProcessEnv(name_);
  setOrUnset(name_, value);
}

ScopedEnv::~ScopedEnv() {
  setOrUnset(name_, previous_);
  if (previousSetting_) {
    setProcessEnv(name_, *previousSetting_);
  } else {
    clearProcessEnv(name_);
  }
}

}  // namespace tolvkit::testing
