// Before Qt's headers, whose "signals" macro would rewrite its parameter names.
#include <tolvkit/process/scoped_sig_action.h>

#include <korvi-ui/controller/client_manager.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>
#include <json/writer.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QPointer>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTimer>
#include <QtTest/QSignalSpy>
#include <QtWidgets/QApplication>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QStackedWidget>

#include <korvi-daemon/ipc/domain_ipc.h>
#include <korvi-daemon/platform/address_opener.h>
#include <korvi-daemon/platform/app_launcher.h>
#include <korvi-daemon/testing/log_capture.h>
#include <korvi-ui-common/privilege-wizard/privilege_wizard.h>
#include <korvi-ui/connection-wizard/wizard.h>
#include <korvi-ui/link/global_connecter.h>
#include <korvi-ui/link/service_status_manager.h>
#include <korvi-ui/testing/app_resources.h>
#include <korvi-ui/testing/desktop_test.h>
#include <korvi-ui/texts/str_table.h>
#include <tolvkit/testing/eventually.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/listening_socket.h>
#include <tolvkit/testing/scoped_env.h>
#include <tolvmira-qt/sheets/tolv_message_sheet.h>

#include <relay.h>

namespace {

using korvi::ui::ClientManager;
using korvi::ui::GlobalConnecter;
using tolvkit::testing::eventually;
using tolvkit::testing::ScopedEnv;

// Waits while the event loop runs, so that queued replies and nested loops of the controller proceed.
bool settles(const std::function<bool()>& done) {
  return eventually([&] {
    QCoreApplication::processEvents();
    return done();
  });
}

// The desktop's address opener as the test sees it: every address handed over, nothing started.
class RecordingOpener : public Platform::AddressOpener {
 public:
  int open(const std::string& address) const override {
    const std::lock_guard<std::mutex> lock(mutex_);
    opened_.push_back(address);
    return 0;
  }
  std::vector<std::string> opened() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return opened_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<std::string> opened_;
};

// Ends the warnings the controller raises in their own nested loops (message boxes, warning sheets on the
// wizard), recording their texts; the sign-in sheet is left to the controller.
class Dismisser : public QObject {
 public:
  explicit Dismisser(ClientManager& manager) : manager_(manager) {
    connect(&timer_, &QTimer::timeout, this, &Dismisser::sweep);
    timer_.start(20);
  }
  QStringList texts;
  int sheets = 0;

 private:
  void sweep() {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      texts << box->text();
      box->done(0);
    }
    korvi::ui::Wizard* wizard = manager_.wizard();
    if (wizard == nullptr) return;
    for (TolvMessageSheet* sheet : wizard->findChildren<TolvMessageSheet*>()) {
      if (sheet == wizard->signInSheet() || sheet->isHidden()) continue;
      if (QPushButton* ok = sheet->button(QMessageBox::Ok)) {
        ++sheets;
        ok->click();
      }
    }
  }

  ClientManager& manager_;
  QTimer timer_;
};

// The requests the controller put on the hub, by action.
class SentRequests {
 public:
  explicit SentRequests(const ClientManager& manager) : manager_(manager) {}
  std::vector<Json::Value> of(const std::string& action) {
    std::vector<Json::Value> found;
    for (int i = 0; i < spy_.size(); ++i) {
      const auto* sender = spy_[i][0].value<const QObject*>();
      const auto request = spy_[i][1].value<Json::Value>();
      if (sender == &manager_ && request["action"].asString() == action) found.push_back(request);
    }
    return found;
  }

 private:
  const ClientManager& manager_;
  QSignalSpy spy_{GlobalConnecter::getInstance(), &GlobalConnecter::sigQueryService};
};

Json::Value reply(const std::string& action, const Json::Value& members = Json::Value(Json::objectValue)) {
  Json::Value out = members;
  out["action"] = action;
  return out;
}

class ClientManagerTest : public korvi::ui::testing::DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(korvi::ui::testing::useAppResources(userData_.path()));
    korvi::ui::ServiceStatusManager::getInstance().clearConnectionInfo();
    previousOpener_ = Platform::setAddressOpenerForTesting(&opener_);
  }
  void TearDown() override {
    Platform::setAddressOpenerForTesting(previousOpener_);
    QApplication::setQuitOnLastWindowClosed(true);
  }

  // Hands the controller a reply as the daemon link does.
  static void answer(ClientManager& manager, const Json::Value& value) {
    emit GlobalConnecter::getInstance()->sigQueryServiceDone(&manager, value);
  }

  QTemporaryDir userData_;
  // A peer that went away shows as EPIPE, as in the app itself.
  tolvkit::process::ScopedSigAction pipe_{{SIGPIPE}, [](int) {}};
  RecordingOpener opener_;
  const Platform::AddressOpener* previousOpener_ = nullptr;
};

