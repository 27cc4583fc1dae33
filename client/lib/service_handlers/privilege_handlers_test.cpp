#include <korvi-daemon/service_handlers/privilege_handlers.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <json/value.h>

#include <korvi-daemon/backup/backup_routine_runner.h>
#include <korvi-daemon/kext/io_controller.h>
#include <korvi-daemon/platform/user_logon.h>
#include <korvi-daemon/service/paths_impl.h>
#include <korvi-daemon/utility/paths.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/macos_standin.h>
#include <tolvkit/testing/recording_time_source.h>
#include <tolvkit/testing/scoped_env.h>

#include <korvi-daemon/testing/fixed_device_info.h>
#include <korvi-daemon/testing/log_capture.h>
#include "handler_fixture.h"

namespace {

// Accepts the hidden user with one password only.
class OnePasswordLogon : public Platform::UserLogon {
 public:
  explicit OnePasswordLogon(std::string password) : password_(std::move(password)) {}
  bool logOn(const std::string& user, const std::string& password) const override {
    return user == Helper::kHiddenUserName && password == password_;
  }

 private:
  std::string password_;
};

// The service-control program is the test-support stand-in at its macOS path below the platform
// root, configured through a folder of its own; the account tools come from the macOS stand-in.
class PrivilegeHandlerTest : public korvi::testing::HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    Paths::getInstance().initialize(new PathsImpl());
    const std::filesystem::path program =
        mac_.root() + "/Applications/Korvi Backup.app/Contents/MacOS/korvibackupservicectrl";
    std::filesystem::create_directories(program.parent_path());
    std::filesystem::create_symlink(KORVI_SERVICE_CONTROL_PROGRAM, program);
    std::filesystem::create_directories(control_.path());
    // The program derives the password's key from the daemon's settings and the Mac's serial number.
    tolvkit::testing::writeFile(control_.file("serial"), DeviceInfo::getInstance()->getUuid());
    tolvkit::testing::writeFile(control_.file("en_path"), working_.file("en"));
    dispatcher_.addHandler("get_privilege_status", new ServiceGetPrivilegeStatusHandler);
    dispatcher_.addHandler("test_user_permission", new ServiceTestUserPermissionHandler);
    dispatcher_.addHandler("create_secure_token", new ServiceCreateSecureTokenHandler);
  }
  void TearDown() override {
    Paths::getInstance().initialize(nullptr);
    IOController::getInstance().setLoadedKext("");
    IOController::getInstance().setPrepareComplete(false);
    HandlerTest::TearDown();
  }

  // What the service-control program saw, one entry a run.
  std::vector<Json::Value> programRuns() const {
    std::vector<Json::Value> runs;
    if (!std::filesystem::exists(control_.file("calls.jsonl"))) return runs;
    std::istringstream lines(tolvkit::testing::readFile(control_.file("calls.jsonl")));
    for (std::string line; std::getline(lines, line);) runs.push_back(Helper::fromJsonString(line));
    return runs;
  }

  korvi::testing::FixedDeviceInfo device_{"14.2-x64-arm", true};
  tolvkit::testing::TempDir working_;
  tolvkit::testing::ScopedEnv workingSpace_{"KORVI_WORKING_SPACE", working_.path()};
  tolvkit::testing::TempDir control_;
  tolvkit::testing::ScopedEnv controlEnv_{"KORVI_SERVICECTRL_DIR", control_.path()};
  tolvkit::testing::RecordingTimeSource clock_;  // a failed tool try's pause passes at once
  tolvkit::testing::ScopedTimeSource installed_{clock_};
  tolvkit::testing::MacosStandin mac_;
};

TEST_F(PrivilegeHandlerTest, StatusAnswersTheSubActionsKeysOnly) {
  IOController::getInstance().setPrepareComplete(true);
  struct Case {
    std::string request;
    int result;
    std::string reply;
  };
  const std::string head = R"("action": "get_privilege_status", "sub_action": )";
  for (const Case& c : {
           Case{R"({"action": "get_privilege_status", "sub_action": 3})", -1, "null"},
           Case{R"({"action": "get_privilege_status"})", -1, "null"},
           Case{"{" + head + R"("nonsense"})", -1, "{" + head + R"("nonsense"})"},
           Case{"{" + head + R"("get_kext_status"})", 0,
                "{" + head + R"("get_kext_status", "prepare_complete": true, "bundle_loaded": false})"},
           Case{"{" + head + R"("get_secure_level_status"})", 0,
                "{" + head + R"("get_secure_level_status", "arch": "arm", "3rd_party_kext_status": false})"},
           Case{"{" + head + R"("get_os_version"})", 0,
                "{" + head + R"("get_os_version", "os_version": "14.2-x64-arm"})"},
       }) {
    EXPECT_EQ(text(ask(c.request, c.result)), canonical(c.reply)) << c.request;
  }
  korvi::testing::FixedDeviceInfo intel("13.6-x86-intel", false);
  EXPECT_EQ(text(ask("{" + head + R"("get_secure_token_status"})")),
            canonical("{" + head + R"("get_secure_token_status", "arch": "intel"})"));
}

