#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

// Before Qt's headers, whose "signals" macro would rewrite its parameter names.
#include <tolvkit/process/scoped_sig_action.h>

#include <QtCore/QCoreApplication>
#include <QtTest/QSignalSpy>

#include <tolvkit/testing/eventually.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/machine_needs.h>
#include <tolvkit/testing/other_user.h>
#include <tolvkit/testing/scoped_env.h>
#include <tolvkit/testing/temp_dir.h>

#include <korvi-daemon/ipc/domain_ipc.h>
#include <korvi-daemon/testing/log_capture.h>
#include <korvi-daemon/utility/json_utils.h>
#include <korvi-ui/link/global_connecter.h>
#include <korvi-ui/link/service_ipc_server.h>
#include <tolvmira-qt/testing/gui_environment.h>

namespace {

using korvi::ui::GlobalConnecter;
using korvi::ui::ServiceIpcServer;
using tolvkit::testing::eventually;
using tolvkit::testing::ScopedEnv;
using tolvkit::testing::TempDir;

// One exchange as a client does it: 0 with the reply's text, or -1.
int ask(const std::string& path, const std::string& request, std::string& reply) {
  DomainIpc::IpcClient client;
  if (client.connect(path) != 0 || client.send(request) != 0) return -1;
  return client.recv(reply);
}

// The server on a socket of the test's own, running on its thread until the test ends.
class NotificationServerTest : public tolvmira::testing::GuiTest {
 protected:
  void startServer() {
    // Hand-overs queued by an earlier case reach nobody's spy here.
    QCoreApplication::processEvents();
    server_.setReadBound(std::chrono::milliseconds(300));
    ASSERT_TRUE(server_.init());
    server_.start();
  }
  void stopServer() {
    server_.setAbort();
    // A connection that ends at once wakes the loop from its readiness wait.
    if (server_.isRunning()) {
      DomainIpc::IpcClient wake;
      wake.connect(path_);
    }
    server_.wait();
  }
  void TearDown() override {
    stopServer();
    QCoreApplication::processEvents();
  }

  // Queued from the server's thread into this one.
  static bool handed(QSignalSpy& spy, int count) {
    return eventually([&] {
      QCoreApplication::processEvents();
      return spy.size() >= count;
    });
  }

  // Writing to a client that is gone fails instead of ending the program.
  tolvkit::process::ScopedSigAction pipe_{{SIGPIPE}, [](int) {}};
  TempDir dir_;
  std::string path_ = dir_.file("ui.sock");
  ScopedEnv socketEnv_{"KORVI_UI_SOCKET", path_};
  korvi::testing::LogCapture log_;
  ServiceIpcServer server_;
};

TEST_F(NotificationServerTest, OnlyANotificationsRequestIsAcceptedAndHandedOnUnchanged) {
  struct Case {
    const char* request;
    bool success;
    const char* line;  // nullptr: none
  };
  const Case cases[] = {
      {R"({"action": "notifications", "site_path": "/s", "notifications": [{"type": 3, "data": {"n": 1}}]})", true,
       nullptr},
      {R"({"action": "get_status"})", false, "not support action: {\"action\":\"get_status\"}"},
      {R"({"action": "Notifications"})", false, "not support action"},
      {R"({"site_path": "/s", "notifications": []})", false,
       "format invalid: {\"notifications\":[],\"site_path\":\"/s\"}"},
      {"this is not json", false, "format invalid: null"},
      {"[1, 2, 3]", false, "format invalid: [1,2,3]"},
  };
  startServer();
  QSignalSpy notifications(GlobalConnecter::getInstance(), &GlobalConnecter::sigHandleNotifications);
  int accepted = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    std::string reply;
    ASSERT_EQ(ask(path_, c.request, reply), 0);
    EXPECT_EQ(reply, c.success ? R"({"success":true})" : R"({"success":false})");
    if (c.success) {
      ++accepted;
      ASSERT_TRUE(handed(notifications, accepted));
      EXPECT_EQ(notifications[accepted - 1][0].value<Json::Value>(), JsonUtils::FromString(c.request));
    }
    if (c.line != nullptr) {
      EXPECT_TRUE(eventually([&] { return log_.contains(c.line); })) << log_.text();
    }
  }
  stopServer();
  QCoreApplication::processEvents();
  EXPECT_EQ(notifications.size(), accepted);
}

TEST_F(NotificationServerTest, AStaleFileIsReplacedAndAnAbortedServerLeavesNoFile) {
  tolvkit::testing::writeFile(path_, "left by an earlier run");
  startServer();
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  std::string reply;
  ASSERT_EQ(ask(path_, R"({"action": "notifications", "notifications": []})", reply), 0);
  EXPECT_EQ(reply, R"({"success":true})");

  server_.setAbort();
  // Idle: the loop sees the flag after its readiness wait.
  ASSERT_TRUE(server_.wait());
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path_)));
  EXPECT_TRUE(log_.contains("ipc server thread start"));
  EXPECT_TRUE(log_.contains("ipc server thread stop"));
}

TEST_F(NotificationServerTest, ASilentClientIsDroppedAndTheNextOneServed) {
  startServer();
  DomainIpc::IpcClient silent;
  ASSERT_EQ(silent.connect(path_), 0);
  std::string reply;
  ASSERT_EQ(ask(path_, R"({"action": "notifications", "notifications": []})", reply), 0);
  EXPECT_EQ(reply, R"({"success":true})");
  EXPECT_TRUE(log_.contains("failed to recv request")) << log_.text();
  // The dropped client sees the end of its connection.
  std::string nothing;
  EXPECT_EQ(silent.recv(nothing), -1);
}

TEST_F(NotificationServerTest, AnotherUsersRequestIsRefusedUnreadAndLogged) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot);  // to run a client as a second user (nobody, uid 65534)
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  startServer();
  QSignalSpy notifications(GlobalConnecter::getInstance(), &GlobalConnecter::sigHandleNotifications);
  EXPECT_EQ(tolvkit::testing::runAsNobody([&] {
              std::string reply;
              const int rc = ask(path_, R"({"action": "notifications", "notifications": []})", reply);
              return rc == 0 && reply == R"({"success":false})" ? 0 : 1;
            }),
            0);
  EXPECT_TRUE(log_.contains("refused a request from uid 65534")) << log_.text();
  // The app's own user is served as before.
  std::string reply;
  ASSERT_EQ(ask(path_, R"({"action": "notifications", "notifications": []})", reply), 0);
  EXPECT_EQ(reply, R"({"success":true})");
  ASSERT_TRUE(handed(notifications, 1));
  QCoreApplication::processEvents();
  EXPECT_EQ(notifications.size(), 1);
}

TEST_F(NotificationServerTest, ASocketThatCannotBeOpenedFailsInitWithItsLine) {
  ScopedEnv nowhere("KORVI_UI_SOCKET", dir_.file("no-such-folder/ui.sock"));
  ServiceIpcServer server;
  EXPECT_FALSE(server.init());
  EXPECT_TRUE(log_.contains("can't open port or socket, ipc broken")) << log_.text();
}

}  // namespace
