#include <korvi-daemon/service/backup_service.h>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <json/value.h>

#include <tolvkit/log/logger.h>
#include <tolvkit/platform/peer_credentials.h>
#include <tolvkit/testing/child_environment.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/recording_time_source.h>
#include <tolvkit/testing/scoped_env.h>
#include <tolvkit/testing/temp_dir.h>

#include <korvi-daemon/cache/store.h>
#include <korvi-daemon/event_list/backup_restore_event_list.h>
#include <korvi-daemon/protocol/api_service.h>
#include <korvi-daemon/protocol/connection_manager.h>
#include <korvi-daemon/service/paths_impl.h>
#include <korvi-daemon/state/backup_data_manager.h>
#include <korvi-daemon/state/service_handler.h>
#include <korvi-daemon/system_db/system_db.h>
#include <korvi-daemon/threads/thread_manager.h>

#include <korvi-daemon/testing/fixed_device_info.h>

namespace {

using tolvkit::testing::readFile;
using tolvkit::testing::writeFile;

// The daemon's folders inside the test's own; the running file where the test says.
class ServicePaths : public PathsImpl {
 public:
  ServicePaths(std::string ws, std::string app, std::string running)
      : ws_(std::move(ws)), app_(std::move(app)), running_(std::move(running)) {}
  std::string getWorkingSpacePath() override { return ws_; }
  std::string getAppFolderPath() override { return app_; }
  std::string getRunningFilePath() override { return running_; }
  std::string getTmpPath() override { return app_; }

 private:
  std::string ws_;
  std::string app_;
  std::string running_;
};

int modeOf(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
}

class BackupServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(app_);
    writeFile(app_ + "/service.debug", "default_component=7\n");
    usePaths(ws_, ws_ + "/running");
    BackupRestoreEventList::rebuildInstanceForTesting();
  }
  void TearDown() override {
    // A failed start leaves its loggers open (the daemon then exits).
    Logger::Destroy();
    SystemDB::destroy();
    Cache::KVService::getInstance().initialize(new Cache::MemoryStore);
    BackupRestoreEventList::rebuildInstanceForTesting();
    ConnectionManager::getInstance()->clearConnectionInfo();
    BackupDataManager& state = BackupDataManager::getInstance();
    state.setServiceAbort(false, ABORT_REASON_NONE);
    state.setServiceAbnormallyExit(false);
    state.setServiceData(BackupDataManager::TYPE_ALL, SERVICE_STATUS_NONE, Json::Value());
    Paths::getInstance().initialize(new PathsImpl);
  }

  void usePaths(const std::string& ws, const std::string& running) {
    Paths::getInstance().initialize(new ServicePaths(ws, app_, running));
  }
  // A working space whose system database already holds `settings` (and, when `crashed`, a running
  // file left by a run that did not stop).
  void prepareWorkspace(const std::vector<std::pair<std::string, std::string>>& settings, bool crashed) {
    std::filesystem::create_directories(ws_);
    ASSERT_EQ(SystemDB::initialize(ws_ + "/system-db.sqlite"), 0);
    for (const auto& [key, value] : settings) ASSERT_EQ(SystemDB::setConfig(key, value), 0);
    SystemDB::destroy();
    if (crashed) writeFile(ws_ + "/running", "");
  }
  std::string log() const { return readFile(ws_ + "/log/log.txt"); }
  static bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
  }

  // The system tools' poll pauses pass at once.
  tolvkit::testing::RecordingTimeSource clock_;
  tolvkit::testing::ScopedTimeSource installedClock_{clock_};
  tolvkit::testing::TempDir dir_;
  const std::string ws_ = dir_.file("Library/Korvi Backup");
  const std::string app_ = dir_.file("app");
  korvi::testing::FixedDeviceInfo device_{"13.4.1"};
  tolvkit::testing::ScopedEnv workingSpaceEnv_{"KORVI_WORKING_SPACE", std::nullopt};
  tolvkit::testing::ScopedEnv serviceUrlEnv_{"KORVISERVICE_URL", std::nullopt};
  tolvkit::testing::ScopedEnv keyUrlEnv_{"KORVI_KEY_SERVICE_URL", std::nullopt};
};

