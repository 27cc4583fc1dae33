// Waiting for a disk's file system to end after its unmount. On a machine whose mounts do not propagate, a copy of
// the mount table that another process made while the file system was mounted (a test's own mount namespace) keeps
// the file system alive after umount(8) returns; it writes its last commit to the disk, and stays mounted for a new
// mount to meet, until that copy ends. A test that reads the disk or mounts it again after an unmount waits first,
// as a Mac's unmount returns only once the file system is gone.
#pragma once

#include <chrono>
#include <string>

namespace korvi::kext::testing {

// Waits until nothing holds block device `device` exclusively (a mounted file system does), at most `limit`.
// True once the device is free; false when it stayed held, or cannot be opened at all.
bool waitUntilReleased(const std::string& device, std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace korvi::kext::testing
