// The device host program (korvi-kexthost) run for a test in a folder of the test's: its socket "host.sock", its
// FUSE folder "disks", its device list "devices.json" and, with mirroring, its mirror files in "mirror". Started
// and answering when made; stopped (SIGTERM, every disk removed) and waited for when destroyed.
#pragma once

#include <json/value.h>
#include <tolvkit/process/sub_process.h>

#include <string>

namespace korvi::kext::testing {

// "" when the host can run here (root, FUSE, loop devices), else the skip text of the first need the machine
// lacks (tolvkit/testing/machine_needs.h). Tests that start it skip with this text; a host that then does not
// start is a failure.
std::string hostCannotRunReason();

class HostProcess {
 public:
  // Throws std::runtime_error when the program does not start or its socket never answers. With a `runRecord`, the
  // host is told of that run record (tolvkit/process/run_record.h) through its environment.
  HostProcess(const std::string& program, const std::string& folder, bool mirror = false,
              const std::string& runRecord = "");
  ~HostProcess();
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  const std::string& socketPath() const { return socketPath_; }
  const std::string& deviceListPath() const { return deviceListPath_; }
  // The file that mirrors the writes of disk `deviceId`.
  std::string mirrorPath(uint32_t deviceId) const {
    return folder_ + "/mirror/disk" + std::to_string(deviceId) + ".img";
  }
  // Disk `deviceId`'s entry of the device list (its "loop_device" among others), or null when it is not listed.
  Json::Value listedDisk(uint32_t deviceId) const;
  int pid() const { return pid_; }
  // SIGTERM and the wait; the raw wait status. Once only.
  int stop();

 private:
  std::string folder_;
  std::string socketPath_;
  std::string deviceListPath_;
  tolvkit::process::SubProcess process_;
  int pid_ = 0;
  bool stopped_ = false;
};

}  // namespace korvi::kext::testing
