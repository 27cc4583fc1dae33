// Sets or unsets one environment variable for a test and puts back the value
// it had (or its absence) when the scope ends.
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
};

}  // namespace tolvkit::testing
