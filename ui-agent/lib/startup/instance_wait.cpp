/*
 * Polls the caller's check until it turns false or the time budget runs out on a steady clock.
 */
#include <korvi-ui/startup/instance_wait.h>

#include <cstdint>

#include <tolvkit/time/time.h>

namespace korvi::ui {

namespace {

int64_t steadyMillis() {
  const timespec now = tolvkit::getSteadyTimestamp();
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

bool otherInstanceKeepsRunning(const std::function<bool()>& isRunning, std::chrono::milliseconds budget,
                               std::chrono::milliseconds pause) {
  const int64_t start = steadyMillis();
  while (isRunning()) {
    // Tested after a look, so a zero budget still gets one; the last pause and look may overrun
    // the budget.
    if (steadyMillis() - start >= budget.count()) return true;
    tolvkit::msleep(static_cast<int>(pause.count()));
  }
  return false;
}

}  // namespace korvi::ui
