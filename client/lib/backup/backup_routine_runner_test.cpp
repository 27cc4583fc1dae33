#include <korvi-daemon/backup/backup_routine_runner.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <json/value.h>

#include <korvi-daemon/backup/backup_context.h>
#include <korvi-daemon/cache/store.h>
#include <korvi-daemon/mac-utils/command.h>
#include <korvi-daemon/mac-utils/executor.h>
#include <korvi-daemon/platform/system_paths.h>
#include <korvi-daemon/service/paths_impl.h>
#include <korvi-daemon/utility/crypto.h>
#include <korvi-daemon/utility/paths.h>
#include <tolvkit/checksum/hex.h>
#include <tolvkit/testing/eventually.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/macos_standin.h>
#include <tolvkit/testing/scoped_env.h>
#include <tolvkit/testing/temp_dir.h>

#include <korvi-daemon/testing/backup_run.h>
#include <korvi-daemon/testing/log_capture.h>
#include <korvi-daemon/testing/world_device_info.h>

namespace {

using korvi::backup_testing::BackupRunTest;
using korvi::backup_testing::RunLog;
using korvi::testing::LogCapture;

// "right pass" under SHA-512 crypt.
constexpr const char* kRightPassHash =
    "$6$saltsalt$PPj0Tus1HWymm7WX9KQCdr1BwuAq29Uh5VYzSid8sJpL5Lwj6v5RM.lW3Zyyuz6ydQXUuiKToSL3mzEmmeoim1";
constexpr uint64_t kOneSecond = 1000000;
constexpr uint64_t kGiB = 1ULL << 30;

// A run on the stand-in world's Mac (its facts through the daemon's own reader): the hidden user is an
// account of the world's platform root and its password file is left by the service-control stand-in.
class BackupRoutineRunnerTest : public BackupRunTest {
 protected:
  void SetUp() override {
    BackupRunTest::SetUp();
    Paths::getInstance().initialize(new PathsImpl());
    std::filesystem::create_directories(mac_.root() + "/etc");
    tolvkit::testing::writeFile(mac_.root() + "/etc/passwd",
                                std::string(Helper::kHiddenUserName) + ":x:499:499::/var/empty:/usr/bin/false\n");
    tolvkit::testing::writeFile(mac_.root() + "/etc/shadow",
                                std::string(Helper::kHiddenUserName) + ":" + kRightPassHash + ":19000:0:99999:7:::\n");
    std::filesystem::create_directories(control_.path());
    clock_.setSleepHook([this](uint64_t micros) {
      if (micros != kOneSecond || std::this_thread::get_id() == testThread_) return;
      if (++routinePauses_ == abortAfter_) routineRunner_.load()->setAbort(true);
    });
  }
  void TearDown() override {
    clock_.setSleepHook({});
    Paths::getInstance().initialize(nullptr);
    BackupRunTest::TearDown();
  }

  // The Mac's facts: Apple silicon or Intel, and the root container's size and free bytes.
  void setMac(bool arm, uint64_t ceiling = 0, uint64_t free = 0) {
    Json::Value world = mac_.world();
    world["system"]["architecture"] = arm ? "ARM64" : "X86_64";
    if (ceiling != 0) {
      world["containers"][0]["ceiling"] = Json::UInt64(ceiling);
      world["containers"][0]["free"] = Json::UInt64(free);
    }
    mac_.setWorld(world);
    ASSERT_EQ(device_.initialize(), 0);
    ASSERT_EQ(device_.isArm(), arm);
  }