TEST_F(ClientManagerTest, OnlyOneWellFormedTokenDuringSignInIsSent) {
  const korvi::testing::LogCapture log(Logger::DEFAULT_NAME, {"client_manager_debug"});
  ClientManager manager;
  Dismisser dismisser(manager);
  SentRequests sent(manager);
  const QString prefix = QString::fromUtf8(ClientManager::kSchemePrefix);

  // Outside a sign-in no token is taken.
  manager.slotMessageReceived(prefix + QStringLiteral("?access_token=early"));
  EXPECT_TRUE(sent.of("get_token").empty());

  manager.wizard()->show();
  bool done = false;
  QTimer::singleShot(0, &manager, [&] { manager.slotGetAuthURL(); });
  QTimer::singleShot(0, &manager, [&] {
    EXPECT_TRUE(manager.awaitingBrowser());
    for (const QString& wrong :
         {prefix + QStringLiteral("?access_token=a=b"), prefix + QStringLiteral("?access_token=x?y=z"), prefix,
          prefix + QStringLiteral("?"), prefix + QStringLiteral("?open_log"),
          QStringLiteral("korvibackup://other?access_token=t")}) {
      manager.slotMessageReceived(wrong);
      EXPECT_TRUE(sent.of("get_token").empty()) << wrong.toStdString();
      EXPECT_TRUE(manager.awaitingBrowser()) << wrong.toStdString();
    }
    EXPECT_FALSE(manager.showLogPending());
    // The second token arrives while the first one's "connecting" sheet waits.
    QTimer::singleShot(0, &manager,
                       [&] { manager.slotMessageReceived(prefix + QStringLiteral("?access_token=second")); });
    manager.slotMessageReceived(prefix + QStringLiteral("?access_token=first"));
    done = true;
  });
  ASSERT_TRUE(settles([&] { return done; }));
  const std::vector<Json::Value> tokens = sent.of("get_token");
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0]["token"].asString(), "first");
  EXPECT_FALSE(manager.awaitingBrowser());
  const std::string text = log.text();
  EXPECT_NE(text.find("Got message from local peer: korvibackup://korvibackupprotocol?access_token=***"),
            std::string::npos)
      << text;
  for (const char* token : {"first", "second", "early", "a=b", "x?y"}) {
    EXPECT_EQ(text.find(token), std::string::npos) << "the token " << token << " reached the log";
  }
}

TEST_F(ClientManagerTest, OpenLogSetsTheFlagOnlyAsAWholeMessageOrAPairAndTheNextConnectedStatusTakesIt) {
  struct Case {
    const char* message;
    bool flag;
  };
  ClientManager manager;
  manager.startApplication(false);
  for (const Case& c : {Case{"open_log", true}, Case{"korvibackup://korvibackupprotocol?open_log=true", true},
                        Case{"korvibackup://korvibackupprotocol?open_log", false},
                        Case{"korvibackup://korvibackupprotocol?open_log=", true}, Case{"Open_log", false},
                        Case{"open", false}, Case{"korvibackup://korvibackupprotocol?other=1", false},
                        Case{"korvibackup://korvibackupprotocol?open_log=true&x=1", false}}) {
    manager.slotMessageReceived(QString::fromUtf8(c.message));
    EXPECT_EQ(manager.showLogPending(), c.flag) << c.message;
    // A status of the sign-in group leaves the flag for later; a connected one takes it.
    emit GlobalConnecter::getInstance()->sigNotifyStatusChange(0x1000, 0x1000, Json::Value(Json::objectValue));
    EXPECT_EQ(manager.showLogPending(), c.flag) << c.message;
    emit GlobalConnecter::getInstance()->sigNotifyStatusChange(0x2000, 0x2000, Json::Value(Json::objectValue));
    EXPECT_FALSE(manager.showLogPending()) << c.message;
  }
}

TEST_F(ClientManagerTest, OnlyWebAddressesFromTheDaemonAreOpened) {
  struct Case {
    std::string address;
    bool opened;
  };
  const std::vector<Case> cases = {{"https://service.korvi.test/signin?state=1", true},
                                   {"http://service.korvi.test/", true},
                                   {"HTTPS://service.korvi.test/", true},
                                   {"file:///etc/passwd", false},
                                   {"korvibackup://korvibackupprotocol?access_token=t", false},
                                   {"x-settings:privacy", false},
                                   {"-https://service.korvi.test/", false},
                                   {"https:///no-host", false},
                                   {"", false}};
  ClientManager manager;
  for (const Case& c : cases) {
    for (const bool portal : {false, true}) {
      const size_t before = opener_.opened().size();
      Json::Value members;
      members[portal ? "url" : "redirect_to"] = c.address;
      answer(manager, reply(portal ? "get_portal_link" : "get_auth", members));
      EXPECT_EQ(opener_.opened().size(), before + (c.opened ? 1 : 0)) << c.address << (portal ? " (portal)" : "");
    }
  }
}