TEST_F(BackupServiceTest, FirstStartBuildsTheWorkingSpaceAndFinalizeTakesItDown) {
  BackupService service;
  ASSERT_EQ(service.Initialize(), 0);
  EXPECT_EQ(modeOf(ws_), 0755);
  EXPECT_EQ(modeOf(ws_ + "/log"), 01777);
  for (const char* file : {"/system-db.sqlite", "/log-db.sqlite", "/running"}) {
    EXPECT_TRUE(std::filesystem::exists(ws_ + file)) << file;
  }
  std::string count = "unread";
  ASSERT_EQ(SystemDB::getConfig(Cache::KVService::KEY_ABNORMALLY_EXIT_TIMES, count), 0);
  EXPECT_EQ(count, "");
  // The workers it starts find the working space and the service addresses; its own environment,
  // which other threads read meanwhile, stays as it was.
  const auto workerEnv = tolvkit::testing::childEnvironment(true);
  const auto valueOf = [&workerEnv](const char* name) {
    const auto it = workerEnv.find(name);
    return it != workerEnv.end() ? it->second : std::string("<unset>");
  };
  EXPECT_EQ(valueOf("KORVI_WORKING_SPACE"), ws_);
  EXPECT_EQ(valueOf("KORVISERVICE_URL"), Korvi::APIService::getInstance()->getBaseUrl());
  EXPECT_EQ(valueOf("KORVI_KEY_SERVICE_URL"), Korvi::APIService::getInstance()->getEncryptionKeyUrl());
  for (const char* name : {"KORVI_WORKING_SPACE", "KORVISERVICE_URL", "KORVI_KEY_SERVICE_URL"}) {
    EXPECT_EQ(std::getenv(name), nullptr) << name;
  }

  Json::Value reply;
  Json::Value get;
  get["action"] = "get_status";
  ServiceCommandDispatcher::getInstance().handleRequest(get, reply, tolvkit::platform::PeerIdentity{});
  EXPECT_EQ(reply["status"].asInt(), SERVICE_STATUS_NOT_CONNECTED);
  EXPECT_TRUE(contains(log(), "service version: 3.5.0-0685"));
  EXPECT_TRUE(contains(log(), "running file not exist, touch new running file"));

  // Without a connection the blocking initialisation waits for sign-in; shutdown ends the wait and
  // no worker starts after it.
  service.ParallelBlockingInitialize();
  EXPECT_EQ(service.Finalize(), 0);
  EXPECT_FALSE(ThreadManager::getInstance().isRunning());
  EXPECT_TRUE(BackupDataManager::getInstance().isServiceAbort());
  std::string closed;
  EXPECT_NE(SystemDB::getConfig(Cache::KVService::KEY_ABNORMALLY_EXIT_TIMES, closed), 0);
  EXPECT_TRUE(std::filesystem::exists(ws_ + "/running"));  // main removes it
}

// A running file found at start counts one more abnormal end; a count that is not a number counts
// as 2, so it becomes 3.
TEST_F(BackupServiceTest, RunningFileLeftBehindCountsAnAbnormalExit) {
  struct Case {
    std::optional<std::string> stored;
    std::string expected;
  };
  for (const Case& c : {Case{std::nullopt, "1"}, Case{" 7 runs", "8"}, Case{"abc", "3"}, Case{"99999999999", "3"}}) {
    SCOPED_TRACE(c.stored.value_or("<none>"));
    std::filesystem::remove_all(ws_);
    std::vector<std::pair<std::string, std::string>> settings;
    if (c.stored) settings.emplace_back(Cache::KVService::KEY_ABNORMALLY_EXIT_TIMES, *c.stored);
    prepareWorkspace(settings, true);
    BackupDataManager::getInstance().setServiceAbnormallyExit(false);
    {
      BackupService service;
      ASSERT_EQ(service.Initialize(), 0);
      std::string count;
      ASSERT_EQ(SystemDB::getConfig(Cache::KVService::KEY_ABNORMALLY_EXIT_TIMES, count), 0);
      EXPECT_EQ(count, c.expected);
      EXPECT_TRUE(BackupDataManager::getInstance().isServiceAbnormallyExit());
      const std::string text = log();
      EXPECT_TRUE(contains(text, "running file still exist, previous service not end normally!!"));
      EXPECT_EQ(contains(text, "fail to convert"), c.expected == "3");
      EXPECT_TRUE(std::filesystem::exists(ws_ + "/log/timestamp_log"));
      EXPECT_EQ(service.Finalize(), 0);
    }
    EXPECT_TRUE(std::filesystem::exists(ws_ + "/running"));
  }
}

