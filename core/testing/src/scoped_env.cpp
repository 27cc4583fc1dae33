#include <tolvkit/testing/scoped_env.h>

#include <cstdlib>
#include <utility>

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
  if (const char* old = std::getenv(name_.c_str())) previous_ = old;
  setOrUnset(name_, value);
}

ScopedEnv::~ScopedEnv() { setOrUnset(name_, previous_); }

}  // namespace tolvkit::testing
