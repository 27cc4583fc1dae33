// Processes a program started and left running when it ended without stopping them (killed,
// say). A child started with SubProcess::setEndsWithCaller(mark) carries, in its environment and
// so in that of everything it starts, the mark and the identity of the process that started it;
// a later run of the program ends what an earlier one left, and never what a live one runs.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tolvkit::process {

// The environment variable (name, value) that marks a child of the calling process under
// `mark`: "<mark> <pid> <start ticks>". `mark` holds no blank.
std::pair<std::string, std::string> starterMarkOf(const std::string& mark);

struct Leftover {
  int pid = 0;
  std::string command;                       // the kernel's short name, for the log
  int starter = 0;                           // the pid of the process that started it (or its first marked ancestor)
  unsigned long long starterStartTicks = 0;  // and its start time, which tells it from a later one of its pid
  bool starterAlive = false;                 // the starter still runs (the same process, not another of its pid)
  bool detached = false;                     // it leads a session of its own
};

// Every process marked with `mark` now, whoever started it, in pid order; those the caller cannot
// read are left out. Never raises.
std::vector<Leftover> markedProcesses(const std::string& mark);

// Sends SIGKILL to every process marked with `mark` whose starter is gone (no process has its
// pid, or one started at another time does), and returns them. Spared: processes of a starter
// that lives, the caller itself, and processes that lead a session of their own (a program that
// detached itself to outlive its starter on purpose). Reading another user's processes needs the
// privilege to; those it cannot read are not touched. Never raises.
std::vector<Leftover> endLeftovers(const std::string& mark);

}  // namespace tolvkit::process
