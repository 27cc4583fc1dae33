#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/reader.h>

// Before Qt's headers, whose "signals" macro would rewrite its parameter names.
#include <tolvkit/process/scoped_sig_action.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QThread>
#include <QtTest/QSignalSpy>

#include <tolvkit/testing/eventually.h>
#include <tolvkit/testing/scoped_env.h>
#include <tolvkit/testing/temp_dir.h>

#include <korvi-daemon/ipc/domain_ipc.h>
#include <korvi-daemon/testing/log_capture.h>
#include <korvi-ui/link/get_status_worker.h>
#include <korvi-ui/link/global_connecter.h>
#include <korvi-ui/link/service_communicator.h>
#include <korvi-ui/link/service_status_manager.h>
#include <korvi-ui/testing/desktop_test.h>

namespace {

using korvi::ui::GlobalConnecter;
using korvi::ui::ServiceCommunicator;
using tolvkit::testing::eventually;
using tolvkit::testing::ScopedEnv;
using tolvkit::testing::TempDir;

Json::Value parseJson(const std::string& text) {
  Json::Value value;
  std::unique_ptr<Json::CharReader>(Json::CharReaderBuilder().newCharReader())
      ->parse(text.data(), text.data() + text.size(), &value, nullptr);
  return value;
}

// Replies the daemon never sends, from a peer on the daemon's own server class, one per connection.
class OddPeer {
 public:
  enum class Reply { NotJson, NoTerminator, Silence, NotObject };

  OddPeer(const std::string& path, Reply reply) : path_(path), reply_(reply) {
    EXPECT_EQ(server_.open(path), 0);
    thread_ = std::thread([this] { serve(); });
  }
  ~OddPeer() {
    stop_.store(true);
    // Wakes the readiness wait at once.
    DomainIpc::IpcClient wake;
    wake.connect(path_);
    wake.close();
    thread_.join();
  }

 private:
  void serve() {
    while (!stop_.load()) {
      if (!server_.isReady()) continue;
      const int fd = server_.accept();
      if (fd < 0) continue;
      if (stop_.load()) {
        DomainIpc::closeConnection(fd);
        break;
      }
      std::string request;
      DomainIpc::IpcClient::recv(fd, request);
      switch (reply_) {
        case Reply::NotJson: DomainIpc::IpcClient::send(fd, "this is not json"); break;
        case Reply::NotObject: DomainIpc::IpcClient::send(fd, "[1, 2, 3]"); break;
        case Reply::NoTerminator: (void)!::write(fd, "{\"status\": 1}", 13); break;
        case Reply::Silence:
          // Until the client gives up and closes.
          while (!stop_.load() && !DomainIpc::IpcClient::isReady(fd)) {}
          break;
      }
      DomainIpc::closeConnection(fd);
    }
  }

  std::string path_;
  Reply reply_;
  DomainIpc::IpcServer server_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One daemon for all cases of the program: its start costs seconds under the sanitizers.
class DaemonLinkTest : public korvi::ui::testing::DesktopTest {
 protected:
  // The working space where the link looks for the service-status file: the test's own.
  void writeServiceStatus(const std::string& line) { std::ofstream(workspace_.file("service-status")) << line; }

  static const korvi::testing::DaemonRun::Folders& folders() { return world().folders(); }
  static std::string daemonOutput() { return world().daemonOutput(); }

