// The kernel's identity of the running boot: a new one at every boot, so that what a record names by numbers the
// kernel hands out afresh at each boot (pids, start ticks, loop devices and their sequence numbers, mounts) is
// told to be of this boot or of an earlier one. Plain function, any thread.
#pragma once

#include <string>

namespace tolvkit::platform {

// The running boot's id (a UUID in text), read once a process; empty where the kernel does not tell it.
std::string bootId();

}  // namespace tolvkit::platform
