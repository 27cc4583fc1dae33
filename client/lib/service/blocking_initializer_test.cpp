#include "blocking_initializer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/machine_needs.h>
#include <tolvkit/testing/macos_standin.h>
#include <tolvkit/testing/scoped_env.h>

#include <korvi-daemon/helper/notification_helper.h>
#include <korvi-daemon/kext/io_controller.h>
#include <korvi-daemon/protocol/connection_manager.h>
#include <korvi-daemon/service/paths_impl.h>
#include <korvi-daemon/threads/thread_manager.h>

#include <korvi-daemon/testing/daemon_state.h>
#include <korvi-daemon/testing/fixed_device_info.h>
#include <korvi-daemon/testing/log_capture.h>
#include <korvi-kext/testing/host_process.h>
#include <korvi-kext/testing/standin_extension.h>

namespace {

using tolvkit::testing::readFile;
using tolvkit::testing::writeFile;

constexpr char kV1[] = "com.tolvern.korvibackupkext";
constexpr char kV2[] = "com.tolvern.korvibackupkext-v2";

// The stand-in world's kextstat and kextload. The shipped bundle holds the built device host where it can run, so
// that the world's kextload starts it and the sweep reaches it; elsewhere the world's scripted answer loads it.
class KextWorld {
 public:
  // The world's own extension is the second generation only: a first generation that kextload loads and kextstat
  // lists from then on is the world's scripted answer.
  void scriptLoad(const std::string& bundleId) {
    const std::string header =
        "Index Refs Address            Size       Wired      Name (Version) UUID <Linked Against>\n";
    mac_.addFault("kextstat", {}, 0, header, "", 0, 1);
    mac_.addFault("kextload", {}, 0, "", "", 0, 1);
    mac_.addFault("kextstat", {}, 0,
                  header + "  179    0 0xffffff7f83c4d000 0x7000     0x7000     " + bundleId + " (1.5) <8 6 5 3 1>\n");
  }
  // The bundle of every kextload run, in order.
  std::vector<std::string> loaded() const {
    std::vector<std::string> bundles;
    for (const auto& call : mac_.calls()) {
      if (call.argv[0] == "kextload") bundles.push_back(call.argv.size() > 1 ? call.argv[1] : "");
    }
    return bundles;
  }

 private:
  tolvkit::testing::MacosStandin mac_;
};

// The shipped second-generation bundle lives in a folder of the test's own.
class ShippedBundlePaths : public PathsImpl {
 public:
  explicit ShippedBundlePaths(std::string bundle) : bundle_(std::move(bundle)) {}
  std::string getExtendedPath(const std::string& key) override {
    return key == kKextV2FolderPath ? bundle_ : PathsImpl::getExtendedPath(key);
  }

 private:
  std::string bundle_;
};

class BlockingInitializerTest : public korvi::testing::DaemonStateTest {
 protected:
  void SetUp() override {
    DaemonStateTest::SetUp();
    std::filesystem::create_directories(ws_);
    std::filesystem::create_directories(shipped_);
    writeFile(shipped_ + "/Info.plist", "shipped v2");
    if (korvi::kext::testing::hostCannotRunReason().empty()) {
      extension_ =
          std::make_unique<korvi::kext::testing::StandinExtension>(shipped_, KORVI_KEXTHOST_PROGRAM, dir_.path());
    } else {
      kext_.scriptLoad(kV2);
    }
    Paths::getInstance().initialize(new ShippedBundlePaths(shipped_));
    NotificationHelper::getInstance().init(nullptr);
    IOController::getInstance().setPrepareComplete(false);
    IOController::getInstance().setLoadedKext("");
  }
  void TearDown() override {
    clock_.setSleepHook({});
    SystemDB::removeConnection();
    NotificationHelper::getInstance().init(nullptr);
    IOController::getInstance().setPrepareComplete(false);
    IOController::getInstance().setLoadedKext("");
    Paths::getInstance().initialize(new PathsImpl);
    DaemonStateTest::TearDown();
  }

  BlockingInitializer::Steps countingSteps() {
    return {[this] { ++updates_; }, [this] { ++starts_; }};
  }
  static void storeConnection() {
    ConnectionInfo connection;
    connection.token = "agent-token";
    ASSERT_EQ(SystemDB::addConnection(connection, {}), 0);
  }
  std::vector<int> pendingTypes() {
    std::vector<int> types;
    for (const Notification& n : NotificationHelper::getInstance().pendingForTesting()) types.push_back(n.type);
    return types;
  }

