// What a test program that was killed mid-run left behind, and the sweep that ends it at the next
// test program's start. A test program marks what it makes by its own identity (pid and start
// time): its temporary folders by their names (TempDir), the processes its helpers start by
// markAsTestOwn. The sweep touches only what such a mark ties to a test program that is gone;
// what a live one (side by side under ctest -j, or in another checkout) made, and anything
// unmarked, is left alone.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <tolvkit/process/run_record.h>
#include <tolvkit/process/sub_process.h>
#include <tolvkit/testing/mount_table.h>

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

// What a program that works in a folder of its own (the desktop) left when its run was killed, found by the run's
// record (tolvkit/process/run_record.h) alone: each thing by one named rule, by the identity the record holds.
enum class LeftoverRule {
  kRecordedProcess,  // a process the record names, still the one of that pid and start time
  kStartedByTheRun,  // a process under the marks of the run or of one of its processes, the caller's account's
  kConsoleSession,   // such a process of an account the run handed a session to (the console user's)
  kRecordedMount,    // a mount at a recorded mount point, over the folder's own file system
  kRecordedLoop,     // a loop device still the recorded attachment (its file's device and inode, its sequence number)
  kRecordedFolder,   // a recorded folder still a directory of its maker's or of an account handed a session
};
const char* nameOf(LeftoverRule rule);

struct FoundLeftover {
  LeftoverRule rule = LeftoverRule::kRecordedProcess;
  std::string what;  // one line: the thing and its identity, "process 123 started at 456 (sleep)", "mount /x", ...
  int pid = 0;       // a process: its pid and start time
  unsigned long long startTicks = 0;
  std::string path;  // a mount's point, a folder's path
  unsigned owner = 0;
  tolvkit::process::RecordedLoop loop;
};

// What of `run` still exists, each thing once, by the first rule that names it: processes, mounts, loop devices,
// folders. Of a run of another boot, or of one its record does not name (tolvkit/process/run_record.h), only its
// folders: nothing else outlives a boot. Reads /proc and /sys; whether the run still runs is not asked. Raises
// std::runtime_error when what it reads cannot be read (the caller's mount table): nothing found is never said for a
// look that failed.
std::vector<FoundLeftover> leftoversOf(const tolvkit::process::RecordedRun& run);

// Whether the run's own program still runs (never one of another boot).
bool runLives(const tolvkit::process::RecordedRun& run);

struct EndedRun {
  SweptLeftovers ended;
  // What could not be ended, each with its holder where one is known and the command that ends it.
  std::vector<std::string> remaining;
  // Mounts ended here that a mount namespace elsewhere keeps alive, each with the process that holds it there (any
  // service with private mounts made while the run was up does).
  std::vector<std::string> heldElsewhere;
  // The part of the record that was not ended: for the next run's record, so that it tries again.
  tolvkit::process::RecordedRun left;
  // For a run of another boot (or one the record does not name): one line saying that only its folders were ended.
  std::string otherBoot;
};

// Ends what `run` left, once its program is gone (a live run's things are never touched): its processes (SIGKILL,
// then each awaited by its pid and start time, a bound for all), then its mounts (lazily where busy), then its loop
// devices (what is mounted from them first), each awaited within a bound, then its folders (another account's removed
// as that account). A wait that reaches its bound says so in `remaining`; a look or an end that fails midway says so
// there too and carries the whole record into `left`. Mounts and loop devices need root. Never raises.
struct SweepBounds {
  // For killed processes to go: a FUSE host lets its mount go only then.
  std::chrono::milliseconds processEnd = std::chrono::seconds(10);
  // For the kernel to free a loop device whose last user is letting go.
  std::chrono::milliseconds loopDetach = std::chrono::seconds(20);
};
EndedRun endRecordedRun(const tolvkit::process::RecordedRun& run, const SweepBounds& bounds = {});

// A seam for tests: called with each process the sweep signalled, before it waits for their end.
void setAfterKillForTesting(std::function<void(const std::vector<FoundLeftover>&)> hook);

// The run record (tolvkit/process/run_record.h) the calling program keeps: the temporary folders it makes (TempDir)
// are added to it before they are made, and the processes its helpers start right after (recordStartedInRun). Null
// stops that. The record must outlive its use; set it on the main thread before anything is started.
void keepRunRecord(tolvkit::process::RunRecord* record);
// The record kept so, or null.
tolvkit::process::RunRecord* keptRunRecord();
// Adds the process just started to the kept record, if any; a process that cannot be recorded is ended (SIGKILL)
// and the failure raised, so that nothing of the run goes unrecorded.
void recordStartedInRun(int pid);

// The folder temporary folders go below: TMPDIR, or /tmp.
std::string testTempBase();

}  // namespace tolvkit::testing
