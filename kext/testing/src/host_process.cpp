#include <korvi-kext/testing/host_connection.h>
#include <korvi-kext/testing/host_process.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tolvkit/os/json_file.h>
#include <tolvkit/process/run_record.h>
#include <tolvkit/testing/eventually.h>
#include <tolvkit/testing/leftover_sweep.h>
#include <tolvkit/testing/machine_needs.h>

#include <stdexcept>

namespace korvi::kext::testing {

std::string hostCannotRunReason() {
  using tolvkit::testing::Need;
  return tolvkit::testing::unmetNeeds({Need::kRoot, Need::kFuse, Need::kLoopDevices});
}

HostProcess::HostProcess(const std::string& program, const std::string& folder, bool mirror,
                         const std::string& runRecord)
    : folder_(folder),
      socketPath_(folder + "/host.sock"),
      deviceListPath_(folder + "/devices.json"),
      process_(tolvkit::Path(program),
               {"--socket", socketPath_, "--mount-folder", folder + "/disks", "--device-list", deviceListPath_}) {
  if (mirror) {
    ::mkdir((folder + "/mirror").c_str(), 0700);
    process_.addArg({"--mirror-folder", folder + "/mirror"});
  }
  if (!runRecord.empty()) process_.setEnv(tolvkit::process::kRunRecordVariable, runRecord);
  process_.setStdError(tolvkit::Path(folder + "/host.log"), 0600);
  tolvkit::testing::markAsTestOwn(process_);  // a killed test's host is ended by the next one
  pid_ = process_.forkBackground();
  const bool answering = tolvkit::testing::eventually([&] {
    if (process_.waitNoHang() != 0) return true;  // ended: no point waiting
    auto connection = HostConnection::connect(socketPath_);
    return connection != nullptr && connection->call(9, {}, {}, 96, 0).has_value();
  });
  if (!answering || process_.getChildPid() <= 0) {
    stopped_ = true;
    throw std::runtime_error("the device host did not start; see " + folder + "/host.log");
  }
}

HostProcess::~HostProcess() {
  if (!stopped_) stop();
}

Json::Value HostProcess::listedDisk(uint32_t deviceId) const {
  const Json::Value list = tolvkit::os::jsonLoad(tolvkit::Path(deviceListPath_));
  for (const auto& disk : list["disks"]) {
    if (disk["id"].asUInt() == deviceId) return disk;
  }
  return Json::Value();
}

int HostProcess::stop() {
  stopped_ = true;
  if (process_.getChildPid() <= 0) return -1;
  ::kill(pid_, SIGTERM);
  return process_.wait();
}

}  // namespace korvi::kext::testing