  // The service-control program seals `password` as the hidden user's password file, given the
  // password as the daemon hands it over (sealed under the daemon's key).
  void createHiddenUser(const std::string& password) {
    tolvkit::testing::writeFile(control_.file("serial"), device_.getUuid());
    tolvkit::testing::writeFile(control_.file("en_path"), passwordFile());
    std::string sealed;
    ASSERT_TRUE(AgentBackup::Utility::Crypto::EncryptAesGcm128(BackupRoutineRunner().getEncKey(), password, sealed));
    const std::unique_ptr<char[]> text(AgentBackup::Utility::Crypto::SzBase64EncBuffer(
        reinterpret_cast<const unsigned char*>(sealed.data()), static_cast<int>(sealed.size())));
    Executor executor;
    const CmdResult result = executor.executeCmd(
        Command::program({KORVI_SERVICE_CONTROL_PROGRAM, "createHiddenUser", "alice"}).withEnv("FBB_PSWD", text.get()),
        1, 0, true, false);
    ASSERT_EQ(result.exitCode, 0) << result.output;
    ASSERT_TRUE(std::filesystem::exists(passwordFile()));
  }

  std::string passwordFile() const { return working_.file("en"); }

  // Starts the routine, which is aborted during its `abortAfter`-th one-second pause (0: never), and
  // waits for it to end.
  void runRoutine(BackupContext& ctx, int abortAfter, const LogCapture& log) {
    abortAfter_ = abortAfter;
    BackupRoutineRunner runner;
    routineRunner_ = &runner;
    runner.startBackupRoutine(&ctx);
    ASSERT_TRUE(tolvkit::testing::eventually([&] {
      return log.contains("end routine loop\n") || log.contains("Failed to load user's password\n");
    })) << log.text();
    runner.waitBackupRoutineDone();
    routineRunner_ = nullptr;
  }

  size_t freeSpaceChecks() const {
    size_t n = 0;
    for (const auto& call : mac_.calls()) {
      n += call.argv == std::vector<std::string>{"diskutil", "apfs", "list", "-plist", "disk3"};
    }
    return n;
  }

