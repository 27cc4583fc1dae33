// Running a piece of a test as a real unprivileged user, for the cases where a hostile local
// user acts on what a privileged process shares.
#pragma once

#include <functional>
#include <thread>

namespace tolvkit::testing {

// The unprivileged user's id, also its group id (nobody).
inline constexpr unsigned kNobodyId = 65534;

// Runs `body` in a forked child that first drops every user and group id (and the
// supplementary groups) to kNobodyId, for good. Returns what `body` returned (0-255), or -1 when
// the child could not be started, could not drop its ids or did not exit normally. Needs root;
// `body` must not throw.
int runAsNobody(const std::function<int()>& body);

// A user racing for a name: runs `step` over and over as kNobodyId (runAsNobody) from construction
// until stop() or destruction. Steps that fail are the race's ordinary course, not errors.
class NobodyLoop {
 public:
  explicit NobodyLoop(std::function<void()> step);
  ~NobodyLoop();  // stop()
  NobodyLoop(const NobodyLoop&) = delete;
  NobodyLoop& operator=(const NobodyLoop&) = delete;

  // Ends the loop after its current step and waits for it: 0 when it ran as nobody, else as runAsNobody.
  int stop();

 private:
  int stopWriter_ = -1;
  int status_ = -1;
  std::thread thread_;
};

}  // namespace tolvkit::testing