  // Writing to a peer that is gone fails instead of ending the program.
  tolvkit::process::ScopedSigAction pipe_{{SIGPIPE}, [](int) {}};
  TempDir workspace_;
  ScopedEnv workspaceEnv_{"KORVI_WORKING_SPACE", workspace_.path()};
};

TEST_F(DaemonLinkTest, RequestsOnTheLinkThreadComeBackInArrivalOrderWithTheirSenderAndAction) {
  QThread thread;
  auto* link = new ServiceCommunicator();
  link->moveToThread(&thread);
  QObject::connect(&thread, &QThread::finished, link, &QObject::deleteLater);
  thread.start();

  GlobalConnecter* hub = GlobalConnecter::getInstance();
  QSignalSpy done(hub, &GlobalConnecter::sigQueryServiceDone);
  QSignalSpy failed(hub, &GlobalConnecter::sigQueryServiceFailed);
  QObject first;
  QObject second;
  QObject third;
  emit hub->sigQueryService(&first, parseJson(R"({"action": "get_status", "log_id": 0})"));
  emit hub->sigQueryService(&second, parseJson(R"({"action": "get_connection_info"})"));
  emit hub->sigQueryService(&third, parseJson(R"({"action": "get_status", "log_id": 5})"));
  EXPECT_TRUE(eventually([&] {
    QCoreApplication::processEvents();
    return done.size() + failed.size() >= 3;
  }));
  thread.quit();
  thread.wait();

  ASSERT_EQ(done.size(), 3) << daemonOutput();
  EXPECT_EQ(failed.size(), 0);
  const std::vector<std::pair<const QObject*, std::string>> expected = {
      {&first, "get_status"}, {&second, "get_connection_info"}, {&third, "get_status"}};
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(done[i][0].value<const QObject*>(), expected[i].first) << i;
    const auto reply = done[i][1].value<Json::Value>();
    EXPECT_EQ(reply["action"].asString(), expected[i].second) << i;
    EXPECT_FALSE(reply.isMember("update_status")) << i;
  }
  // The status replies are the daemon's own.
  EXPECT_TRUE(done[0][1].value<Json::Value>().isMember("status"));
}

TEST_F(DaemonLinkTest, ConnectionInfoIsAnsweredLocallyOnlyWhileTheDaemonUpgradesItsData) {
  struct Case {
    const char* statusLine;  // nullptr: no file
    const char* action;
    bool local;
  };
  const Case cases[] = {
      {"updating", "get_connection_info", true}, {"update_error", "get_connection_info", true},
      {"running", "get_connection_info", false}, {nullptr, "get_connection_info", false},
      {"updating", "get_status", false},         {"updating\nmore", "get_connection_info", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.statusLine ? c.statusLine : "(no file)") + " " + c.action);
    std::filesystem::remove(workspace_.file("service-status"));
    if (c.statusLine != nullptr) writeServiceStatus(c.statusLine);
    // A local answer never connects: a socket that leads nowhere shows it.
    ScopedEnv socket("KORVI_DAEMON_SOCKET", c.local ? workspace_.file("nowhere.sock") : folders().socket);
    ServiceCommunicator link;
    QSignalSpy done(GlobalConnecter::getInstance(), &GlobalConnecter::sigQueryServiceDone);
    QSignalSpy failed(GlobalConnecter::getInstance(), &GlobalConnecter::sigQueryServiceFailed);
    QObject sender;
    Json::Value request;
    request["action"] = c.action;
    link.slotQueryService(&sender, request);
    ASSERT_EQ(done.size(), 1);
    EXPECT_EQ(failed.size(), 0);
    EXPECT_EQ(done[0][0].value<const QObject*>(), &sender);
    const auto reply = done[0][1].value<Json::Value>();
    EXPECT_EQ(reply["action"].asString(), c.action);
    if (c.local) {
      Json::Value expected;
      expected["update_status"] = std::string(c.statusLine).substr(0, std::string(c.statusLine).find('\n'));
      expected["action"] = c.action;
      EXPECT_EQ(reply, expected);
    } else {
      EXPECT_FALSE(reply.isMember("update_status"));
    }
  }
}

TEST_F(DaemonLinkTest, RepliesTheDaemonNeverSendsFailWithOneLogLine) {
  struct Case {
    OddPeer::Reply reply;
    const char* line;
  };
  const Case cases[] = {
      {OddPeer::Reply::NotJson, "Failed  to parse response as json string"},
      {OddPeer::Reply::NotObject, "Failed to parse response as json object"},
      {OddPeer::Reply::NoTerminator, "Failed to recv response from service"},
      {OddPeer::Reply::Silence, "Failed to recv response from service"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string path = workspace_.file("odd.sock");
    ScopedEnv socket("KORVI_DAEMON_SOCKET", path);
    OddPeer peer(path, c.reply);
    korvi::testing::LogCapture log;
    ServiceCommunicator link;
    link.setReplyBound(std::chrono::milliseconds(300));
    QSignalSpy done(GlobalConnecter::getInstance(), &GlobalConnecter::sigQueryServiceDone);
    QSignalSpy failed(GlobalConnecter::getInstance(), &GlobalConnecter::sigQueryServiceFailed);
    QObject sender;
    const Json::Value request = parseJson(R"({"action": "get_status", "log_id": 0})");
    link.slotQueryService(&sender, request);
    EXPECT_EQ(done.size(), 0);
    ASSERT_EQ(failed.size(), 1);
    // The failure names what it answers.
    EXPECT_EQ(failed[0][0].value<const QObject*>(), &sender);
    EXPECT_EQ(failed[0][1].value<Json::Value>(), request);
    EXPECT_EQ(log.count(c.line), 1u) << log.text();
    EXPECT_EQ(log.count("Failed to query service"), 1u) << log.text();
  }
}

TEST_F(DaemonLinkTest, AbortEndsAWaitForASilentDaemonAndEveryLaterRequest) {
  const std::string path = workspace_.file("silent.sock");
  ScopedEnv socket("KORVI_DAEMON_SOCKET", path);
  OddPeer peer(path, OddPeer::Reply::Silence);
  ServiceCommunicator link;  // the default bound: only the abort ends the wait
  Json::Value reply;
  std::thread quitter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    link.setAbort();
  });
  EXPECT_EQ(link.queryService(parseJson(R"({"action": "get_status"})"), reply), -1);
  quitter.join();
  ScopedEnv daemonSocket("KORVI_DAEMON_SOCKET", folders().socket);
  EXPECT_EQ(link.queryService(parseJson(R"({"action": "get_status"})"), reply), -1);
}

