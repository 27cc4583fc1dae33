// Processes a program started and left running when it ended without stopping them (killed,
// say). A child started with SubProcess::setEndsWithCaller(mark) carries, in its environment and
// so in that of everything it starts, the mark and the identity of the process that started it;
// a later run of the program ends what an earlier one left, and never what a live one runs.
//
// The environment is the process's own to write, so a mark alone never ends anything but the
// caller's own account's processes in the caller's own PID namespace (where the pids a mark names
// mean what they mean to the caller).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tolvkit::process {

// The environment variable (name, value) that marks a child of the calling process under
// `mark`: "<mark> <pid> <start ticks> <session id>", and " <scope>" for a scoped mark (setMarkScope).
// `mark` holds no blank.
std::pair<std::string, std::string> starterMarkOf(const std::string& mark);

// Scopes the calling program's `mark` to `scope` (for a daemon, the working space it serves): every child marked
// with `mark` from now on carries the scope (as a digest of it), and endLeftovers(mark) ends only leftovers whose mark
// carries the same one, or none (marks of earlier builds); what programs of another scope left under the same mark is
// theirs to end. An empty `scope` unscopes the mark. Thread-safe; call before starting children under `mark`.
void setMarkScope(const std::string& mark, const std::string& scope);

struct Leftover {
  int pid = 0;
  unsigned long long startTicks = 0;         // with the pid, names the process across pid reuse
  std::string command;                       // the kernel's short name, for the log
  int starter = 0;                           // the pid of the process that started it (or its first marked ancestor)
  unsigned long long starterStartTicks = 0;  // and its start time, which tells it from a later one of its pid
  bool starterAlive = false;                 // the starter still runs (the same process, not another of its pid)
  // It runs in a session other than its starter's, one that it or a process between them made to
  // outlive the starter on purpose (for a mark that names no session: it leads a session itself).
  bool detached = false;
  // It runs as another account than the caller's (by its real, effective or saved user id) and is
  // not one that root noted starting as that account (noteStartedAsAnotherAccount).
  bool foreign = false;
  // The account it runs as, where its real, effective and saved user ids agree (not a set-user-id program's).
  std::optional<unsigned> account;
  // Its mark carries another scope than the caller's for that mark (setMarkScope), or one where the caller has none.
  bool otherScope = false;
};

// Every process of the caller's PID namespace marked with `mark` now, whoever started it, in pid
// order; those the caller cannot read are left out. Never raises.
std::vector<Leftover> markedProcesses(const std::string& mark);

// markedProcesses of every mark at once: what any marked starter started.
std::vector<Leftover> allMarkedProcesses();

// Sends SIGKILL to every process marked with `mark` whose starter is gone (no process has its
// pid, or one started at another time does), and returns them. Spared: processes of a starter
// that lives, the caller itself, detached ones, foreign ones and those of another scope. The signal goes to the very
// process that was looked at, never to a later owner of its pid. Reading another user's processes
// needs the privilege to; those it cannot read are not touched. Never raises.
std::vector<Leftover> endLeftovers(const std::string& mark);

// For root that started `pid` (a marked child) as another account (SubProcess::setUser): notes,
// where only root may write, that it did, so that a later sweep may end that process under its
// mark. Call right after the start. False when the caller is not root or no note could be made;
// a sweep spares the process then. Never raises.
bool noteStartedAsAnotherAccount(int pid);

}  // namespace tolvkit::process
