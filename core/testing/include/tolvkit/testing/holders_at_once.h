// Processes started at once that each try a lock and, once they hold it, note so for a moment: the check that a lock
// lets one holder in at a time. Forks: call from a test's own thread, with no other threads that the children need.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tolvkit::testing {

// Forks `count` children that all start together once every one is made. Each runs `take`, which tries the lock and,
// while it holds it, calls the `hold` it is handed: that notes "in <pid>", waits 50 ms and notes "out <pid>" in
// `journal`, true when both notes were written. A child exits with what `take` returns (1 when it raises). The
// children's wait statuses, in the order they were made.
std::vector<int> holdAtOnce(int count, const std::string& journal,
                            const std::function<int(const std::function<bool()>& hold)>& take);

// Counts the holds `journal` notes into `held`; empty when each ended before the next began, else what was wrong.
std::string heldOneAtATime(const std::string& journal, int& held);

}  // namespace tolvkit::testing