TEST_F(PrivilegeHandlerTest, UserPermissionAsksBothToolsWithTheNameAsOneArgument) {
  struct Case {
    std::string user;
    bool fileVault;
    bool admin;
  };
  for (const Case& c : {Case{"alice", true, true}, Case{"bob", true, false}, Case{"carol", false, false},
                        Case{"", false, false}, Case{"a'; touch x #", false, false}}) {
    Json::Value request;
    request["action"] = "test_user_permission";
    request["login_user"] = c.user;
    Json::Value reply;
    ASSERT_EQ(dispatcher_.handleRequest(request, reply, kRoot), 0);
    EXPECT_EQ(reply["login_user"].asString(), c.user);
    EXPECT_EQ(reply["file_vault"].asBool(), c.fileVault) << c.user;
    EXPECT_EQ(reply["admin_user"].asBool(), c.admin) << c.user;
  }
  for (const auto& call : mac_.calls()) {
    for (const std::string& arg : call.argv) EXPECT_EQ(arg.find("touch"), std::string::npos);
  }
}

TEST_F(PrivilegeHandlerTest, ASecureTokenNeedsAnAdministratorInTheFileVaultList) {
  Json::Value world = mac_.world();
  Json::Value dave;
  dave["name"] = "dave";
  dave["uuid"] = "BD4F5B7C-9E6A-4B8D-0F1E-4A5B6C7D8E04";
  dave["admin"] = true;
  dave["filevault"] = false;
  world["users"].append(dave);
  mac_.setWorld(world);
  struct Case {
    std::string user;
    int code;
  };
  for (const Case& c : {Case{"nobody", -1}, Case{"bob", -2}, Case{"dave", -3}, Case{"a'; touch x #", -1}}) {
    Json::Value request;
    request["action"] = "create_secure_token";
    request["username"] = c.user;
    request["password"] = "pw";
    Json::Value reply;
    EXPECT_EQ(dispatcher_.handleRequest(request, reply, kRoot), -1) << c.user;
    EXPECT_EQ(text(reply), canonical(R"({"error_code": )" + std::to_string(c.code) + "}")) << c.user;
  }
  mac_.addFault("dseditgroup", {}, 5, "eDSAuthFailed\n");
  EXPECT_EQ(text(ask(R"({"action": "create_secure_token", "username": "alice", "password": "pw"})", -1)),
            canonical(R"({"error_code": -4})"));
  EXPECT_TRUE(programRuns().empty());
  EXPECT_FALSE(std::filesystem::exists("x"));
}

TEST_F(PrivilegeHandlerTest, TheProgramGetsThePasswordInItsOwnEnvironmentAndLeavesTheHiddenUsersFile) {
  ASSERT_EQ(std::getenv("FBB_PSWD"), nullptr);
  EXPECT_TRUE(ask(R"({"action": "create_secure_token", "username": "alice", "password": "s3cret pass"})").isNull());
  const std::vector<Json::Value> runs = programRuns();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(text(runs[0]["argv"]), canonical(R"(["createHiddenUser", "alice"])"));
  EXPECT_EQ(runs[0]["password"].asString(), "s3cret pass");
  EXPECT_EQ(std::getenv("FBB_PSWD"), nullptr);

  // The file it left logs the hidden user on, on Apple silicon.
  OnePasswordLogon logon("s3cret pass");
  const Platform::UserLogon* previous = Platform::setUserLogonForTesting(&logon);
  EXPECT_EQ(text(ask(R"({"action": "get_privilege_status", "sub_action": "get_secure_token_status"})")),
            canonical(R"({"action": "get_privilege_status", "sub_action": "get_secure_token_status", "arch": "arm",)"
                      R"( "secure_token": true})"));
  OnePasswordLogon other("another");
  Platform::setUserLogonForTesting(&other);
  EXPECT_FALSE(
      ask(R"({"action": "get_privilege_status", "sub_action": "get_secure_token_status"})")["secure_token"].asBool());
  Platform::setUserLogonForTesting(previous);
}

// A request the handler refuses is logged as one line: its password masked, a peer's megabyte capped,
// its line breaks escaped.
TEST_F(PrivilegeHandlerTest, ARefusedRequestIsLoggedMaskedCappedOnOneLine) {
  korvi::testing::LogCapture log;
  Json::Value request;
  request["action"] = "get_privilege_status";
  request["password"] = "hunter2-horse";
  request["note"] = "x\n2026/01/01 00:00:00 +0000 [INFO] forged" + std::string(1 << 20, 'y');
  Json::Value reply;
  EXPECT_EQ(dispatcher_.handleRequest(request, reply, kRoot), -1);
  const std::string text = log.text();
  EXPECT_EQ(text.find("hunter2-horse"), std::string::npos) << text;
  EXPECT_EQ(text.find("\n2026/01/01"), std::string::npos);
  EXPECT_EQ(log.count("invalid args: "), 1u) << text.substr(0, 2000);
  EXPECT_LT(text.size(), 2048u);
}

TEST_F(PrivilegeHandlerTest, SkipCheckReachesTheProgramWhoseFailureAnswersMinusFour) {
  tolvkit::testing::writeFile(control_.file("exit"), "3");
  EXPECT_EQ(
      text(ask(R"({"action": "create_secure_token", "skip_check": true, "username": "nobody", "password": "x"})", -1)),
      canonical(R"({"error_code": -4})"));
  const std::vector<Json::Value> runs = programRuns();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(text(runs[0]["argv"]), canonical(R"(["createHiddenUser", "nobody"])"));
  EXPECT_TRUE(mac_.calls().empty());  // no account tool ran
  EXPECT_EQ(std::getenv("FBB_PSWD"), nullptr);
  EXPECT_FALSE(std::filesystem::exists(working_.file("en")));
}

}  // namespace
