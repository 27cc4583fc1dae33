/*
 * Runs the tray against a real daemon whose log database was filled beforehand with one record for
 * each worded type. The suite starts the daemon once; each test then puts the app's link on a
 * thread of its own, and ask() sends a request through the hub and waits for its answer. The
 * reply's content goes to the panes and the activity window, whose texts are compared with the
 * wording functions applied to the same records.
 */
#include <korvi-daemon/log/log_db.h>
#include <korvi-ui/link/global_connecter.h>
#include <korvi-ui/link/log_records.h>
#include <korvi-ui/link/service_communicator.h>
#include <korvi-ui/testing/app_resources.h>
#include <korvi-ui/testing/desktop_test.h>
#include <korvi-ui/texts/str_table.h>
#include <korvi-ui/texts/string_display.h>
#include <korvi-ui/texts/string_helper.h>
#include <korvi-ui/tray/backup_schedule_info_widget.h>
#include <korvi-ui/tray/log_widget.h>
#include <korvi-ui/tray/tray_menu.h>
#include <korvi-ui/tray/tray_progress_widget.h>
#include <korvi-ui/tray/tray_status_widget.h>
#include <tolvkit/testing/eventually.h>
#include <tolvmira-qt/testing/qt_print.h>

#include <gtest/gtest.h>

#include <json/value.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtCore/QThread>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>
#include <QtWidgets/QLabel>
#include <QtWidgets/QTableWidget>

#include <ctime>
#include <set>
#include <string>
#include <vector>

namespace tray_daemon_test {

using korvi::ui::GlobalConnecter;
using tolvkit::testing::eventually;
namespace St = korvi::ui::StrTable;

// Every activity-log type the wording knows, from the wording's own table.
std::vector<int> wordedTypes() {
  QFile file(QStringLiteral(KORVI_UI_SOURCE_DIR "/lib/texts/testdata/activity_log_types.txt"));
  EXPECT_TRUE(file.open(QIODevice::ReadOnly | QIODevice::Text));
  std::vector<int> types;
  for (const QByteArray& line : file.readAll().split('\n')) {
    const QList<QByteArray> fields = line.simplified().split(' ');
    // A type's line has exactly three fields; blank lines split into fewer, and a comment that
    // happens to have three words is caught by its #.
    if (fields.size() != 3 || fields[0].startsWith('#')) continue;
    types.push_back(fields[0].toInt());
  }
  return types;
}

// Gives each key a value, so a brace left in a finished wording points to a placeholder that was
// not filled.
Json::Value fullBody() {
  Json::Value body(Json::objectValue);
  for (const char* key : {"volume_name", "task_name", "path", "parent_path", "error_code", "exit_code",
                          "script_result_path", "interval_start", "interval_end", "inode_number", "plan_name"}) {
    body[key] = std::string(key) + "-value";
  }
  body["trigger_event"] = 1;
  body["email"] = "bea@example.com";
  return body;
}

// The daemon's log database, written before the daemon opens it: one record per worded type, oldest first.
void seedLogDatabase(const korvi::testing::DaemonRun::Folders& folders) {
  ASSERT_EQ(LogDB::initialize(folders.workingSpace + "/log-db.sqlite"), 0);
  const uint64_t now = static_cast<uint64_t>(std::time(nullptr));
  for (int type : wordedTypes()) {
    ::LogData record;
    // One hour back, which the progress pane must later word as "1 hour ago". All records share
    // this time, so their order rests on the order of insertion.
    record.time = now - 3600;
    record.type = type;
    record.event = fullBody();
    ASSERT_EQ(LogDB::insertLog(record), 0) << type;
  }
  LogDB::destroy();
}

class TrayDaemonTest : public korvi::ui::testing::DesktopTest {
 protected:
  static void SetUpTestSuite() {
    // The seeding is passed in as a callback because the database's folder is known only once the
    // world exists.
    startWorld([](korvi::ui::testing::DesktopWorld& world) { seedLogDatabase(world.folders()); });
  }

  void SetUp() override {
    DesktopTest::SetUp();
    // A fatal failure in the base's SetUp returns from that function alone, so it is checked here
    // before anything builds on it.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(korvi::ui::testing::useAppResources(QString::fromStdString(dir_.path())));
    // Moved before the thread starts, so the link's queued work runs there. It has no parent,
    // which moveToThread requires, and is deleted when the thread finishes.
    link_->moveToThread(&thread_);
    QObject::connect(&thread_, &QThread::finished, link_, &QObject::deleteLater);
    thread_.start();
  }
  void TearDown() override {
    // The thread must have ended before the fixture goes, as destroying a running QThread aborts
    // the program. If SetUp stopped early, both calls return at once.
    thread_.quit();
    thread_.wait();
  }

