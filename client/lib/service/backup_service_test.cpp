#include <korvi-daemon/service/backup_service.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <json/value.h>

#include <tolvkit/log/log.h>
#include <tolvkit/log/logger.h>
#include <tolvkit/platform/peer_credentials.h>
#include <tolvkit/testing/acl.h>
#include <tolvkit/testing/child_environment.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/machine_needs.h>
#include <tolvkit/testing/other_user.h>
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
#include <korvi-daemon/utility/notify_log.h>
#include <korvi-daemon/utility/user_log_folder.h>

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

  // Whether a service started and stopped cleanly; a failed start's loggers and database are closed.
  static bool startsAndStops() {
    BackupService service;
    const int started = service.Initialize();
    EXPECT_EQ(started, 0);
    if (started != 0) {
      Logger::Destroy();
      SystemDB::destroy();
      return false;
    }
    EXPECT_EQ(service.Finalize(), 0);
    return true;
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
  EXPECT_EQ(modeOf(ws_ + "/log"), 0755);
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

// A log folder others could add names to (an older release's shared one) is set aside whole with
// whatever another user planted in it at the main log's name, never opened, and the service starts with a
// new folder that only root adds names to and a log of its own there. A hard link to a file only root may
// read, whose other name went away (removed, or replaced by a rename), is neither written nor read.
TEST_F(BackupServiceTest, ALogFolderOthersCouldWriteIsSetAsideWithWhatWasPlantedInIt) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot);  // to plant as another user
  using tolvkit::testing::kNobodyId;
  const auto asNobody = [](const std::function<int()>& plant) { return tolvkit::testing::runAsNobody(plant); };
  const std::string secretOf = "root-only-secret";
  struct Case {
    const char* kind;
    mode_t type;
    std::function<bool(const std::string& at, const std::string& secret)> plant;
  };
  const std::vector<Case> cases = {
      {"a folder", S_IFDIR,
       [&](const std::string& at, const std::string&) {
         return asNobody([&] { return ::mkdir(at.c_str(), 0755) == 0 ? 0 : 1; }) == 0;
       }},
      {"a FIFO", S_IFIFO,
       [&](const std::string& at, const std::string&) {
         return asNobody([&] { return ::mkfifo(at.c_str(), 0666) == 0 ? 0 : 1; }) == 0;
       }},
      {"a socket", S_IFSOCK,
       [&](const std::string& at, const std::string&) {
         return asNobody([&] {
                  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
                  sockaddr_un address{};
                  address.sun_family = AF_UNIX;
                  std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", at.c_str());
                  return ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 ? 0 : 1;
                }) == 0;
       }},
      {"a symbolic link to a file only root may read", S_IFLNK,
       [&](const std::string& at, const std::string& secret) {
         return asNobody([&] { return ::symlink(secret.c_str(), at.c_str()) == 0 ? 0 : 1; }) == 0;
       }},
      {"a device", S_IFCHR,
       [](const std::string& at, const std::string&) {
         return ::mknod(at.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0 &&
                ::lchown(at.c_str(), kNobodyId, kNobodyId) == 0;
       }},
      // Made as a user may where hard links to others' files are allowed; the original then goes away.
      {"a hard link to a file only root may read, its original removed", S_IFREG,
       [](const std::string& at, const std::string& secret) {
         return ::link(secret.c_str(), at.c_str()) == 0 && ::unlink(secret.c_str()) == 0;
       }},
      {"a hard link to a file only root may read, its original replaced by a rename", S_IFREG,
       [&](const std::string& at, const std::string& secret) {
         writeFile(secret + ".new", "rewritten");
         return ::link(secret.c_str(), at.c_str()) == 0 && ::rename((secret + ".new").c_str(), secret.c_str()) == 0;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    std::filesystem::remove_all(dir_.file("Library"));
    std::filesystem::create_directories(ws_ + "/log");
    for (const std::string& reached : {dir_.path(), dir_.file("Library"), ws_}) {
      ASSERT_EQ(::chmod(reached.c_str(), 0755), 0);
    }
    ASSERT_EQ(::chmod((ws_ + "/log").c_str(), 01777), 0);  // as older releases made it
    const std::string secret = dir_.file("secret");
    writeFile(secret, secretOf);
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    ASSERT_TRUE(c.plant(ws_ + "/log/log.txt", secret));

    if (!startsAndStops()) continue;
    struct stat folder {};
    ASSERT_EQ(::lstat((ws_ + "/log").c_str(), &folder), 0);
    EXPECT_EQ(folder.st_uid, 0u);
    EXPECT_EQ(folder.st_mode & 07777, 0755u);
    struct stat log {};
    ASSERT_EQ(::lstat((ws_ + "/log/log.txt").c_str(), &log), 0);
    EXPECT_TRUE(S_ISREG(log.st_mode));
    EXPECT_EQ(log.st_nlink, 1u);
    EXPECT_EQ(log.st_mode & 07777, 0600u);
    EXPECT_TRUE(contains(readFile(ws_ + "/log/log.txt"), "service version"));
    EXPECT_FALSE(contains(readFile(ws_ + "/log/log.txt"), secretOf));
    // What was planted lies untouched where the service put it aside.
    std::vector<std::string> aside;
    for (const auto& entry : std::filesystem::directory_iterator(ws_)) {
      if (entry.path().filename().string().rfind("log.set-aside-", 0) == 0) aside.push_back(entry.path());
    }
    EXPECT_EQ(aside.size(), 1u);
    struct stat planted {};
    if (aside.size() != 1 || ::lstat((aside[0] + "/log/log.txt").c_str(), &planted) != 0) {
      ADD_FAILURE() << "nothing set aside";
      continue;
    }
    EXPECT_EQ(planted.st_mode & S_IFMT, c.type);
    if (S_ISREG(planted.st_mode)) {
      EXPECT_EQ(readFile(aside[0] + "/log/log.txt"), secretOf);
    }
  }
}

// A second name made elsewhere for each of the daemon's log files (a Mac lets any user link a file they cannot
// write) loses none of their history at the next start: what each held is still at its name, in a file of its own,
// one line says so for each, and the files the other names lead to are never written.
TEST_F(BackupServiceTest, LogFilesGivenASecondNameElsewhereKeepTheirHistory) {
  ASSERT_TRUE(startsAndStops());
  const std::string elsewhere = dir_.file("elsewhere");
  std::filesystem::create_directories(elsewhere);
  const std::vector<std::string> names = {"log.txt",           "network_info.txt",         "agent_read_to_dedup.txt",
                                          "log_show.txt",      "cmd_runner.txt",           "timestamp",
                                          "kernel_logger.txt", "kernel_request_logger.txt"};
  std::vector<std::string> earlier;
  for (const std::string& name : names) {
    const std::string file = ws_ + "/log/" + name;
    // Four bytes, as the timestamp file's ticks; a line of their own in the logs.
    writeFile(file, (std::filesystem::exists(file) ? readFile(file) : std::string()) + "old\n");
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    ASSERT_EQ(::link(file.c_str(), (elsewhere + "/" + name).c_str()), 0) << name;
    earlier.push_back(readFile(file));
  }

  ASSERT_TRUE(startsAndStops());
  const std::string text = log();
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const std::string file = ws_ + "/log/" + names[i];
    EXPECT_EQ(readFile(file).rfind(earlier[i], 0), 0u) << "the earlier lines are gone";
    struct stat kept {};
    ASSERT_EQ(::lstat(file.c_str(), &kept), 0);
    EXPECT_TRUE(S_ISREG(kept.st_mode) && kept.st_nlink == 1 && kept.st_uid == ::geteuid());
    EXPECT_EQ(kept.st_mode & 07777, 0600u);
    struct stat other {};
    ASSERT_EQ(::lstat((elsewhere + "/" + names[i]).c_str(), &other), 0);
    EXPECT_EQ(other.st_nlink, 1u);
    EXPECT_EQ(readFile(elsewhere + "/" + names[i]), earlier[i]);
    const std::string said = "'" + file + "' had a second name elsewhere: its " + std::to_string(earlier[i].size()) +
                             " bytes were carried into a file of its own";
    const size_t at = text.find(said);
    EXPECT_NE(at, std::string::npos) << "no line says so";
    EXPECT_EQ(text.find(said, at + 1), std::string::npos) << "said more than once";
  }
  EXPECT_FALSE(std::filesystem::exists(ws_ + "/log/log.txt.one-name"));
}

// A log folder of root's that an ACL opens to another user is one others could add names to, or whose new files
// they could write: it is set aside whole as one its mode opens, and a new one made.
TEST_F(BackupServiceTest, ALogFolderAnAclOpensToOthersIsSetAside) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot);  // ACLs naming another user
  struct Case {
    const char* what;
    const char* acl;
    bool asDefault;
  };
  const Case cases[] = {
      {"its access ACL lets a named user add names", "u::rwx,u:65534:rwx,g::r-x,m::rwx,o::r-x", false},
      {"its default ACL lets a named user write what is made in it", "u::rwx,u:65534:rwx,g::r-x,m::rwx,o::r-x", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir_.file("Library"));
    std::filesystem::create_directories(ws_ + "/log");
    for (const std::string& reached : {dir_.path(), dir_.file("Library"), ws_, ws_ + "/log"}) {
      EXPECT_EQ(::chmod(reached.c_str(), 0755), 0);
    }
    tolvkit::testing::setAcl(ws_ + "/log", c.acl, c.asDefault);
    if (!startsAndStops()) continue;
    std::vector<std::string> aside;
    for (const auto& entry : std::filesystem::directory_iterator(ws_)) {
      if (entry.path().filename().string().rfind("log.set-aside-", 0) == 0) aside.push_back(entry.path());
    }
    EXPECT_EQ(aside.size(), 1u);
    EXPECT_TRUE(contains(readFile(ws_ + "/log/log.txt"), "log folder others could write set aside as"));
  }
}

