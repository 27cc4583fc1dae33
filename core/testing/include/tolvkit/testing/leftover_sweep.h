// What a test program that was killed mid-run left behind, and the sweep that ends it at the next
// test program's start. A test program marks what it makes by its own identity (pid and start
// time): its temporary folders by their names (TempDir), the processes its helpers start by
// markAsTestOwn. The sweep touches only what such a mark ties to a test program that is gone;
// what a live one (side by side under ctest -j, or in another checkout) made, and anything
// unmarked, is left alone.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <tolvkit/process/sub_process.h>

namespace tolvkit::testing {

// The mark (tolvkit/process/leftovers.h) of the processes test helpers start.
inline constexpr const char* kTestLeftoverMark = "korvi-test";

// The calling test program's identity as its temporary folders carry it: "<pid>.<start ticks>",
// both in base 36 to keep paths short (socket paths below them are bounded).
std::string testStarterTag();

// The child carries the calling test program's mark, and so does everything it starts, without
// any change to its lifetime: a later test program ends it should this one be killed first.
void markAsTestOwn(tolvkit::process::SubProcess& child);

// The starter of a temporary folder's name ("korvi-test-<tag>-XXXXXX"), or nothing for a name
// without one.
struct FolderStarter {
  int pid = 0;
  unsigned long long startTicks = 0;
};
std::optional<FolderStarter> folderStarterOf(const std::string& name);

struct SweptLeftovers {
  std::vector<int> processes;            // ended with SIGKILL
  std::vector<std::string> mounts;       // unmounted (lazily where busy)
  std::vector<std::string> loopDevices;  // detached, as "/dev/loopN"
  std::vector<std::string> folders;      // removed
};

// Ends what test programs that are gone left: the processes they marked, then, below `tmp`, the
// mounts inside their temporary folders, the loop devices whose backing file lies in one, and the
// folders themselves. Only folders the caller owns are looked at. Cheap when there is nothing to
// do (reads /proc and /sys); needs root for mounts and loop devices, and skips them without.
// Never raises.
SweptLeftovers sweepTestLeftovers(const std::string& tmp);

// The line that names the calling program as the starter of what it marks (markAsTestOwn): a long-lived program that
// works in a folder of its own keeps it there, so that its next run can end what a killed one left (endEarlierRun).
std::string testStarterRecord();

struct EndedRun {
  SweptLeftovers ended;
  std::vector<std::string> remaining;  // what could not be ended, each with the command that ends it
};

// Ends what the earlier run that `record` (its testStarterRecord) names left, once that run is gone: every process it
// marked, also those leading a session of their own (a bus, a display), and what those started under marks of their
// own, also once their starter is gone too where they run a program from below `folders` (a daemon's device host),
// waiting a moment for each to go; then the
// mounts below `folders` and the loop devices whose backing file lies below them; then what killed test programs left
// (sweepTestLeftovers). For a caller that holds `folders` alone (a lock the earlier run held): whatever is mounted
// there is taken for the earlier run's. Mounts and loop devices need root. Never raises.
// `accounts`: the accounts the earlier run handed a session to (the console user), whose processes under its marks are
// ended too, also those the run's own processes started as them (a bus's children), which root never noted: the
// record, kept where only the caller writes, names the run, not the processes' environment alone.
EndedRun endEarlierRun(const std::string& record, const std::vector<std::string>& folders,
                       const std::vector<unsigned>& accounts = {});

// The mount points at or below `folders` (as /proc/self/mountinfo shows them), deepest first.
std::vector<std::string> mountsBelow(const std::vector<std::string>& folders);

// The folder temporary folders go below: TMPDIR, or /tmp.
std::string testTempBase();

}  // namespace tolvkit::testing