  const std::string ws_ = dir_.file("ws");
  const std::string shipped_ = dir_.file("app/KorviBackupKextV2.kext");
  KextWorld kext_;
  std::unique_ptr<korvi::kext::testing::StandinExtension> extension_;
  korvi::testing::LogCapture kextLog_{Logger::DEFAULT_NAME, {"running_task_backup"}};
  korvi::testing::FixedDeviceInfo device_{"12.6"};
  std::atomic<int> updates_{0};
  std::atomic<int> starts_{0};
};

TEST_F(BlockingInitializerTest, StoredConnectionNeverWaits) {
  storeConnection();
  BlockingInitializer init(ws_, countingSteps());
  init.run();
  EXPECT_TRUE(clock_.sleptSeconds().empty());
  EXPECT_EQ(updates_, 1);
  EXPECT_EQ(starts_, 1);
  EXPECT_TRUE(IOController::getInstance().isPrepareComplete());
}

// Without a connection the thread waits, one second a check, until the sign-in marker appears or a
// connection is stored; the forced update runs only with a connection.
TEST_F(BlockingInitializerTest, WaitEndsOnMarkerOrStoredConnection) {
  struct Case {
    const char* name;
    bool storesConnection;
    int expectedUpdates;
  };
  for (const Case& c : {Case{"authCheck created", false, 0}, Case{"connection stored", true, 1}}) {
    SCOPED_TRACE(c.name);
    clock_.clearSleeps();
    updates_ = 0;
    starts_ = 0;
    std::filesystem::remove(ws_ + "/authCheck");
    SystemDB::removeConnection();
    std::atomic<int> startsWhileWaiting{-1};
    // The clock runs a copy of the hook: the count lives outside it.
    std::atomic<int> sleeps{0};
    clock_.setSleepHook([&](uint64_t) {
      if (++sleeps != 3) return;
      startsWhileWaiting = starts_.load();
      if (c.storesConnection) {
        storeConnection();
      } else {
        writeFile(ws_ + "/authCheck", "");
      }
    });
    BlockingInitializer init(ws_, countingSteps());
    init.run();
    clock_.setSleepHook({});
    EXPECT_EQ(startsWhileWaiting, 0);
    EXPECT_EQ(clock_.sleptSeconds(), (std::vector<double>{1, 1, 1}));
    EXPECT_EQ(starts_, 1);
    EXPECT_EQ(updates_, c.expectedUpdates);
  }
}

// The daemon's own last step: no worker runs while the sign-in marker is missing.
TEST_F(BlockingInitializerTest, RealWorkersStartOnlyOnceTheMarkerAppears) {
  korvi::testing::LogCapture log;
  std::atomic<bool> startedWhileWaiting{true};
  std::atomic<int> sleeps{0};
  clock_.setSleepHook([&](uint64_t) {
    if (++sleeps != 2) return;
    startedWhileWaiting = log.contains("AsyncWorker (0): start to run");
    writeFile(ws_ + "/authCheck", "");
  });
  BlockingInitializer(ws_).run();
  clock_.setSleepHook({});
  const bool started = ThreadManager::getInstance().isRunning();
  state().setServiceAbort(true, ABORT_REASON_STOPPED);
  ThreadManager::getInstance().stopAll();
  EXPECT_FALSE(startedWhileWaiting);
  EXPECT_TRUE(started);
  EXPECT_TRUE(log.contains("AsyncWorker (0): start to run"));
  EXPECT_FALSE(log.contains("Get connection"));
}

TEST_F(BlockingInitializerTest, StopEndsTheWaitAndStartsNothing) {
  BlockingInitializer init(ws_, countingSteps());
  std::atomic<int> sleeps{0};
  clock_.setSleepHook([&](uint64_t) {
    if (++sleeps == 2) init.stop();
  });
  init.run();
  EXPECT_EQ(clock_.sleptSeconds().size(), 2u);
  EXPECT_EQ(starts_, 0);
  EXPECT_FALSE(IOController::getInstance().isPrepareComplete());
  EXPECT_TRUE(kext_.loaded().empty());
}

// A stop that arrives while the forced update runs (shutdown during a long query) still keeps the
// workers from starting after they were stopped.
TEST_F(BlockingInitializerTest, StopDuringTheUpdateStartsNothing) {
  storeConnection();
  BlockingInitializer* self = nullptr;
  BlockingInitializer init(ws_, {[&] { self->stop(); }, [this] { ++starts_; }});
  self = &init;
  init.run();
  EXPECT_EQ(starts_, 0);
}

TEST_F(BlockingInitializerTest, AbortingServiceEndsTheWaitAndWorkersStillStart) {
  state().setServiceAbort(true, ABORT_REASON_STOPPED);
  BlockingInitializer init(ws_, countingSteps());
  init.run();
  EXPECT_TRUE(clock_.sleptSeconds().empty());
  EXPECT_EQ(starts_, 1);
}

TEST_F(BlockingInitializerTest, AFailingUpdateIsLoggedAndWorkersStart) {
  storeConnection();
  BlockingInitializer init(ws_, {[] { throw std::runtime_error("Failed to update agent"); }, [this] { ++starts_; }});
  init.run();
  EXPECT_EQ(starts_, 1);
}

TEST_F(BlockingInitializerTest, FirstGenerationBundleWinsWhenBothExist) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot);  // the daemon's side admits only an extension host running as root
  storeConnection();
  std::filesystem::create_directories(ws_ + "/KorviBackupKext.kext");
  std::filesystem::create_directories(ws_ + "/KorviBackupKextV2.kext");
  kext_.scriptLoad(kV1);
  BlockingInitializer(ws_, countingSteps()).run();
  EXPECT_EQ(kext_.loaded(), (std::vector<std::string>{ws_ + "/KorviBackupKext.kext"}));
  EXPECT_EQ(IOController::getInstance().getLoadedKext(), kV1);
  EXPECT_EQ(kextLog_.count("error while init kext"), 1u);  // the sweep ran once
  EXPECT_TRUE(pendingTypes().empty());
}

