#include <korvi-kext/platform/io_time.h>

#include <atomic>
#include <cerrno>
#include <ctime>

namespace {

std::atomic<uint64_t (*)()> nanotimeSource{nullptr};
std::atomic<void (*)(uint32_t)> sleepHook{nullptr};

uint64_t monotonicNanoseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
}

}  // namespace

void IOSleep(uint32_t milliseconds) {
  if (auto hook = sleepHook.load()) hook(milliseconds);
  timespec left{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {}
}

uint64_t systemNanotime() {
  auto source = nanotimeSource.load();
  return source != nullptr ? source() : monotonicNanoseconds();
}

void clock_get_system_nanotime(uint64_t* seconds, uint32_t* nanoseconds) {
  const uint64_t now = systemNanotime();
  *seconds = now / 1000000000ull;
  *nanoseconds = static_cast<uint32_t>(now % 1000000000ull);
}

void setIOSleepHookForTesting(void (*hook)(uint32_t)) { sleepHook = hook; }

void setSystemNanotimeForTesting(uint64_t (*source)()) { nanotimeSource = source; }
