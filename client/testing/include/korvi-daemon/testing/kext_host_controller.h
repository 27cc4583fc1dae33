// Test helper: the daemon's process-wide IOController connected, for the life of the object, to the extension's
// real registry and user client served in the test's own process (KextUserClientHost) in a temporary folder.
// Disks published through the controller are reached by the test through registry(): its block layer
// (korvi-kext/testing/block_layer.h) queues requests on them as the system's storage stack would.
//
// The controller admits only a host running as root, as the kernel is: tests skip first with
// TOLVKIT_SKIP_UNLESS(Need::kRoot), and a controller that then does not start is a failure. Tests that include it
// link korvi-kext-testing and define KORVI_GPT_HEADER. One per test; not thread-safe.
#pragma once

#include <filesystem>
#include <string>

#include <tolvkit/testing/scoped_env.h>
#include <tolvkit/testing/temp_dir.h>

#include <korvi-daemon/kext/io_connect.h>
#include <korvi-daemon/kext/io_controller.h>
#include <korvi-daemon/service/paths_impl.h>
#include <korvi-daemon/testing/kext_user_client_host.h>
#include <korvi-daemon/utility/paths.h>

namespace korvi::testing {

class KextHostController {
 public:
  KextHostController() {
    std::filesystem::create_directories(dir_.file("ws/log"));
    std::filesystem::create_directories(dir_.file("resources"));
    std::filesystem::copy_file(KORVI_GPT_HEADER, dir_.file("resources/gpt_header"));
    Paths::getInstance().initialize(new PathsImpl);
    IOController::getInstance().setLoadedKext(IOConnect::kBundleV2);
    initialized_ = IOController::getInstance().init(dir_.file("ws"), false) == 0;
  }
  ~KextHostController() {
    IOController::getInstance().close();
    IOController::getInstance().setLoadedKext("");
    Paths::getInstance().initialize(nullptr);
  }
  KextHostController(const KextHostController&) = delete;
  KextHostController& operator=(const KextHostController&) = delete;

  // Whether the controller opened its connection to the host.
  bool initialized() const { return initialized_; }
  // Publishes a disk of `size` bytes with its caches in a new folder `name` of the temporary folder: its id, or -1.
  int addDevice(const std::string& name, uint64_t size) {
    return IOController::getInstance().addDevice(name, size, dir_.file(name), false, {}, false);
  }
  kext::com_tolvern_korvibackup_main_v2* registry() const { return host_.registry(); }
  KextUserClientHost& host() { return host_; }
  std::string file(const std::string& name) const { return dir_.file(name); }

 private:
  tolvkit::testing::TempDir dir_;
  tolvkit::testing::ScopedEnv socket_{"KORVI_KEXT_SOCKET", dir_.file("kexthost.socket")};
  tolvkit::testing::ScopedEnv folder_{PathsImpl::kDaemonFolderEnv, dir_.file("resources")};
  KextUserClientHost host_{dir_.file("kexthost.socket")};
  bool initialized_ = false;
};

}  // namespace korvi::testing