  // The daemon's reply to `request`, asked through the app's link as `sender`.
  Json::Value ask(const QObject* sender, Json::Value const& request) {
    GlobalConnecter* hub = GlobalConnecter::getInstance();
    // Both spies are in place before the request is sent, or a quick answer could be missed.
    QSignalSpy done(hub, &GlobalConnecter::sigQueryServiceDone);
    QSignalSpy failed(hub, &GlobalConnecter::sigQueryServiceFailed);
    emit hub->sigQueryService(sender, request);
    EXPECT_TRUE(eventually([&] {
      // An answer queued to this thread is delivered only while its events run, so they are
      // processed on every try.
      QCoreApplication::processEvents();
      return !done.isEmpty() || !failed.isEmpty();
    }));
    EXPECT_TRUE(failed.isEmpty()) << world().daemonOutput();
    // The reply is the signal's second argument. Without one the result is a null value, which the
    // caller's isMember check then reports.
    return done.isEmpty() ? Json::Value() : done.first().at(1).value<Json::Value>();
  }

  QThread thread_;
  korvi::ui::ServiceCommunicator* link_ = new korvi::ui::ServiceCommunicator();
};

TEST_F(TrayDaemonTest, PanesAndActivityWindowFromTheDaemonsStatus) {
  korvi::ui::TrayMenu menu;
  Json::Value request(Json::objectValue);
  request["action"] = "get_status";
  request["log_id"] = 0;
  const Json::Value reply = ask(&menu, request);
  ASSERT_TRUE(reply.isMember("content")) << reply.toStyledString();
  const Json::Value& content = reply["content"];

  menu.updateStatus(content);
  // A daemon never signed in holds no connection: the pane says so, without an age.
  ASSERT_FALSE(content["connected"].asBool()) << content.toStyledString();
  EXPECT_EQ(menu.statusPane()->stateTitle()->text(), St::LoadStr(St::desc_status_error));
  EXPECT_EQ(menu.statusPane()->lastLogText()->toolTip(), korvi::ui::StringHelper::fromProtocolError(5, Json::Value()));
  EXPECT_TRUE(menu.statusPane()->lastLogAge()->isHidden());

  const QList<korvi::ui::LogData> records = korvi::ui::newLogRecords(content["logs"], 0);
  // The database keeps its newest 100: the last 100 worded types, in the order written.
  const std::vector<int> types = wordedTypes();
  ASSERT_EQ(records.size(), 100);
  for (qsizetype i = 0; i < records.size(); ++i) {
    // The first records written have been pushed out: with 130 types, say, record 0 would carry
    // the type at index 30.
    EXPECT_EQ(records[i].type, types[types.size() - 100 + static_cast<std::size_t>(i)]) << i;
  }
  menu.insertLogs(records);
  menu.updateRunningTaskStatus(0x3000, content);
  EXPECT_EQ(menu.progressPane()->lastLogText()->toolTip(), korvi::ui::formatLogString(records.last(), false, 449));
  EXPECT_EQ(menu.progressPane()->lastLogAge()->text(),
            QStringLiteral("<div style=\"line-height:20px\">1 hour ago</div>"));

  menu.showLogWindow();
  // The window has to be on screen for the screenshot further down.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(menu.logWindow()));
  QTableWidget& table = *menu.logWindow()->logTable();
  ASSERT_EQ(table.rowCount(), 100);
  for (int row = 0; row < 100; ++row) {
    // The list runs oldest first and the table newest first, so row 0 is matched with record 99
    // and row 99 with record 0.
    korvi::ui::LogData const& shown = records[records.size() - 1 - row];
    EXPECT_EQ(table.item(row, 1)->data(Qt::UserRole).value<quint64>(), shown.id) << row;
    const QString wording = table.item(row, 1)->toolTip();
    EXPECT_FALSE(wording.isEmpty()) << shown.type;
    EXPECT_EQ(wording, korvi::ui::formatLogString(shown, false, 449)) << shown.type;
    // Placeholders are all filled.
    EXPECT_FALSE(wording.contains(QLatin1Char('{'))) << shown.type << " " << wording.toStdString();
  }
  screenshot(*menu.logWindow(), QStringLiteral("activity"));
  menu.logWindow()->hide();
}

}  // namespace tray_daemon_test
