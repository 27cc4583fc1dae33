// Running a piece of a test as a real unprivileged user, for the cases where a hostile local
// user acts on what a privileged process shares.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tolvkit::testing {

// The unprivileged user's id, also its group id (nobody).
inline constexpr unsigned kNobodyId = 65534;

// Runs `body` in a forked child that first drops every user and group id (and the
// supplementary groups) to kNobodyId, for good. Returns what `body` returned (0-255), or -1 when
// the child could not be started, could not drop its ids or did not exit normally. Needs root;
// `body` must not throw.
int runAsNobody(const std::function<int()>& body);

// Starts program `argv` (a full path) with exactly the environment `env` ("NAME=value" each) as a
// process of the unprivileged user: every id kNobodyId, or, with `rootEffective`, the real ids
// kNobodyId and the effective and saved user ids root, as when that user runs a set-user-id root
// program. Returns its pid (the caller's child, for the caller to reap) or -1. Needs root.
int startAsNobody(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool rootEffective);

}  // namespace tolvkit::testing
