// Running a piece of a test as a real unprivileged user, for the cases where a hostile local
// user acts on what a privileged process shares.
#pragma once

#include <functional>

namespace tolvkit::testing {

// The unprivileged user's id, also its group id (nobody).
inline constexpr unsigned kNobodyId = 65534;

// Runs `body` in a forked child that first drops every user and group id (and the
// supplementary groups) to kNobodyId, for good. Returns what `body` returned (0-255), or -1 when
// the child could not be started, could not drop its ids or did not exit normally. Needs root;
// `body` must not throw.
int runAsNobody(const std::function<int()>& body);

}  // namespace tolvkit::testing