  tolvkit::testing::MacosStandin mac_;
  korvi::testing::WorldDeviceInfo device_;
  tolvkit::testing::TempDir working_;
  tolvkit::testing::ScopedEnv workingSpace_{"KORVI_WORKING_SPACE", working_.path()};
  tolvkit::testing::TempDir control_;
  tolvkit::testing::ScopedEnv controlEnv_{"KORVI_SERVICECTRL_DIR", control_.path()};
  const std::thread::id testThread_ = std::this_thread::get_id();
  std::atomic<int> routinePauses_{0};
  std::atomic<int> abortAfter_{0};
  std::atomic<BackupRoutineRunner*> routineRunner_{nullptr};
};

TEST_F(BackupRoutineRunnerTest, KeyIsTheDigestOfTheConfiguredTextsAroundTheSerialNumber) {
  setMac(true);
  ASSERT_EQ(device_.getUuid(), "C02ZK1ABMD6T");
  struct Case {
    const char* config;
    std::string hexKey;  // MD5 of prefix, serial and suffix, by Python's hashlib
  };
  for (const Case& c : {
           // What every earlier build compiled in: stored password files stay readable.
           Case{"", "ef00686dd8609518ecc79da8d4e8af78"},
           Case{"hidden_user_key_prefix = Deployment-own:\n", "b74e917a4a131af713840477bbcd67e5"},
           Case{"hidden_user_key_suffix = \"site 7\"\n", "c7e1489ead3a065f5d03975f534aad40"},
       }) {
    tolvkit::testing::writeFile(working_.file("config.txt"), c.config);
    EXPECT_EQ(tolvkit::blobToHex(BackupRoutineRunner().getEncKey()), c.hexKey) << c.config;
  }
}

// The service-control program reads the same settings: whatever they say, the file it leaves
// decrypts and logs the hidden user on, on Apple silicon.
TEST_F(BackupRoutineRunnerTest, AppleSiliconLogsOnWithTheFileTheServiceControlProgramLeft) {
  setMac(true);
  for (const char* config : {"", "hidden_user_key_prefix = Deployment-own:\nhidden_user_key_suffix = 'site 7'\n"}) {
    SCOPED_TRACE(config);
    tolvkit::testing::writeFile(working_.file("config.txt"), config);
    createHiddenUser("right pass");
    RunLog log;
    BackupContext ctx;
    runRoutine(ctx, 12, log);
    EXPECT_EQ(ctx.getStatus(), "");
    EXPECT_EQ(ctx.getBackupError().exception, "");
    EXPECT_EQ(log.count("[ERROR]"), 0u) << log.text();
    EXPECT_EQ(routinePauses_.load(), 12);
    EXPECT_EQ(freeSpaceChecks(), 2u);  // at once and ten seconds on
    mac_.clearCalls();
    routinePauses_ = 0;

    BackupRoutineRunner requests;
    requests.setPWPath(passwordFile());
    EXPECT_TRUE(requests.logonDefaultUser());
  }
}

// Every way the password cannot be had stops the run before its first check.
TEST_F(BackupRoutineRunnerTest, AnUnreadablePasswordFileFailsTheRunAsLoadPw) {
  setMac(true);
  createHiddenUser("right pass");
  const std::string sealed = tolvkit::testing::readFile(passwordFile());
  std::string badTag = sealed;
  badTag.back() = static_cast<char>(badTag.back() ^ 1);
  struct Case {
    const char* what;
    std::optional<std::string> file;
    const char* line;
  };
  for (const Case& c : {
           Case{"bad tag", badTag, "decrypt pw failed\n"},
           Case{"no file", std::nullopt, "stat file failed, path: "},
           Case{"shorter than nonce and tag", sealed.substr(0, 27), "pw file too short (27 bytes)"},
           Case{"nonce and tag only", sealed.substr(0, 12) + sealed.substr(sealed.size() - 16), "decrypt pw failed\n"},
       }) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(passwordFile());
    if (c.file) tolvkit::testing::writeFile(passwordFile(), *c.file);
    RunLog log;
    BackupContext ctx;
    runRoutine(ctx, 0, log);
    EXPECT_TRUE(log.contains(c.line)) << log.text();
    EXPECT_TRUE(log.contains("Failed to read context\n") != log.contains("decrypt pw failed\n")) << log.text();
    EXPECT_TRUE(log.contains("Failed to load user's password\n"));
    EXPECT_EQ(ctx.getStatus(), "error");
    const BackupContext::BackupError error = ctx.getBackupError();
    EXPECT_EQ(error.exception, "Korvi::Agent::SecureTokenAccessFailed");
    EXPECT_NE(error.message.find("load pw failed"), std::string::npos) << error.message;
    EXPECT_TRUE(log.contains("action: load pw throw exception: ")) << log.text();
    EXPECT_EQ(freeSpaceChecks(), 0u);
    EXPECT_EQ(routinePauses_.load(), 0);

    BackupRoutineRunner requests;
    requests.setPWPath(passwordFile());
    EXPECT_FALSE(requests.logonDefaultUser());
  }
}

TEST_F(BackupRoutineRunnerTest, AWrongPasswordFailsTheRunAsLogon) {
  setMac(true);
  createHiddenUser("another pass");
  RunLog log;
  BackupContext ctx;
  runRoutine(ctx, 0, log);
  EXPECT_TRUE(log.contains("Failed to logon hidden user\n")) << log.text();
  EXPECT_TRUE(log.contains("end routine while loop on doAuth"));
  EXPECT_EQ(ctx.getStatus(), "error");
  const BackupContext::BackupError error = ctx.getBackupError();
  EXPECT_EQ(error.exception, "Korvi::Agent::SecureTokenAccessFailed");
  EXPECT_NE(error.message.find("hidden user logon failed"), std::string::npos) << error.message;
  EXPECT_TRUE(log.contains("action: logon throw exception: ")) << log.text();
  EXPECT_EQ(freeSpaceChecks(), 0u);

  BackupRoutineRunner requests;
  requests.setPWPath(passwordFile());
  EXPECT_FALSE(requests.logonDefaultUser());
}

