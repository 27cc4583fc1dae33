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
#include <QtCore/QEventLoop>
#include <QtCore/QPointer>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTimer>
#include <QtTest/QSignalSpy>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QStackedWidget>

#include <korvi-daemon/ipc/domain_ipc.h>
#include <korvi-daemon/platform/address_opener.h>
#include <korvi-daemon/platform/app_launcher.h>
#include <korvi-daemon/testing/log_capture.h>
#include <korvi-ui-common/privilege-wizard/privilege_wizard.h>
#include <korvi-ui/connection-wizard/summary_page.h>
#include <korvi-ui/connection-wizard/wizard.h>
#include <korvi-ui/dialogs/loading_frame.h>
#include <korvi-ui/dialogs/update_status_dialog.h>
#include <korvi-ui/link/global_connecter.h>
#include <korvi-ui/link/service_status_manager.h>
#include <korvi-ui/platform/menu_bar_item.h>
#include <korvi-ui/startup/single_instance.h>
#include <korvi-ui/testing/app_resources.h>
#include <korvi-ui/testing/desktop_test.h>
#include <korvi-ui/texts/str_table.h>
#include <korvi-ui/texts/string_helper.h>
#include <korvi-ui/tray_icon/system_tray.h>
#include <tolvkit/fmt/json.h>
#include <tolvkit/testing/eventually.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/listening_socket.h>
#include <tolvkit/testing/scoped_env.h>
#include <tolvmira-qt/controls/tolv_button.h>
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
  // The texts of the wizard's warning sheets, as they showed.
  QStringList sheetTexts;
  // Whether a box with an Apply button is confirmed rather than dismissed.
  bool confirm = false;

 private:
  void sweep() {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      texts << box->text();
      QAbstractButton* apply = nullptr;
      for (QAbstractButton* button : box->buttons()) {
        if (box->buttonRole(button) == QMessageBox::ApplyRole) apply = button;
      }
      if (confirm && apply != nullptr) {
        apply->click();
      } else {
        box->done(0);
      }
    }
    korvi::ui::Wizard* wizard = manager_.wizard();
    if (wizard == nullptr) return;
    for (TolvMessageSheet* sheet : wizard->findChildren<TolvMessageSheet*>()) {
      if (sheet == wizard->signInSheet() || sheet->isHidden()) continue;
      if (QPushButton* ok = sheet->button(QMessageBox::Ok)) {
        ++sheets;
        for (QLabel* label : sheet->findChildren<QLabel*>()) sheetTexts << label->text();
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

// The replies the controller was handed on the hub, by action, each recorded once the controller took it: the
// link answers from its own thread, and the recording's queued call comes after the controller's.
class Answers {
 public:
  explicit Answers(const ClientManager& manager) {
    QObject::connect(GlobalConnecter::getInstance(), &GlobalConnecter::sigQueryServiceDone, &context_,
                     [this, &manager](const QObject* sender, const Json::Value& answer) {
                       if (sender == &manager) answers_.push_back(answer);
                     });
  }
  std::vector<Json::Value> of(const std::string& action) const {
    std::vector<Json::Value> found;
    for (const Json::Value& answer : answers_) {
      if (answer["action"].asString() == action) found.push_back(answer);
    }
    return found;
  }

 private:
  std::vector<Json::Value> answers_;
  QObject context_;
};

// Plays the user through the controller's nested loops: each step acts once its condition holds (and the
// steps before it acted), on a turn of the event loop of its own, so that an act which opens a sheet and
// waits in it leaves the later steps free to run.
class Script : public QObject {
 public:
  struct Step {
    std::string name;
    std::function<bool()> ready;
    std::function<void()> act;
  };
  explicit Script(std::vector<Step> steps) : steps_(std::move(steps)) {
    connect(&timer_, &QTimer::timeout, this, [this] {
      if (next_ >= steps_.size() || !steps_[next_].ready()) return;
      QTimer::singleShot(0, this, steps_[next_++].act);
    });
    timer_.start(20);
  }
  bool done() const { return next_ == steps_.size(); }
  // The step still waited for, for failure messages.
  std::string waiting() const { return done() ? "nothing" : steps_[next_].name; }

 private:
  std::vector<Step> steps_;
  size_t next_ = 0;
  QTimer timer_;
};

// The visible sheet of `wizard` that asks a question (Apply and Discard), or null.
TolvMessageSheet* questionOn(korvi::ui::Wizard* wizard) {
  if (wizard == nullptr) return nullptr;
  for (TolvMessageSheet* sheet : wizard->findChildren<TolvMessageSheet*>()) {
    if (sheet->isVisible() && sheet->button(QMessageBox::Apply) != nullptr) return sheet;
  }
  return nullptr;
}

// Runs the application's loop once: what earlier cases left queued for the hub is delivered (its relay would
// hand a reply addressed to a controller gone to a new one made at the same address), and a quit asked for
// outside the loop is spent rather than ending the next case's sheets at once.
void drainHub() {
  QTimer::singleShot(0, qApp, &QCoreApplication::quit);
  QApplication::exec();
}

// Counts the times a "connecting" sheet shows, wherever it is.
class ConnectingSheets : public QObject {
 public:
  ConnectingSheets() { qApp->installEventFilter(this); }
  int shown = 0;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Show && qobject_cast<korvi::ui::KorviLoadingFrame*>(watched) != nullptr) ++shown;
    return false;
  }
};

