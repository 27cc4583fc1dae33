// Test helper: a command that runs in a copy of the machine's mount table of its own, holding one file system alive
// past its unmount outside (a writer that outlives a disk's unmount, as on a Mac a writer may).
//
// Where the machine's mounts are private, as on a machine without systemd, any copy of the table keeps every file
// system in it alive past its unmount outside, with the loop device or FUSE host beneath, until the copy ends: a long
// copy taken while other tests' disks are mounted keeps their images attached after their release. The copy made
// here lets go at once (lazily, in the copy only) of every mount on a loop device or a FUSE host other than `held`
// and those below it, as the caller's table (mount_table.h) shows them when the argument vector is made.
#pragma once

#include <string>
#include <vector>

namespace tolvkit::testing {

// The argument vector that runs `command` (a program's path, then its arguments) so. Needs root.
std::vector<std::string> inMountCopyHolding(const std::string& held, const std::vector<std::string>& command);

}  // namespace tolvkit::testing
