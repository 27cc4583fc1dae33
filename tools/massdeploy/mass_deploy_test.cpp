#include "mass_deploy.h"

#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <json/value.h>

#include <korvi-crypto-utils/crypto_utils.h>
#include <korvi-daemon/ipc/domain_ipc.h>
#include <korvi-daemon/service/daemon_socket.h>
#include <korvi-daemon/utility/crypto.h>
#include <korvi-daemon/utility/json_text.h>
#include <tolvkit/process/sub_process.h>
#include <tolvkit/testing/cloud_standin.h>
#include <tolvkit/testing/eventually.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/machine_needs.h>
#include <tolvkit/testing/macos_standin.h>
#include <tolvkit/testing/recording_time_source.h>
#include <tolvkit/testing/scoped_env.h>
#include <tolvkit/testing/temp_dir.h>

#include <korvi-daemon/testing/daemon_run.h>
#include <korvi-daemon/testing/json_text.h>
#include <korvi-daemon/testing/syslog_capture.h>

namespace {

using korvi::testing::jsonOf;
using korvi::testing::ScopedSyslogCapture;
using tolvkit::testing::ScopedEnv;
using tolvkit::testing::TempDir;

constexpr const char* kToken = "eyJQUklWQVRFX0tFWSI6InRva2VuLWtleSJ9";
constexpr const char* kAccessToken = "access-token-4711";
constexpr const char* kPrivateKey = "-----BEGIN PRIVATE KEY-----MIIEvQIBADANBg";

std::string fullSet() {
  return std::string("access_token=") + kAccessToken + "\nprivate_key=" + kPrivateKey +
         "\nzid=eu\nsubscription_id=sub-9\naccount_type=business\n";
}

// A daemon's socket served by the channel's own server: records each request and answers `reply`.
class Peer {
 public:
  Peer(std::string path, std::string reply) : path_(std::move(path)), reply_(std::move(reply)) {
    if (server_.open(path_) != 0) return;
    thread_ = std::thread([this] { serve(); });
  }
  ~Peer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  std::vector<std::string> requests() const {
    const std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd ready{server_.descriptor(), POLLIN, 0};
      if (::poll(&ready, 1, 20) <= 0) continue;
      const int fd = server_.accept();
      if (fd < 0) continue;
      std::string text;
      if (DomainIpc::IpcClient::recv(fd, text) == 0) {
        {
          const std::lock_guard lock(mutex_);
          requests_.push_back(text);
        }
        DomainIpc::IpcClient::send(fd, reply_);
      }
      DomainIpc::closeConnection(fd);
    }
  }

  std::string path_;
  std::string reply_;
  DomainIpc::IpcServer server_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

// The tool logs at the error priority only; the peer's channel logs at others.
std::vector<ScopedSyslogCapture::Line> errorLines(const std::vector<ScopedSyslogCapture::Line>& lines) {
  std::vector<ScopedSyslogCapture::Line> errors;
  for (const auto& line : lines) {
    if (line.priority % 8 == LOG_ERR) errors.push_back(line);
  }
  return errors;
}

class MassDeployTest : public ::testing::Test {
 protected:
  std::string package() const { return dir_.file("KorviBackup.pkg"); }
  void writeConfig(const std::string& text) const {
    tolvkit::testing::writeFile(dir_.file(MassDeploy::kConfigFileName), text);
  }
  int run() const { return MassDeploy::run({"postinst", package()}); }

