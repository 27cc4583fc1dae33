// Waiting in a test for what another thread or process does. The limit is only a safety net: it costs nothing
// when things go well, and a sanitizer run on two busy cores may take many times longer than an idle machine, so
// it is generous. Real time, whatever clock the test installed.
#pragma once

#include <algorithm>
#include <chrono>
#include <thread>

namespace tolvkit::testing {

// Polls `condition` until it holds (true) or `limit` has passed (false). The pause between polls grows from 1 ms
// to 50 ms: a condition that holds soon is seen soon, and one that takes seconds (often a request to the cloud
// stand-in or a read of a whole log) does not cost the machine that other tests share a poll every few ms.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::minutes(1)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::chrono::milliseconds pause(1);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace tolvkit::testing