// Each user's logs go in a folder of their own that the daemon makes for the user at the console: another
// user can take none of its names first, and the user's programs log there.
TEST_F(BackupServiceTest, TheConsoleUsersLogsAreTheirsBeforeAnyoneElseCanTakeThem) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot);  // to act as two other users
  using tolvkit::testing::kSecondUserId;
  const tolvkit::testing::ScopedEnv platformRoot("KORVI_PLATFORM_ROOT", dir_.file("root"));
  std::filesystem::create_directories(dir_.file("root/dev"));
  writeFile(dir_.file("root/dev/console"), "");
  ASSERT_EQ(::chown(dir_.file("root/dev/console").c_str(), kSecondUserId, kSecondUserId), 0);
  std::filesystem::create_directories(ws_);
  for (const std::string& reached : {dir_.path(), dir_.file("Library"), ws_}) {
    ASSERT_EQ(::chmod(reached.c_str(), 0755), 0);
  }
  {
    BackupService service;
    ASSERT_EQ(service.Initialize(), 0);
    EXPECT_EQ(service.Finalize(), 0);  // its threads end before the test forks
  }
  const std::string log = korvi::notify_log::path(ws_ + "/log", kSecondUserId);

  const int taken = tolvkit::testing::runAsNobody([&log] {
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
    return fd >= 0 ? 1 : 0;
  });
  EXPECT_EQ(taken, 0) << "another user made " << log;
  const int written = tolvkit::testing::runAsUser(kSecondUserId, kSecondUserId, [&log] {
    if (Logger::Initialize(Logger::TYPE_FILE, log, "", "", korvi::notify_log::kRotateCount, Logger::PROCESS_SAFE,
                           "user") != 0) {
      return 1;
    }
    TOLV_LOG_TO("user", Logger::LEVEL_ERROR, "[ERROR]", "test", "the user's own line");
    Logger::Destroy("user");
    return 0;
  });
  EXPECT_EQ(written, 0);
  EXPECT_TRUE(contains(readFile(log), "the user's own line"));
  struct stat file {};
  ASSERT_EQ(::lstat(log.c_str(), &file), 0);
  EXPECT_EQ(file.st_uid, kSecondUserId);
  struct stat folder {};
  ASSERT_EQ(::lstat(std::filesystem::path(log).parent_path().c_str(), &folder), 0);
  EXPECT_TRUE(S_ISDIR(folder.st_mode));
  EXPECT_EQ(folder.st_uid, kSecondUserId);
  EXPECT_EQ(folder.st_mode & 07777, 0700u);
}