  TempDir dir_;
  ScopedEnv socket_{Korvi::kDaemonSocketEnv, dir_.file("d.sock")};
};

TEST_F(MassDeployTest, TheConfigurationDecidesTheOneRequestSent) {
  const std::string token = std::string("auth_token=") + kToken + "\n";
  const std::string tokenRequest = std::string(R"({"action": "create_device", "mass_deploy": true,)") +
                                   R"( "is_auth_fork": true, "auth_token": {"value": ")" + kToken + R"("}})";
  const std::string fullRequest = std::string(R"({"action": "create_device", "mass_deploy": true, "id": {"value": ")") +
                                  kAccessToken + R"("}, "private_key": ")" + kPrivateKey +
                                  R"(", "zid": "eu", "subscription_id": "sub-9", "account_type": "business"})";
  std::string crlf = fullSet();
  for (size_t at = crlf.find('\n'); at != std::string::npos; at = crlf.find('\n', at + 2)) crlf.insert(at, "\r");
  const struct {
    const char* name;
    std::string file;
    std::string request;  // "" when nothing may be sent
    int status;
  } cases[] = {
      {"token alone", token, tokenRequest, 0},
      {"the full set", fullSet(), fullRequest, 0},
      {"token and full set", fullSet() + token, tokenRequest, 0},
      {"empty token needs the full set", "auth_token=\n" + fullSet(), fullRequest, 0},
      {"empty token alone", "auth_token=   \n", "", -1},
      {"carriage returns end no value", crlf, fullRequest, 0},
      {"blanks trimmed, later lines win, other keys ignored, empty lines skipped",
       "  zid = us \n\nlanguage=enu\n" + fullSet() + "zid=eu\n", fullRequest, 0},
      {"a missing credential", std::string("access_token=a\nprivate_key=k\nzid=eu\naccount_type=korvi\n"), "", -1},
      {"a comment line", "# deployment of 2026\n" + fullSet(), "", -1},
      {"an empty key", fullSet() + " =value\n", "", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeConfig(c.file);
    const Peer peer(dir_.file("d.sock"), R"({"result": "ok"})");
    EXPECT_EQ(run(), c.status);
    const std::vector<std::string> sent = peer.requests();
    if (c.request.empty()) {
      EXPECT_TRUE(sent.empty());
    } else {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(jsonOf(sent[0]).toStyledString(), jsonOf(c.request).toStyledString());
    }
  }
}

TEST_F(MassDeployTest, WithoutAConfigurationFileNothingIsSentAndTheRunSucceeds) {
  const Peer peer(dir_.file("d.sock"), "{}");
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(MassDeploy::run({"postinst", dir_.file("elsewhere/KorviBackup.pkg")}), 0);
  EXPECT_TRUE(peer.requests().empty());
}

TEST_F(MassDeployTest, EveryFailureIsOneLineInTheSystemLogAndNoLineCarriesACredential) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot);  // a mount namespace of the test's own
  ScopedSyslogCapture log;
  ASSERT_TRUE(log.entered()) << log.refusal();
  const struct {
    const char* name;
    std::vector<std::string> args;
    const char* file;  // null: none
    int status;
    std::vector<std::string> lines;
  } cases[] = {
      {"no arguments", {}, nullptr, -1, {"invalid argument(usage : korvibackupmassdeploy postinst $pkgpath)"}},
      {"one argument",
       {"postinst"},
       nullptr,
       -1,
       {"invalid argument(usage : korvibackupmassdeploy postinst $pkgpath)"}},
      {"another action", {"preinst", package()}, nullptr, -1, {"preinst not support"}},
      {"no file", {"postinst", package()}, nullptr, 0, {"mass deploy config file doesn't exists"}},
      {"a line without =",
       {"postinst", package()},
       "access_token=a\nremember the key\n",
       -1,
       {"config file format invalid", "parse config content failed", "load config from file failed"}},
      {"a missing key",
       {"postinst", package()},
       "access_token=a\nprivate_key=b\n",
       -1,
       {"property key (zid) is required", "fill request failed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(dir_.file(MassDeploy::kConfigFileName).c_str());
    if (c.file != nullptr) writeConfig(c.file);
    EXPECT_EQ(MassDeploy::run(c.args), c.status);
    EXPECT_EQ(log.messages(), c.lines);
  }

  // The daemon refuses: its reply is logged, with whatever of the file it echoes masked.
  writeConfig(fullSet());
  {
    const Peer peer(dir_.file("d.sock"),
                    std::string(R"({"error": {"code": 4}, "echo": ")") + kAccessToken + R"(", "private_key": "pk"})");
    EXPECT_EQ(run(), -1);
  }
  const std::vector<ScopedSyslogCapture::Line> lines = errorLines(log.take());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].priority % 8, LOG_ERR);
  EXPECT_EQ(lines[0].message.rfind("auth request failed '{", 0), 0u) << lines[0].message;
  EXPECT_NE(lines[0].message.find(R"("code" : 4)"), std::string::npos) << lines[0].message;
  EXPECT_EQ(lines[0].message.find(kAccessToken), std::string::npos) << lines[0].message;
  EXPECT_EQ(lines[0].message.find("\"pk\""), std::string::npos) << lines[0].message;

  // A registration that succeeds logs nothing at all.
  writeConfig(fullSet() + "auth_token=" + kToken + "\n");
  {
    const Peer peer(dir_.file("d.sock"), R"({"result": "ok"})");
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(peer.requests().size(), 1u);
  }
  EXPECT_TRUE(log.messages().empty());
}