TEST_F(ClientManagerTest, ASignInTheDaemonCannotStartEndsTheWaitWithItsErrorOnTheWelcomePage) {
  ClientManager manager;
  Dismisser dismisser(manager);
  // The daemon of this world reaches no sign-in service and answers "get_auth" with an error.
  manager.wizard()->show();
  bool returned = false;
  QTimer::singleShot(0, &manager, [&] {
    manager.slotGetAuthURL();
    returned = true;
  });
  ASSERT_TRUE(settles([&] { return returned; }));
  EXPECT_FALSE(manager.awaitingBrowser());
  EXPECT_GE(dismisser.sheets, 1);
  EXPECT_EQ(manager.wizard()->pages()->currentWidget(), manager.wizard()->welcomePage());
  EXPECT_TRUE(opener_.opened().empty());
  // A token arriving now is not taken.
  SentRequests sent(manager);
  manager.slotMessageReceived(QString::fromUtf8(ClientManager::kSchemePrefix) + QStringLiteral("?access_token=t"));
  EXPECT_TRUE(sent.of("get_token").empty());
}

TEST_F(ClientManagerTest, BeforePollingThe121stFailureInARowWarnsAndQuits) {
  const ScopedEnv nowhere("KORVI_DAEMON_SOCKET", dir_.file("no-daemon.sock"));
  ClientManager manager;
  manager.setRetryDelay(std::chrono::milliseconds(1));
  Dismisser dismisser(manager);
  QTimer::singleShot(0, &manager, [&] { manager.slotGetConnectionInfo(); });
  EXPECT_EQ(QApplication::exec(), 0);
  EXPECT_EQ(manager.failureCount(), ClientManager::kStartFailureLimit);
  ASSERT_EQ(dismisser.texts.size(), 1);
  EXPECT_EQ(dismisser.texts[0], korvi::ui::StrTable::LoadStr(korvi::ui::StrTable::err_query_service_failed));
  // Given up: later failures are no longer counted.
  emit GlobalConnecter::getInstance()->sigQueryServiceFailed();
  EXPECT_EQ(manager.failureCount(), ClientManager::kStartFailureLimit);
}

TEST_F(ClientManagerTest, WhilePollingThe31stFailureInARowWarnsAndQuitsAndAStatusStartsTheCountAgain) {
  ClientManager manager;
  Dismisser dismisser(manager);
  manager.slotPrivilegeWizardIsPass();
  Json::Value connection;
  connection["connection"]["username"] = "user";
  answer(manager, reply("get_connection_info", connection));
  ASSERT_TRUE(manager.polling());
  GlobalConnecter* hub = GlobalConnecter::getInstance();
  for (int i = 0; i < ClientManager::kPollingFailureLimit; ++i) emit hub->sigQueryServiceFailed();
  EXPECT_EQ(manager.failureCount(), ClientManager::kPollingFailureLimit);
  emit hub->sigNotifyStatusChange(0x2000, 0x2000, Json::Value(Json::objectValue));
  EXPECT_EQ(manager.failureCount(), 0);
  for (int i = 0; i < ClientManager::kPollingFailureLimit; ++i) emit hub->sigQueryServiceFailed();
  EXPECT_TRUE(dismisser.texts.isEmpty());
  QTimer::singleShot(0, &manager, [&] { emit hub->sigQueryServiceFailed(); });
  EXPECT_EQ(QApplication::exec(), 0);
  ASSERT_EQ(dismisser.texts.size(), 1);
  EXPECT_EQ(dismisser.texts[0], korvi::ui::StrTable::LoadStr(korvi::ui::StrTable::err_query_service_failed));
}

TEST_F(ClientManagerTest, APermissionWizardWithoutPagesAsksForTheVersionAgainAtEachConnectionReply) {
  ClientManager manager;
  QSignalSpy asked(GlobalConnecter::getInstance(), &GlobalConnecter::sigQueryService);
  const auto versionRequests = [&] {
    int count = 0;
    for (int i = 0; i < asked.size(); ++i) {
      const auto request = asked[i][1].value<Json::Value>();
      if (request["sub_action"].asString() == "get_os_version") ++count;
    }
    return count;
  };
  // Both replies come before the daemon answers the first version request: the wizard still has no page.
  answer(manager, reply("get_connection_info"));
  ASSERT_NE(manager.privilegeWizard(), nullptr);
  EXPECT_EQ(manager.privilegeWizard()->count(), 0);
  answer(manager, reply("get_connection_info"));
  EXPECT_EQ(versionRequests(), 2);
  // The daemon's answer builds the pages; from then on nothing is asked again.
  ASSERT_TRUE(settles([&] { return manager.privilegeWizard()->count() > 0; }));
  const int before = versionRequests();
  answer(manager, reply("get_connection_info"));
  EXPECT_EQ(versionRequests(), before);
}

