// Starting a program without copying the caller: the child borrows the caller's memory only
// until it execs (posix_spawn), so a start costs the same however large the caller is, and
// the pages the caller writes afterwards do not fault. A plain function, not a seam.
//
// Thread-safe: the caller's thread waits until the child has exec'd; the other threads run on.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace tolvkit::platform {

// Where one standard stream of the child comes from.
struct SpawnStream {
  enum class Kind { inherit, file, descriptor, null };
  Kind kind = Kind::inherit;
  int fd = -1;            // Kind::descriptor: the caller's descriptor to duplicate
  const char* path = "";  // Kind::file: opened with `flags` and `mode`
  int flags = 0;
  int mode = 0600;
};

// What the child starts with. Everything pointed to stays valid and unchanged during the call.
struct SpawnRequest {
  char* const* argv = nullptr;  // argv[0] is the program's path; PATH is not searched
  char* const* envp = nullptr;
  SpawnStream streams[3];
  // Ascending descriptors above 2 that stay open, their close-on-exec flag cleared; every other
  // descriptor above 2 is closed.
  const int* keep = nullptr;
  size_t keepCount = 0;
  const char* workDir = nullptr;  // nullptr: the caller's
  bool ownGroup = false;          // the child leads a new process group
  bool newSession = false;        // the child leads a new session
};

// Starts the program as a child of the caller with no signal blocked, the caller's handled
// signals at their defaults and its ignored ones still ignored. 0 with `*pid` set, or the errno value of what failed (a
// redirection, the working folder, the exec); then no child is left, and nothing of the program ran.
int spawnProgram(const SpawnRequest& request, pid_t* pid);

// Starts the program as nobody's child here: a short-lived intermediate child, sharing the
// caller's memory, spawns it as spawnProgram does and exits with 0 or the errno value of the
// failed spawn. Returns the intermediate's pid, which the caller reaps, or -1 with errno set.
pid_t spawnDetached(const SpawnRequest& request);

}  // namespace tolvkit::platform