TEST_F(DaemonLinkTest, FailureLinesShowNoSecret) {
  korvi::testing::LogCapture log;
  ScopedEnv socket("KORVI_DAEMON_SOCKET", workspace_.file("nowhere.sock"));
  ServiceCommunicator link;
  QSignalSpy failed(GlobalConnecter::getInstance(), &GlobalConnecter::sigQueryServiceFailed);
  QObject sender;
  link.slotQueryService(&sender, parseJson(R"({"action": "get_token", "token": "tok-4f1c9e77d2"})"));
  link.slotQueryService(
      &sender, parseJson(R"({"action": "create_device", "content": {"password": "pw-8823aa", "otp": "551932"}})"));
  EXPECT_EQ(failed.size(), 2);
  const std::string text = log.text();
  EXPECT_NE(text.find("Failed to connect to service at port"), std::string::npos) << text;
  for (const char* secret : {"tok-4f1c9e77d2", "pw-8823aa", "551932"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << "\n" << text;
  }
  EXPECT_EQ(log.count("***"), 3u) << text;
}

TEST_F(DaemonLinkTest, ThePollerAsksTheDaemonFromTheNewestLogsAndThenForNewerOnes) {
  korvi::ui::ServiceStatusManager& store = korvi::ui::ServiceStatusManager::getInstance();
  store.clearConnectionInfo();
  QThread linkThread;
  QThread pollThread;
  auto* link = new ServiceCommunicator();
  auto* poller = new korvi::ui::GetStatusWorker();
  link->moveToThread(&linkThread);
  poller->moveToThread(&pollThread);
  QObject::connect(&linkThread, &QThread::finished, link, &QObject::deleteLater);
  linkThread.start();
  pollThread.start();

  GlobalConnecter* hub = GlobalConnecter::getInstance();
  QSignalSpy asked(hub, &GlobalConnecter::sigQueryService);
  QSignalSpy changes(hub, &GlobalConnecter::sigNotifyStatusChange);
  poller->start();
  EXPECT_TRUE(eventually([&] {
    QCoreApplication::processEvents();
    return changes.size() >= 1;
  }));
  store.setCurrentLogId(7);
  const auto askedFromSeven = [&] {
    for (int i = 0; i < asked.size(); ++i) {
      if (asked[i][1].value<Json::Value>()["log_id"].asUInt64() == 7u) return true;
    }
    return false;
  };
  EXPECT_TRUE(eventually([&] {
    QCoreApplication::processEvents();
    return askedFromSeven();
  }));
  poller->stop();
  EXPECT_FALSE(poller->isRunning());
  pollThread.quit();
  pollThread.wait();
  linkThread.quit();
  linkThread.wait();
  delete poller;

  ASSERT_GE(asked.size(), 2);
  EXPECT_EQ(asked[0][1].value<Json::Value>()["log_id"].asUInt64(), 0u);
  ASSERT_GE(changes.size(), 1);
  korvi::ui::ServiceStatus code = 0;
  Json::Value content;
  store.getServiceStatus(code, content);
  EXPECT_EQ(code, changes[0][1].value<korvi::ui::ServiceStatus>());
  EXPECT_NE(code, 0) << "the daemon always reports a status";
  store.clearConnectionInfo();
  store.setServiceStatus(0, Json::Value());
}

TEST(HidePassword, ShowsSetSecretsAsStarsAndKeepsEmptyOnesEmpty) {
  struct Case {
    const char* request;
    const char* shown;
  };
  const Case cases[] = {
      {R"({"action": "a", "content": {"password": "p", "otp": "1", "proxy_password": "q", "user": "u"}})",
       R"({"action": "a", "content": {"password": "***", "otp": "***", "proxy_password": "***", "user": "u"}})"},
      {R"({"action": "a", "content": {"password": "", "otp": "", "proxy_password": ""}})",
       R"({"action": "a", "content": {"password": "", "otp": "", "proxy_password": ""}})"},
      {R"({"action": "create_secure_token", "password": "p"})",
       R"({"action": "create_secure_token", "password": "***"})"},
      {R"({"action": "get_token", "token": "t0k"})", R"({"action": "get_token", "token": "***"})"},
      {R"({"action": "get_token", "token": ""})", R"({"action": "get_token", "token": ""})"},
      {R"({"action": "get_status", "log_id": 4})", R"({"action": "get_status", "log_id": 4})"},
      {R"({"action": "a", "content": {"otp": 123456}})", R"({"action": "a", "content": {"otp": "***"}})"},
  };
  for (const Case& c : cases) {
    const Json::Value request = parseJson(c.request);
    const Json::Value kept = request;
    EXPECT_EQ(parseJson(ServiceCommunicator::hidePassword(request)), parseJson(c.shown)) << c.request;
    EXPECT_EQ(request, kept);
  }
}

TEST(QStringJoin, AppendsUtf8AndTakesNullAsEmpty) {
  using korvi::ui::operator+;
  EXPECT_EQ(QStringLiteral("a") + "\xc3\xa9", QStringLiteral("a\u00e9"));
  EXPECT_EQ(QStringLiteral("a") + static_cast<const char*>(nullptr), QStringLiteral("a"));
}

}  // namespace
