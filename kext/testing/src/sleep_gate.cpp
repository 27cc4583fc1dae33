#include <korvi-kext/platform/io_time.h>
#include <korvi-kext/testing/sleep_gate.h>

#include <tolvkit/testing/eventually.h>

namespace korvi::kext::testing {

namespace {
std::atomic<SleepGate*> currentGate{nullptr};
}

SleepGate::SleepGate() {
  currentGate = this;
  setIOSleepHookForTesting(&SleepGate::onSleep);
}

SleepGate::~SleepGate() {
  release();
  setIOSleepHookForTesting(nullptr);
  currentGate = nullptr;
}

void SleepGate::onSleep(uint32_t) {
  if (SleepGate* gate = currentGate.load()) gate->arrive();
}

void SleepGate::arrive() {
  std::unique_lock lock(mutex_);
  const auto self = std::this_thread::get_id();
  sleepers_.insert(self);
  if (!holding_ || held_ != self) return;
  inside_ = true;
  changed_.notify_all();
  changed_.wait(lock, [&] { return !holding_; });
  inside_ = false;
}

void SleepGate::hold(std::thread::id thread) {
  std::lock_guard lock(mutex_);
  held_ = thread;
  holding_ = true;
}

bool SleepGate::waitUntilHeld() {
  return tolvkit::testing::eventually([&] {
    std::lock_guard lock(mutex_);
    return inside_;
  });
}

void SleepGate::release() {
  std::lock_guard lock(mutex_);
  holding_ = false;
  changed_.notify_all();
}

bool SleepGate::hasSlept(std::thread::id thread) {
  std::lock_guard lock(mutex_);
  return sleepers_.count(thread) != 0;
}

}  // namespace korvi::kext::testing
