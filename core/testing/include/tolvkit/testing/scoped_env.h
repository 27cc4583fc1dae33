// Sets or unsets one environment variable for a test and puts back the value
// it had (or its absence) when the scope ends. What the process set for itself
// under that name (tolvkit/config/process_env.h) is set aside for the scope, so
// the test's value is the one every reader sees, and put back after.
// Calls setenv: only while no other thread of the test runs.
#pragma once

#include <optional>
#include <string>

namespace tolvkit::testing {

class ScopedEnv {
 public:
  // Sets `name` to `value`; std::nullopt unsets it.
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
  std::optional<std::string> previousSetting_;
};

}  // namespace tolvkit::testing
