// Test helper: a power management that records the busy states and the power assertions asked of
// it, and refuses assertions (or throws from the request) when told to; installed for the life of the object
// (Platform::setPowerForTesting). Thread-safe; one per test.
#pragma once

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include <korvi-daemon/platform/power.h>

namespace korvi::testing {

class RecordingPower : public Platform::Power {
 public:
  struct Assertion {
    std::string type;
    uint32_t level = 0;
    std::string name;
    uint32_t id = 0;  // 0 when refused
  };

  RecordingPower() { previous_ = Platform::setPowerForTesting(this); }
  ~RecordingPower() override { Platform::setPowerForTesting(previous_); }
  RecordingPower(const RecordingPower&) = delete;
  RecordingPower& operator=(const RecordingPower&) = delete;

  bool proceedBackup() const override { return true; }
  int setPowerState(bool /*busy*/) const override { return 0; }
  int createAssertion(const std::string& type, uint32_t level, const std::string& name, uint32_t& id) const override {
    std::lock_guard<std::mutex> lock(mutex_);
    Assertion made{type, level, name, refuse_ ? 0 : nextId_++};
    created_.push_back(made);
    if (throw_) throw std::system_error(ENOMEM, std::generic_category(), "power assertion");
    if (refuse_) return kRefused;
    id = made.id;
    return 0;
  }
  int releaseAssertion(uint32_t id) const override {
    std::lock_guard<std::mutex> lock(mutex_);
    released_.push_back(id);
    return failRelease_ ? kRefused : 0;
  }

  // The system's answer to a refused request (kIOReturnNotPermitted).
  static constexpr int kRefused = static_cast<int>(0xe00002e2);

  void refuseAssertions(bool refuse) {
    std::lock_guard<std::mutex> lock(mutex_);
    refuse_ = refuse;
  }
  // The request throws std::system_error (ENOMEM), as a failed allocation in the system call would.
  void throwOnAssertion(bool fail) {
    std::lock_guard<std::mutex> lock(mutex_);
    throw_ = fail;
  }
  void failReleases(bool fail) {
    std::lock_guard<std::mutex> lock(mutex_);
    failRelease_ = fail;
  }
  std::vector<Assertion> created() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return created_;
  }
  std::vector<uint32_t> released() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return released_;
  }

 private:
  const Platform::Power* previous_ = nullptr;
  mutable std::mutex mutex_;
  bool refuse_ = false;
  bool failRelease_ = false;
  bool throw_ = false;
  mutable uint32_t nextId_ = 41;
  mutable std::vector<Assertion> created_;
  mutable std::vector<uint32_t> released_;
};

}  // namespace korvi::testing