// Whether the application was told to quit outside its event loop: an event loop started now returns at once.
bool toldToQuit() {
  QEventLoop probe;
  QTimer::singleShot(0, &probe, [&probe] { probe.exit(1); });
  return probe.exec() != 1;
}

// Whether the wizard's connecting sheet waits for the daemon.
bool waiting(const korvi::ui::Wizard& wizard) {
  return wizard.connectingSheet() != nullptr && wizard.connectingSheet()->isRunning();
}

// What the controller shows and was answered, for failure messages.
std::string stateOf(const ClientManager& manager, const Answers& answers) {
  std::string text = "answers:";
  for (const char* action : {"get_connection_info", "get_auth", "get_token", "get_site_info", "create_device"}) {
    text += " " + std::string(action) + "=" + std::to_string(answers.of(action).size());
  }
  korvi::ui::Wizard* wizard = manager.wizard();
  text += wizard->pages()->currentWidget() == wizard->summaryPage() ? "; summary page" : "; welcome page";
  text += std::string("; wizard ") + (wizard->isVisible() ? "shown" : "hidden");
  text += std::string("; connecting sheet ") + (waiting(*wizard) ? "waits" : "idle");
  for (TolvMessageSheet* sheet : wizard->findChildren<TolvMessageSheet*>()) {
    text += std::string("; a sheet ") + (sheet->isVisible() ? "shown" : sheet->isHidden() ? "hidden" : "unshown");
  }
  text += std::string("; told to quit ") + (toldToQuit() ? "yes" : "no");
  return text;
}

// Whether the wizard shows its summary page, done with the daemon.
bool onSummary(const korvi::ui::Wizard& wizard) {
  return wizard.pages()->currentWidget() == wizard.summaryPage() && !waiting(wizard);
}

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
    drainHub();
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

TEST_F(ClientManagerTest, LogOutNeedsItsConfirmationAndExitQuitsWithoutTellingTheDaemon) {
  ClientManager manager;
  manager.startApplication(false);
  Dismisser dismisser(manager);
  SentRequests sent(manager);
  manager.slotLogoutService();
  EXPECT_TRUE(sent.of("logout").empty());
  dismisser.confirm = true;
  manager.slotLogoutService();
  EXPECT_EQ(sent.of("logout").size(), 1u);
  EXPECT_EQ(manager.tray()->state(), korvi::ui::SystemTray::kNotConnected);
  ASSERT_EQ(dismisser.texts.size(), 2);
  EXPECT_EQ(dismisser.texts[1], korvi::ui::StrTable::LoadStr(korvi::ui::StrTable::desc_confirm_logout));

  QSignalSpy asked(GlobalConnecter::getInstance(), &GlobalConnecter::sigQueryService);
  QTimer::singleShot(0, &manager, [&] { emit GlobalConnecter::getInstance()->sigExitApplication(); });
  EXPECT_EQ(QApplication::exec(), 0);
  EXPECT_EQ(manager.tray()->state(), korvi::ui::SystemTray::kUndecided);
  ASSERT_EQ(dismisser.texts.size(), 3);
  EXPECT_EQ(dismisser.texts[2], korvi::ui::StrTable::LoadStr(korvi::ui::StrTable::desc_exit_app));
  EXPECT_EQ(asked.size(), 0) << "the daemon was told";
}