TEST_F(MassDeployTest, AMissingDaemonIsTriedOnceAndOneHundredTwentyTimesMoreASecondApart) {
  ScopedSyslogCapture log;
  writeConfig(fullSet());
  tolvkit::testing::RecordingTimeSource clock;
  const tolvkit::testing::ScopedTimeSource installed(clock);

  EXPECT_EQ(run(), -1);
  EXPECT_EQ(clock.sleptSeconds(), std::vector<double>(120, 1.0));
  if (log.entered()) {
    std::vector<std::string> expected(120, "waiting IPC Server startup");
    expected.push_back("open domain socket failed");
    expected.push_back("send auth request failed");
    // The channel adds its own warning for each refused connection.
    EXPECT_EQ(log.messages(), expected);
  }

  // A daemon that comes up during the last pause is reached by the last attempt.
  clock.clearSleeps();
  std::unique_ptr<Peer> late;
  clock.setSleepHook([&](uint64_t) {
    if (clock.sleptSeconds().size() == 120) late = std::make_unique<Peer>(dir_.file("d.sock"), "{}");
  });
  EXPECT_EQ(run(), 0);
  clock.setSleepHook({});
  EXPECT_EQ(clock.sleptSeconds().size(), 120u);
  ASSERT_NE(late, nullptr);
  EXPECT_EQ(late->requests().size(), 1u);
}

// The program itself, as the installer runs it: from the package's folder with a bare package name.
TEST_F(MassDeployTest, TheProgramLooksBesideABarePackageNameAndLogsUnderItsOwnName) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot);  // a mount namespace of the test's own
  ScopedSyslogCapture log;
  ASSERT_TRUE(log.entered()) << log.refusal();
  const auto runProgram = [&](const std::vector<std::string>& args) {
    std::string script = std::string("cd \"$1\" && shift && exec \"") + KORVI_MASSDEPLOY_PROGRAM + "\" \"$@\"";
    std::vector<std::string> argv = {"/bin/sh", "-c", script, "sh", dir_.path()};
    argv.insert(argv.end(), args.begin(), args.end());
    tolvkit::process::SubProcess program(argv);
    program.keepEnv(true);
    const int status = program.call();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  // A package given by a bare name is looked into as a folder.
  ::mkdir(dir_.file("KorviBackup.pkg").c_str(), 0755);
  const std::string inside = dir_.file("KorviBackup.pkg/") + MassDeploy::kConfigFileName;
  tolvkit::testing::writeFile(inside, std::string("auth_token=") + kToken + "\r\n");
  writeConfig("not a configuration\n");
  {
    const Peer peer(dir_.file("d.sock"), "{}");
    EXPECT_EQ(runProgram({"postinst", "KorviBackup.pkg"}), 0);
    ASSERT_EQ(peer.requests().size(), 1u);
    EXPECT_EQ(jsonOf(peer.requests()[0])["auth_token"]["value"].asString(), kToken);
  }
  EXPECT_TRUE(log.messages().empty());

  EXPECT_EQ(runProgram({"postinst"}), 255);
  std::remove(inside.c_str());
  EXPECT_EQ(runProgram({"postinst", "KorviBackup.pkg"}), 0);
  const std::vector<ScopedSyslogCapture::Line> lines = errorLines(log.take());
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    EXPECT_EQ(line.ident, "korvibackupmassdeploy");
    EXPECT_EQ(line.priority, LOG_USER | LOG_ERR);
  }
  EXPECT_EQ(lines[0].message, "invalid argument(usage : korvibackupmassdeploy postinst $pkgpath)\n");
  EXPECT_EQ(lines[1].message, "mass deploy config file doesn't exists\n");
}

}  // namespace