TEST_F(ClientManagerTest, QuittingDoesNotWaitForADaemonThatNeverAnswers) {
  const std::string silentPath = dir_.file("silent.sock");
  const int silent = tolvkit::testing::listenAt(silentPath);
  ASSERT_GE(silent, 0);
  const ScopedEnv toSilent("KORVI_DAEMON_SOCKET", silentPath);
  std::atomic<bool> destroyed{false};
  std::atomic<bool> released{false};
  {
    auto manager = std::make_unique<ClientManager>();
    manager->slotGetConnectionInfo();
    // The link is now blocked on the silent daemon, which holds the connection unanswered.
    int peer = -1;
    ASSERT_TRUE(eventually([&] { return (peer = ::accept(silent, nullptr, nullptr)) >= 0; }));
    // A hang guard, not a time goal: if the destructor waits for the reply, the silent daemon lets go at last
    // and the test fails instead of hanging.
    std::thread guard([&] {
      if (!eventually([&] { return destroyed.load(); })) {
        released = true;
        ::close(peer);
      }
    });
    manager.reset();
    destroyed = true;
    guard.join();
    if (!released) ::close(peer);
  }
  ::close(silent);
  EXPECT_FALSE(released) << "quitting waited for the daemon's reply";
}

TEST_F(ClientManagerTest, ANotificationRequestStartsTheNotifierWithItsArguments) {
  const std::string program = Platform::applicationProgram(korvi::relay::kNotifierBundle);
  const std::string calls = dir_.file("calls");
  std::filesystem::create_directories(std::filesystem::path(program).parent_path());
  std::filesystem::create_directories(calls);
  std::ofstream(program) << "#!/bin/sh\nout=\"" + calls +
                                "/$$\"\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$out.tmp\"\n"
                                "mv \"$out.tmp\" \"$out\"\n";
  ::chmod(program.c_str(), 0755);
  const auto startArguments = [&] {
    std::vector<std::vector<std::string>> all;
    for (const auto& entry : std::filesystem::directory_iterator(calls)) {
      if (entry.path().extension() == ".tmp") continue;
      std::vector<std::string> fields;
      const std::string text = tolvkit::testing::readFile(entry.path().string());
      std::string::size_type start = 0;
      for (auto end = text.find('\0'); end != std::string::npos; end = text.find('\0', start)) {
        fields.push_back(text.substr(start, end - start));
        start = end + 1;
      }
      all.push_back(fields);
    }
    return all;
  };

  ClientManager manager;
  struct Case {
    const char* request;
    size_t arguments;  // 0: nothing started
    const char* site;
  };
  const std::vector<Case> cases = {
      {R"({"action": "notifications", "site_path": "https://console \"x\"", "notifications": []})", 3,
       "https://console \"x\""},
      {R"({"action": "notifications", "notifications": [{"type": 1, "action_type": 2, "data": {}},
                                                         {"type": 2, "action_type": 0, "data": {}}]})",
       11, ""},
      {R"({"action": "notifications", "site_path": "s", "notifications": {}})", 0, ""},
  };
  const auto hand = [&](const std::string& request) {
    DomainIpc::IpcClient client;
    ASSERT_EQ(client.connect(notificationSocket()), 0);
    ASSERT_EQ(client.send(request), 0);
    std::string answered;
    EXPECT_EQ(client.recv(answered), 0);
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(calls);
    std::filesystem::create_directories(calls);
    hand(c.request);
    if (c.arguments == 0) {
      // A malformed request starts nothing: the only start is that of the next request.
      hand(R"({"action": "notifications", "site_path": "after", "notifications": []})");
      ASSERT_TRUE(settles([&] { return startArguments().size() == 1; })) << c.request;
      EXPECT_EQ(startArguments().size(), 1u);
      EXPECT_EQ(startArguments().front().at(1), "after") << c.request;
      continue;
    }
    ASSERT_TRUE(settles([&] { return startArguments().size() == 1; })) << c.request;
    const std::vector<std::string> args = startArguments().front();
    ASSERT_EQ(args.size(), c.arguments) << c.request;
    EXPECT_EQ(args[0], "1");
    EXPECT_EQ(args[1], c.site);
    EXPECT_EQ(args[2], std::to_string((c.arguments - 3) / 4));
  }
}

}  // namespace