TEST_F(ClientManagerTest, OpenShowsThePopupOnlyOnceConnected) {
  ClientManager manager;
  manager.startApplication(false);
  QSignalSpy popup(manager.tray(), &korvi::ui::SystemTray::sigPopupShowAt);
  manager.slotMessageReceived(QStringLiteral("open"));
  EXPECT_EQ(popup.size(), 0);
  manager.slotPrivilegeWizardIsPass();
  Json::Value connection;
  connection["connection"]["username"] = "user";
  answer(manager, reply("get_connection_info", connection));
  ASSERT_EQ(manager.tray()->state(), korvi::ui::SystemTray::kConnected);
  manager.slotMessageReceived(QStringLiteral("open"));
  EXPECT_EQ(popup.size(), 1);
  manager.slotMessageReceived(QStringLiteral("Open"));
  EXPECT_EQ(popup.size(), 1);
}

// The connection reply is read by the same rules as every status reply: a port or proxy port in
// decimal text, a flag as an integer.
TEST_F(ClientManagerTest, TheConnectionReplyIsReadAsTheStatusRepliesAre) {
  ClientManager manager;
  manager.slotPrivilegeWizardIsPass();
  Json::Value members;
  members["connection"]["username"] = "user";
  members["connection"]["port"] = "5001";
  members["connection"]["ssl_allow_untrust"] = 1;
  members["proxy"]["use_proxy"] = 1;
  members["proxy"]["proxy_port"] = "3128";
  answer(manager, reply("get_connection_info", members));
  korvi::ui::ConnectionInfo stored;
  ASSERT_EQ(korvi::ui::ServiceStatusManager::getInstance().getConnectionInfo(stored), 0);
  EXPECT_EQ(stored.username, QStringLiteral("user"));
  EXPECT_EQ(stored.port, 5001);
  EXPECT_TRUE(stored.ssl_allow_untrust);
  EXPECT_TRUE(stored.proxy.use_proxy);
  EXPECT_EQ(stored.proxy.proxy_port, 3128);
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
  emit GlobalConnecter::getInstance()->sigQueryServiceFailed(&manager, Json::Value());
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
  for (int i = 0; i < ClientManager::kPollingFailureLimit; ++i)
    emit hub->sigQueryServiceFailed(&manager, Json::Value());
  EXPECT_EQ(manager.failureCount(), ClientManager::kPollingFailureLimit);
  // Another window's failure is not the manager's.
  QObject other;
  emit hub->sigQueryServiceFailed(&other, Json::Value());
  EXPECT_EQ(manager.failureCount(), ClientManager::kPollingFailureLimit);
  EXPECT_TRUE(dismisser.texts.isEmpty());
  emit hub->sigNotifyStatusChange(0x2000, 0x2000, Json::Value(Json::objectValue));
  EXPECT_EQ(manager.failureCount(), 0);
  for (int i = 0; i < ClientManager::kPollingFailureLimit; ++i)
    emit hub->sigQueryServiceFailed(&manager, Json::Value());
  EXPECT_TRUE(dismisser.texts.isEmpty());
  QTimer::singleShot(0, &manager, [&] { emit hub->sigQueryServiceFailed(&manager, Json::Value()); });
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
  const std::string program = Platform::applicationProgram(korvi::kNotifierBundle);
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

namespace {

using korvi::ui::StrTable::LoadStr;
namespace StrTable = korvi::ui::StrTable;

TEST_F(ClientManagerTest, AtStartTheTrayShowsFirstThenTheConnectionIsAskedForThenThePermissionsAreChecked) {
  ClientManager manager;
  SentRequests sent(manager);
  Answers answers(manager);
  manager.startApplication(false);
  ASSERT_NE(manager.tray(), nullptr);
  EXPECT_TRUE(manager.tray()->menuBarItem().isVisible());
  QCoreApplication::processEvents();
  EXPECT_TRUE(sent.of("get_connection_info").empty()) << "asked while starting";
  EXPECT_EQ(manager.privilegeWizard(), nullptr);
  // The tray asks a moment later; the daemon's answer (no connection yet) opens the permission chain.
  ASSERT_TRUE(settles([&] { return !answers.of("get_connection_info").empty(); }));
  EXPECT_EQ(sent.of("get_connection_info").size(), 1u);
  EXPECT_NE(manager.privilegeWizard(), nullptr);
  EXPECT_FALSE(manager.wizard()->isVisible());
}

TEST_F(ClientManagerTest, WhileTheDaemonUpgradesItsDataOnlyTheUpdateDialogShowsAndClosingItQuits) {
  struct Case {
    const char* status;
    int text;
    bool ok;
    bool minimise;
    bool asksAgain;
  };
  const Case cases[] = {{"updating", StrTable::desc_updating_service, false, true, true},
                        {"update_error", StrTable::desc_update_service_fail, true, false, false}};
  // The daemon link reads the daemon's upgrade state in the working space.
  const ScopedEnv space("KORVI_WORKING_SPACE", dir_.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    drainHub();
    tolvkit::testing::writeFile(dir_.file("service-status"), std::string(c.status) + "\n");
    ClientManager manager;
    manager.setRetryDelay(std::chrono::milliseconds(1));
    SentRequests sent(manager);
    manager.slotGetConnectionInfo();
    ASSERT_TRUE(settles([&] { return manager.updateDialog() != nullptr && manager.updateDialog()->isVisible(); }));
    korvi::ui::UpdateStatusDialog& dialog = *manager.updateDialog();
    if (c.asksAgain) {
      ASSERT_TRUE(settles([&] { return sent.of("get_connection_info").size() >= 3; }));
    }
    EXPECT_EQ(dialog.textLabel()->text(), LoadStr(c.text));
    EXPECT_EQ(dialog.okButton()->isVisible(), c.ok);
    EXPECT_EQ(dialog.windowFlags().testFlag(Qt::WindowMinimizeButtonHint), c.minimise);
    EXPECT_EQ(manager.privilegeWizard(), nullptr) << "the app went on while the daemon upgrades";
    EXPECT_FALSE(manager.wizard()->isVisible());
    // Closing the dialog (OK once the upgrade failed, the window's close button while it runs) ends the app.
    QTimer::singleShot(0, &manager, [&] {
      if (c.ok) {
        dialog.okButton()->click();
      } else {
        dialog.close();
      }
    });
    EXPECT_EQ(QApplication::exec(), 0);
  }
}

TEST_F(ClientManagerTest, WhenTheDaemonsDataUpgradeEndsTheDialogGoesAndThePermissionChainStarts) {
  const ScopedEnv space("KORVI_WORKING_SPACE", dir_.path());
  tolvkit::testing::writeFile(dir_.file("service-status"), "updating\n");
  ClientManager manager;
  manager.setRetryDelay(std::chrono::milliseconds(1));
  manager.slotGetConnectionInfo();
  ASSERT_TRUE(settles([&] { return manager.updateDialog() != nullptr && manager.updateDialog()->isVisible(); }));
  EXPECT_EQ(manager.privilegeWizard(), nullptr);
  tolvkit::testing::writeFile(dir_.file("service-status"), "done\n");
  // The next ask finds the daemon serving again.
  ASSERT_TRUE(settles([&] { return manager.privilegeWizard() != nullptr; }));
  EXPECT_FALSE(manager.updateDialog()->isVisible());
  EXPECT_FALSE(toldToQuit()) << "the app quits as the upgrade ends";
}

TEST_F(ClientManagerTest, AnAgentClickHandedOverByALaterLaunchOpensTheActivityWindowAtTheNextConnectedStatus) {
  ClientManager manager;
  manager.startApplication(false);
  korvi::ui::SingleInstance running(QString::fromStdString(dir_.file("app.sock")));
  ASSERT_FALSE(running.isRunning());
  QObject::connect(&running, &korvi::ui::SingleInstance::messageReceived, GlobalConnecter::getInstance(),
                   &GlobalConnecter::sigMessageReceived);
  QSignalSpy activity(manager.tray(), &korvi::ui::SystemTray::sigPopupShowLogWindow);
  // The notifier's "Agent" button opens the app's address; the launch it starts hands it over and ends.
  std::atomic<int> handed{-1};
  std::thread launch([&] {
    korvi::ui::SingleInstance later(running.name());
    handed =
        later.isRunning() && later.sendMessage(QStringLiteral("korvibackup://korvibackupprotocol?open_log=true"), 5000)
            ? 1
            : 0;
  });
  const bool delivered = settles([&] { return handed.load() >= 0 && manager.showLogPending(); });
  launch.join();
  ASSERT_TRUE(delivered) << "handed over: " << handed.load();
  EXPECT_EQ(activity.size(), 0);
  GlobalConnecter* hub = GlobalConnecter::getInstance();
  emit hub->sigNotifyStatusChange(0x1000, 0x1001, Json::Value(Json::objectValue));
  EXPECT_EQ(activity.size(), 0) << "opened before the app was connected";
  emit hub->sigNotifyStatusChange(0x1001, 0x2000, Json::Value(Json::objectValue));
  EXPECT_EQ(activity.size(), 1);
  emit hub->sigNotifyStatusChange(0x2000, 0x2000, Json::Value(Json::objectValue));
  EXPECT_EQ(activity.size(), 1);
}

// The sign-in against a daemon that reaches the service: the stand-in plays the "us" zone, whose account each
// case sets; the daemon's other zones do not answer.
class ClientManagerSignInTest : public ClientManagerTest {
 protected:
  static void SetUpTestSuite() { startWorld({}, {"us"}); }
  void SetUp() override {
    ClientManagerTest::SetUp();
    if (HasFatalFailure()) return;
    putBack();
  }
  void TearDown() override {
    putBack();
    ClientManagerTest::TearDown();
  }
  // Puts the daemon and the service back as a case expects them (signed out, no account, no fault) and lets the
  // previous case's replies go.
  static void putBack() {
    DomainIpc::IpcClient client;
    std::string answered;
    EXPECT_TRUE(client.connect(world().folders().socket) == 0 && client.send(R"({"action": "logout"})") == 0 &&
                client.recv(answered) == 0);
    world().cloud().control("DELETE", "script");
    world().cloud().control("DELETE", "account");
    drainHub();
  }

  // The account of the "us" zone: its site, its default policy (whose "account_type" "korvi" makes a "korvi"
  // account; a business account keeps the service's own policy) and `more` members over them.
  static void setAccount(const std::string& accountType, const Json::Value& more = Json::Value(Json::objectValue)) {
    Json::Value account = tolvkit::fmt::to_json(R"({
        "site": {"region": {"code": "US", "i18n": "North America"}, "city": {"i18n": "Seattle"},
                 "plan": {"code": "SMALL_BUSINESS", "i18n": "Team"}, "quota": 5368709120, "subscription_id": "sub-7"}})");
    if (!accountType.empty()) {
      account["default_policy"] = tolvkit::fmt::to_json(
          R"({"is_default": false, "policy_name": "Laptops", "schedule_setting_type": 4, "source_type": 1})");
      account["default_policy"]["account_type"] = accountType;
    }
    for (const std::string& name : more.getMemberNames()) account[name] = more[name];
    world().cloud().control("POST", "account", account);
  }

  // Starts the app as the user finds it before signing in: the tray, no connection, the welcome page. Both the
  // controller's own request and the tray's are answered before it returns, so neither reaches the wizard later.
  static void startSignedOut(ClientManager& manager, Answers& answers) {
    manager.startApplication(false);
    manager.slotPrivilegeWizardIsPass();
    ASSERT_TRUE(settles([&] { return answers.of("get_connection_info").size() == 2; }));
    ASSERT_EQ(manager.tray()->state(), korvi::ui::SystemTray::kNotConnected);
    ASSERT_EQ(manager.wizard()->pages()->currentWidget(), manager.wizard()->welcomePage());
  }

  // The steps from the start button to the browser's return with `token`.
  std::vector<Script::Step> signInSteps(ClientManager& manager, const std::string& token, bool& returned) {
    return {{"the start of the sign-in", [] { return true; },
             [&manager, &returned] {
               manager.slotGetAuthURL();
               returned = true;
             }},
            {"the sign-in page in the browser",
             [this, before = opener_.opened().size()] { return opener_.opened().size() == before + 1; },
             [&manager, token] {
               manager.slotMessageReceived(QString::fromUtf8(ClientManager::kSchemePrefix) +
                                           QStringLiteral("?access_token=") + QString::fromStdString(token));
             }}};
  }
};

TEST_F(ClientManagerSignInTest, TheSummaryLeadsToTheDeviceAndTheBackupQuestionToTheConnectedApp) {
  struct Case {
    const char* name;
    const char* accountType;  // of the account, as its policy preview names it
    bool reviews;             // the user reviews the summary and presses Done
    bool backUpNow;           // the answer to the backup question
    const char* sentType;     // the account type "create_device" carries
  };
  const Case cases[] = {{"business account, OK", "", true, true, "tolv"},
                        // No review: the summary's own refresh asks for the device.
                        {"korvi account, Not Now", "korvi", false, false, "korvi"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    putBack();
    setAccount(c.accountType);
    ClientManager manager;
    Dismisser dismisser(manager);
    SentRequests sent(manager);
    Answers answers(manager);
    startSignedOut(manager, answers);
    if (HasFatalFailure()) return;
    QSignalSpy popups(manager.tray(), &korvi::ui::SystemTray::sigPopupShowAt);
    const ConnectingSheets connecting;

    bool returned = false;
    bool reviewed = false;
    QString site;
    QString policy;
    QString schedule;
    QString scope;
    QStringList question;
    int unstyled = 0;
    std::vector<Script::Step> steps = signInSteps(manager, "browser-token", returned);
    if (c.reviews) {
      steps.push_back({"the summary", [&] { return onSummary(*manager.wizard()); },
                       [&] {
                         korvi::ui::SummaryPage* page = manager.wizard()->summaryPage();
                         site = page->summary()->singleSiteLabel()->text();
                         policy = page->summary()->policyTitle()->text();
                         schedule = page->summary()->scheduleValue()->text();
                         scope = page->summary()->sourceValue()->text();
                         reviewed = true;
                         page->doneButton()->click();
                       }});
    }
    steps.push_back({"the backup question", [&] { return questionOn(manager.wizard()) != nullptr; },
                     [&] {
                       TolvMessageSheet* sheet = questionOn(manager.wizard());
                       for (QLabel* label : sheet->findChildren<QLabel*>()) question << label->text();
                       for (const auto which : {QMessageBox::Discard, QMessageBox::Apply}) {
                         unstyled += sheet->button(which)->styleSheet().isEmpty() ? 1 : 0;
                       }
                       sheet->button(c.backUpNow ? QMessageBox::Apply : QMessageBox::Discard)->click();
                     }});
    const Script script(std::move(steps));
    // Connected: the question was answered, and so was the request for the connection that follows it.
    ASSERT_TRUE(settles([&] {
      const std::vector<Json::Value> connection = answers.of("get_connection_info");
      return returned && script.done() && questionOn(manager.wizard()) == nullptr &&
             connection.back().isMember("connection");
    })) << "waiting for "
        << script.waiting() << "; " << stateOf(manager, answers)
        << "; warnings: " << dismisser.sheetTexts.join(QStringLiteral(" | ")).toStdString();

    EXPECT_TRUE(dismisser.sheetTexts.isEmpty()) << dismisser.sheetTexts.join(QStringLiteral(" | ")).toStdString();
    const std::vector<Json::Value> devices = sent.of("create_device");
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0]["zid"].asString(), "US");
    EXPECT_EQ(devices[0]["subscription_id"].asString(), "sub-7");
    EXPECT_EQ(devices[0]["account_type"].asString(), c.sentType);
    EXPECT_EQ(reviewed, c.reviews);
    // One wait for the sign-in, one for the device, with or without the review.
    EXPECT_EQ(connecting.shown, 2);
    if (reviewed) {
      EXPECT_EQ(site, LoadStr(StrTable::region_us));
      // The service's policy as the daemon's preview passed it on: its name, its schedule and its scope.
      EXPECT_TRUE(policy.contains(QStringLiteral("Entire device, nightly"))) << policy.toStdString();
      EXPECT_TRUE(schedule.contains(LoadStr(StrTable::daily_backup).arg(QStringLiteral("23:00"))))
          << schedule.toStdString();
      EXPECT_TRUE(scope.contains(LoadStr(StrTable::desc_backup_source_bare_metal))) << scope.toStdString();
    }
    EXPECT_TRUE(question.contains(LoadStr(StrTable::desc_backup_confirm)))
        << question.join(QStringLiteral(" | ")).toStdString();
    EXPECT_EQ(unstyled, 0) << "a button of the question without its style";
    EXPECT_EQ(sent.of("backup_now").size(), c.backUpNow ? 1u : 0u);
    EXPECT_EQ(manager.tray()->state(), korvi::ui::SystemTray::kConnected);
    EXPECT_TRUE(manager.polling());
    EXPECT_FALSE(manager.wizard()->isVisible());
    // The popup opens at the icon after the question, and once more after the connection only when a backup
    // was asked for.
    EXPECT_EQ(popups.size(), c.backUpNow ? 2 : 1);
  }
}