namespace {

// The tool against the daemon program itself, whose cloud calls reach the stand-in of the token's zone.
TEST(MassDeployDaemonTest, TheDaemonRegistersTheDeviceFromTheTokenAndGoesIdle) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot);  // the daemon registers a device for root only, as the installer runs the tool
  // The Mac whose tools the daemon reads its device facts from at start.
  const tolvkit::testing::MacosStandin mac;
  const TempDir root;
  const korvi::testing::DaemonRun::Folders folders = korvi::testing::DaemonRun::foldersIn(root);
  const std::vector<std::string> hosts = {"backup.eu.korvi.example", "auth.eu.korvi.example",
                                          "encryption-key.eu.korvi.example"};
  tolvkit::testing::CloudStandin::Options options;
  options.certHosts = hosts;
  tolvkit::testing::CloudStandin cloud(options);
  cloud.control("POST", "account",
                jsonOf(R"({"user": {"display_name": "Ana's Mac", "main_account_id": 77, "account_type": "korvi"}})"));
  std::filesystem::create_directories(folders.resources);
  std::filesystem::create_directories(folders.workingSpace);
  std::filesystem::copy_file(cloud.caFile(), folders.resources + "/certs.pem");
  std::vector<std::string> connectTo;
  for (const std::string& host : hosts) {
    connectTo.push_back("--connect-to");
    connectTo.push_back(cloud.connectTo(host));
  }
  korvi::testing::DaemonRun daemon(KORVI_DAEMON_PROGRAM, folders, connectTo);
  ASSERT_TRUE(daemon.awaitServing()) << daemon.stderrText();

  // The token an administrator downloads for the account: its credentials as base64 JSON.
  Json::Value token;
  token["PRIVATE_KEY"] = KorviTolvern::Crypto::GenerateRSAKey().first;
  token["ACCESS_TOKEN"] = "access-77";
  token["SUBSCRIPTION_ID"] = "sub-9";
  token["ZID"] = "eu";
  token["ACCOUNT_TYPE"] = "korvi";
  const std::string tokenText = Helper::toJsonString(token);
  const std::unique_ptr<char[]> encoded(AgentBackup::Utility::Crypto::SzBase64EncBuffer(
      reinterpret_cast<const unsigned char*>(tokenText.data()), static_cast<int>(tokenText.size())));
  tolvkit::testing::writeFile(root.file(MassDeploy::kConfigFileName),
                              std::string("auth_token=") + encoded.get() + "\r\n");

  const ScopedEnv socket(Korvi::kDaemonSocketEnv, folders.socket);
  EXPECT_EQ(MassDeploy::run({"postinst", root.file("KorviBackup.pkg")}), 0) << daemon.stderrText();
  const Json::Value forks = cloud.control("GET", "account")["forks"];
  EXPECT_EQ(forks.size(), 1u) << forks.toStyledString();

  const auto ask = [&](const std::string& action) {
    DomainIpc::IpcClient client;
    std::string reply;
    if (client.connect(folders.socket) != 0 || client.send(R"({"action": ")" + action + R"("})") != 0 ||
        client.recv(reply) != 0) {
      return Json::Value();
    }
    return jsonOf(reply);
  };
  EXPECT_TRUE(tolvkit::testing::eventually([&] { return ask("get_status")["status"].asInt() == 0x2000; }))
      << ask("get_status").toStyledString() << daemon.stderrText();
  // The connection the daemon stored: the account's user, registered by an auth fork.
  const Json::Value connection = ask("get_connection_info")["connection"];
  EXPECT_EQ(connection["is_auth_fork"].asString(), "1") << connection.toStyledString();
  EXPECT_EQ(connection["username"].asString(), "Ana's Mac") << connection.toStyledString();
  EXPECT_EQ(connection["account_type"].asString(), "korvi") << connection.toStyledString();
}

}  // namespace
