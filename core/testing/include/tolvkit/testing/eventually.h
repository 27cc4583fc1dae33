// Waiting in a test for what another thread or process does. The limit is only a safety net: it costs nothing
// when things go well, and a sanitizer run on two busy cores may take many times longer than an idle machine, so
// it is generous. Real time, whatever clock the test installed.
#pragma once

#include <chrono>
#include <thread>

namespace tolvkit::testing {

// Polls `condition` until it holds (true) or `limit` has passed (false).
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::minutes(1)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace tolvkit::testing