// On Intel nothing reads the password; the free space is checked at once and every tenth second,
// and an abort is seen within the pause it falls in.
TEST_F(BackupRoutineRunnerTest, IntelChecksFreeSpaceEveryTenSecondsAndStopsWithinASecond) {
  setMac(false);
  RunLog log;
  BackupContext ctx;
  runRoutine(ctx, 25, log);
  EXPECT_EQ(freeSpaceChecks(), 3u);
  EXPECT_EQ(routinePauses_.load(), 25);
  EXPECT_FALSE(log.contains("stat file failed")) << log.text();
  EXPECT_EQ(log.count("[ERROR]"), 0u) << log.text();
  EXPECT_EQ(ctx.getStatus(), "");
}

TEST_F(BackupRoutineRunnerTest, TooLittleFreeSpaceFailsTheRunWithTheRepositorysUsage) {
  struct Case {
    const char* what;
    uint64_t ceiling;
    uint64_t free;
    bool repository;  // a dedup folder on the recorded cache volume mount path
    bool fails;
  };
  const std::vector<Case> cases = {
      {"400 GB, 4.5 GB free: over 1 %", 400000000000ULL, 4500000000ULL, false, false},
      {"1 TB, 4.9 GiB free: under 5 GiB, no repository", 1000000000000ULL, 49 * kGiB / 10, false, true},
      {"1 TB, 4.9 GiB free: under 5 GiB, a repository", 1000000000000ULL, 49 * kGiB / 10, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    setMac(false, c.ceiling, c.free);
    // The cache volume as the world holds it: its recorded mount path is the macOS one.
    ASSERT_FALSE(Platform::platformRoot().empty());
    const std::string macVolume = "/Volumes/KorviCache-" + std::to_string(&c - cases.data());
    const std::string volume = Platform::systemPath(macVolume);
    if (c.repository) std::filesystem::create_directories(volume + "/dedup/@data/Pool");
    ASSERT_EQ(
        Cache::KVService::getInstance().set(Cache::KVService::KEY_CACHE_VOL_MOUNT_PATH, c.repository ? macVolume : ""),
        0);
    routinePauses_ = 0;
    RunLog log;
    BackupContext ctx;
    runRoutine(ctx, c.fails ? 0 : 3, log);
    EXPECT_EQ(ctx.getStatus(), c.fails ? "error" : "");
    EXPECT_EQ(ctx.getBackupError().exception, c.fails ? "tolvkit::exception::NoSpace" : "");
    EXPECT_EQ(log.contains("action: free space not enough detect by agent throw exception: "), c.fails);
    EXPECT_EQ(log.contains("end routine while loop on doFreeSpaceCheck"), c.fails);
    EXPECT_EQ(log.contains("folder not found in '" + Platform::systemPath("/dedup") + "'"), c.fails && !c.repository)
        << log.text();
    EXPECT_EQ(log.contains("log folder usage of '" + volume + "/dedup'"), c.fails && c.repository) << log.text();
    EXPECT_EQ(log.contains("---" + volume + "/dedup/@data/Pool: "), c.fails && c.repository) << log.text();
    EXPECT_EQ(routinePauses_.load(), c.fails ? 0 : 3);
  }
}

TEST_F(BackupRoutineRunnerTest, WithoutARoutineTheWaitReturnsAtOnce) {
  setMac(false);
  RunLog log;
  {
    BackupRoutineRunner idle;
    idle.waitBackupRoutineDone();
  }
  mac_.addFault("diskutil", {"list"}, 1, "", "Could not find disk: /\n");
  BackupContext ctx;
  BackupRoutineRunner runner;
  runner.startBackupRoutine(&ctx);
  EXPECT_TRUE(log.contains("failed to get '/' container disk")) << log.text();
  EXPECT_EQ(ctx.getStatus(), "error");
  runner.waitBackupRoutineDone();
  EXPECT_FALSE(log.contains("routine loop start"));
  EXPECT_FALSE(log.contains("backup routine runner not end yet"));
  for (uint64_t pause : clock_.sleptMicros()) EXPECT_NE(pause, kOneSecond);
}

}  // namespace
