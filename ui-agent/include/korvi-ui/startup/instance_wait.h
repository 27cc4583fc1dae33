// How a second launch waits for the running app before handing it its request: the running app
// may be on its way out, so the launch looks again for a while before it gives way.
//
// Pauses go through tolvkit's time seam (tolvkit/time/time.h). Reentrant; no state of its own.
#pragma once

#include <chrono>
#include <functional>

namespace korvi::ui {

// The time a second launch looks for the running app, and its pause between looks: short enough
// to notice an app that quits, long enough that the looking costs no processor time to speak of.
inline constexpr std::chrono::milliseconds kInstanceWaitBudget{500};
inline constexpr std::chrono::milliseconds kInstanceWaitPause{10};

// Calls `isRunning` until it answers false (returns false: this launch is the running app now) or
// until `budget` has passed since the first call (returns true), pausing `pause` between calls.
bool otherInstanceKeepsRunning(const std::function<bool()>& isRunning,
                               std::chrono::milliseconds budget = kInstanceWaitBudget,
                               std::chrono::milliseconds pause = kInstanceWaitPause);

}  // namespace korvi::ui