// The shipped bundle holds the built device host: the world's kextload starts it, the sweep reaches it.
TEST_F(BlockingInitializerTest, ShippedBundleIsCopiedOnceThenReused) {
  const std::string reason = korvi::kext::testing::hostCannotRunReason();
  if (!reason.empty()) GTEST_SKIP() << reason;
  storeConnection();
  BlockingInitializer(ws_, countingSteps()).run();
  const std::string copy = ws_ + "/KorviBackupKextV2.kext";
  EXPECT_EQ(readFile(copy + "/Info.plist"), "shipped v2");
  EXPECT_EQ(IOController::getInstance().getLoadedKext(), kV2);
  EXPECT_TRUE(pendingTypes().empty());  // a loaded extension is nothing to tell the user
  writeFile(shipped_ + "/Info.plist", "newer app");
  BlockingInitializer(ws_, countingSteps()).run();
  EXPECT_EQ(readFile(copy + "/Info.plist"), "shipped v2");
  // The second start finds the bundle listed and loads nothing.
  EXPECT_EQ(kext_.loaded(), (std::vector<std::string>{copy}));
  EXPECT_EQ(IOController::getInstance().getLoadedKext(), kV2);
  EXPECT_EQ(kextLog_.count("kext '" + std::string(kV2) + "' match and already load"), 2u);
  EXPECT_EQ(kextLog_.count("error while init kext"), 0u);  // both sweeps reached the host
  EXPECT_TRUE(pendingTypes().empty());
}

TEST_F(BlockingInitializerTest, FailedLoadIsNotifiedAndPreparationStillCompletes) {
  const std::string reason = korvi::kext::testing::hostCannotRunReason();
  if (!reason.empty()) GTEST_SKIP() << reason;
  std::filesystem::remove(shipped_ + "/Contents/MacOS/korvi-kexthost");  // nothing for kextload to start
  storeConnection();
  BlockingInitializer(ws_, countingSteps()).run();
  EXPECT_EQ(kext_.loaded(), (std::vector<std::string>{ws_ + "/KorviBackupKextV2.kext"}));
  EXPECT_EQ(pendingTypes(), (std::vector<int>{12}));
  EXPECT_EQ(kextLog_.count("error while init kext"), 0u);  // no sweep after a failed load
  EXPECT_TRUE(IOController::getInstance().isPrepareComplete());
  EXPECT_EQ(starts_, 1);
}

TEST_F(BlockingInitializerTest, MissingShippedBundleIsOnlyLogged) {
  storeConnection();
  std::filesystem::remove_all(shipped_);
  BlockingInitializer(ws_, countingSteps()).run();
  EXPECT_TRUE(kext_.loaded().empty());
  EXPECT_TRUE(pendingTypes().empty());
  EXPECT_EQ(starts_, 1);
}

// Full Disk Access is asked for from macOS 13 on, while the privacy database cannot be read.
TEST_F(BlockingInitializerTest, FullDiskAccessNotificationByOsVersion) {
  tolvkit::testing::ScopedEnv root("KORVI_PLATFORM_ROOT", dir_.file("mac"));
  const std::string tcc = dir_.file("mac/Library/Application Support/com.apple.TCC/TCC.db");
  std::filesystem::create_directories(std::filesystem::path(tcc).parent_path());
  writeFile(tcc, "not a database");
  storeConnection();
  for (const auto& [version, expected] :
       {std::pair{"12.6", std::vector<int>{}}, std::pair{"13.4.1", std::vector<int>{11}}}) {
    SCOPED_TRACE(version);
    korvi::testing::FixedDeviceInfo device(version);
    BlockingInitializer(ws_, countingSteps()).run();
    std::vector<int> types = pendingTypes();
    std::erase(types, 12);
    EXPECT_EQ(types, expected);
  }
}

}  // namespace