TEST_F(ClientManagerSignInTest, ARefusedSignInShowsWhyAndTheWelcomePageAgain) {
  struct Case {
    const char* name;
    const char* token;
    Json::Value rule;  // a fault of the service, or null
    Json::Value account;
    bool reviews;  // the refusal comes after the summary
    int code;      // the daemon's error code, whose wording shows
  };
  const Json::Value none(Json::objectValue);
  const Case cases[] = {
      {"a token the service does not know", "not-the-token", Json::Value(), none, false, 15},
      {"the token refused with 403", "browser-token",
       tolvkit::fmt::to_json(R"({"method": "GET", "path": "/api/v1/tokens", "status": 403, "json": {}, "times": -1})"),
       none, false, 4},
      {"the dedup key pair missing", "browser-token", Json::Value(), tolvkit::fmt::to_json(R"({"key_pair": false})"),
       true, 18},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    putBack();
    setAccount("", c.account);
    if (!c.rule.isNull()) world().cloud().script(c.rule);
    ClientManager manager;
    Dismisser dismisser(manager);
    SentRequests sent(manager);
    Answers answers(manager);
    startSignedOut(manager, answers);
    if (HasFatalFailure()) return;

    bool returned = false;
    std::vector<Script::Step> steps = signInSteps(manager, c.token, returned);
    if (c.reviews) {
      steps.push_back({"the summary", [&] { return onSummary(*manager.wizard()); },
                       [&] { manager.wizard()->summaryPage()->doneButton()->click(); }});
    }
    const Script script(std::move(steps));
    ASSERT_TRUE(settles([&] { return returned && script.done() && !dismisser.sheetTexts.isEmpty(); }))
        << "waiting for " << script.waiting() << "; " << stateOf(manager, answers);
    ASSERT_TRUE(settles([&] {
      return manager.wizard()->pages()->currentWidget() == manager.wizard()->welcomePage() &&
             !waiting(*manager.wizard());
    }));

    const std::string failed = c.reviews ? "create_device" : "get_token";
    ASSERT_EQ(answers.of(failed).size(), 1u);
    const Json::Value refusal = answers.of(failed).front();
    EXPECT_EQ(refusal["error"]["code"].asInt(), c.code) << refusal.toStyledString();
    const QString wording = korvi::ui::StringHelper::fromProtocolError(c.code, refusal);
    EXPECT_TRUE(dismisser.sheetTexts.contains(wording))
        << dismisser.sheetTexts.join(QStringLiteral(" | ")).toStdString();
    if (c.code == 18) {
      // The wording links to the console of the zone the device was to join.
      EXPECT_TRUE(wording.contains(QStringLiteral("href=\"https://backup.us.korvi.example\"")))
          << wording.toStdString();
    }
    EXPECT_EQ(sent.of("create_device").size(), c.reviews ? 1u : 0u);
    EXPECT_TRUE(sent.of("backup_now").empty());
    EXPECT_FALSE(manager.awaitingBrowser());
    EXPECT_EQ(manager.tray()->state(), korvi::ui::SystemTray::kNotConnected);
    EXPECT_FALSE(manager.polling());
    EXPECT_TRUE(manager.wizard()->isVisible());
    EXPECT_EQ(questionOn(manager.wizard()), nullptr);
  }
}

}  // namespace