// A stored stop code stops the service (status 0xF000 with the code) while start-up completes; a
// stored value that is not a number counts as absent.
TEST_F(BackupServiceTest, StoredStopCodeStopsTheService) {
  struct Case {
    std::string stored;
    ServiceStatus status;
    bool aborted;
  };
  for (const Case& c : {Case{"9", SERVICE_STATUS_STOPPED, true}, Case{"nine", SERVICE_STATUS_NOT_CONNECTED, false}}) {
    SCOPED_TRACE(c.stored);
    std::filesystem::remove_all(ws_);
    prepareWorkspace({{Cache::KVService::KEY_SERVICE_STOP_CODE, c.stored}}, false);
    BackupDataManager::getInstance().setServiceAbort(false, ABORT_REASON_NONE);
    BackupService service;
    ASSERT_EQ(service.Initialize(), 0);
    ServiceStatus status = SERVICE_STATUS_NONE;
    Json::Value data;
    BackupDataManager::getInstance().getServiceData(BackupDataManager::TYPE_SERVICE, status, data);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(BackupDataManager::getInstance().isServiceAbort(), c.aborted);
    if (c.aborted) {
      EXPECT_EQ(data["error"]["code"].asInt(), 9);
    }
    EXPECT_EQ(service.Finalize(), 0);
  }
}

TEST_F(BackupServiceTest, UnusableWorkingSpaceFailsBeforeAnythingIsWritten) {
  writeFile(dir_.file("plain"), "");
  usePaths(dir_.file("plain/ws"), dir_.file("plain/ws/running"));
  BackupService service;
  EXPECT_EQ(service.Initialize(), -1);
}

// A failure after the network-callback thread started joins it before Initialize returns.
TEST_F(BackupServiceTest, FailureAfterThreadsStartedJoinsThem) {
  usePaths(ws_, dir_.file("missing/running"));
  BackupService service;
  EXPECT_EQ(service.Initialize(), -1);
  const std::string text = log();
  EXPECT_TRUE(contains(text, "open file on '" + dir_.file("missing/running") + "' fail"));
  EXPECT_TRUE(contains(text, "finalize callback"));
}

// Others may write in the log folder: an old world-writable one gets the sticky bit, and a link
// planted at the main log's name is never followed: the service starts with a log of its own.
TEST_F(BackupServiceTest, LogFolderIsStickyAndLinksInItAreNotFollowed) {
  std::filesystem::create_directories(ws_ + "/log");
  ASSERT_EQ(::chmod((ws_ + "/log").c_str(), 0777), 0);
  writeFile(dir_.file("victim"), "kept");
  std::filesystem::create_symlink(dir_.file("victim"), ws_ + "/log/log.txt");
  BackupService service;
  EXPECT_EQ(service.Initialize(), 0);
  EXPECT_EQ(modeOf(ws_ + "/log"), 01777);
  EXPECT_EQ(readFile(dir_.file("victim")), "kept");
  EXPECT_EQ(modeOf(ws_ + "/log/log.txt"), 0600);
  EXPECT_EQ(service.Finalize(), 0);
}

}  // namespace