// A console user's log folder that could not be made (a file in the way) is made once the cause is gone, at a
// try after the pause between tries; the failure is logged once, not at every try.
TEST_F(BackupServiceTest, AConsoleUsersLogFolderThatCouldNotBeMadeIsMadeOnceTheCauseIsGone) {
  const tolvkit::testing::ScopedEnv platformRoot("KORVI_PLATFORM_ROOT", dir_.file("root"));
  std::filesystem::create_directories(dir_.file("root/dev"));
  writeFile(dir_.file("root/dev/console"), "");  // the test's own user at the console
  std::filesystem::create_directories(ws_ + "/log");
  ASSERT_EQ(::chmod((ws_ + "/log").c_str(), 0755), 0);
  writeFile(ws_ + "/log/users", "in the way");
  const std::string folder = korvi::user_log::folder(ws_ + "/log", ::geteuid());
  const uint64_t pause = static_cast<uint64_t>(BackupService::kConsoleLogsRetrySeconds) * 1000 * 1000;
  {
    BackupService service;
    ASSERT_EQ(service.Initialize(), 0);
    EXPECT_EQ(modeOf(folder), -1);
    service.pollSystemEvents();
    clock_.advanceMicros(pause);
    service.pollSystemEvents();  // tried again, in vain
    EXPECT_EQ(modeOf(folder), -1);

    ASSERT_EQ(::unlink((ws_ + "/log/users").c_str()), 0);
    service.pollSystemEvents();
    clock_.advanceMicros(pause);
    service.pollSystemEvents();
    EXPECT_EQ(modeOf(folder), 0700);
    EXPECT_EQ(service.Finalize(), 0);
  }
  const std::string text = log();
  size_t failures = 0;
  for (size_t at = text.find("failed to make the log folder of user"); at != std::string::npos;
       at = text.find("failed to make the log folder of user", at + 1)) {
    ++failures;
  }
  EXPECT_EQ(failures, 1u) << text;
  EXPECT_TRUE(contains(text, "made the log folder of user " + std::to_string(::geteuid()))) << text;
}

}  // namespace
