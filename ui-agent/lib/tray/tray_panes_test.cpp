/*
 * Tests the two panes of the tray menu and the text helpers behind them. Statuses are fed in as
 * JSON, the same form the panes get in use, and the checks read back labels, pictures, bar values
 * and the emitted tray status. The pane tests cover the mapping from status to display, including
 * missing or odd fields, and what must stay unchanged when a field is absent. Others pin down the
 * pure text rules: the age of a record, the width at which a record is cut, the digits of a
 * percentage and the schedule wording.
 */
#include <korvi-ui/testing/app_resources.h>
#include <korvi-ui/texts/display_helpers.h>
#include <korvi-ui/texts/str_table.h>
#include <korvi-ui/texts/string_display.h>
#include <korvi-ui/texts/string_helper.h>
#include <korvi-ui/tray/backup_schedule_info_widget.h>
#include <korvi-ui/tray/last_log_line.h>
#include <korvi-ui/tray/log_age.h>
#include <korvi-ui/tray/tray_progress_widget.h>
#include <korvi-ui/tray/tray_status_widget.h>
#include <tolvmira-qt/services/dpi_info.h>
#include <tolvmira-qt/services/image_manager.h>
#include <tolvmira-qt/testing/qt_print.h>

#include <gtest/gtest.h>

#include <json/reader.h>
#include <json/value.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QDateTime>
#include <QtGui/QFontMetrics>
#include <QtGui/QImage>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>
#include <QtWidgets/QLabel>
#include <QtWidgets/QProgressBar>

#include <memory>
#include <string>

namespace tray_panes_test {

using korvi::ui::LogData;
using korvi::ui::TrayStatus;
namespace St = korvi::ui::StrTable;

class TrayPanesTest : public korvi::ui::testing::AppWindowTest {};

Json::Value parse(std::string const& text) {
  Json::Value value;
  Json::Reader().parse(text, value);
  return value;
}

// Whether `label` shows the picture `name` at the panes' icon size (the status pictures all differ).
bool showsPicture(QLabel const& label, const char* name) {
  // Compares pixels, not names. The null check matters: a name that finds no picture would
  // otherwise match a label that has none either, and the test would pass on two empty images.
  const QImage expected = korvi::ui::scaledPixmap(getGlobalImage(name, ImageManager::Normal), 48).toImage();
  return !expected.isNull() && label.pixmap().toImage() == expected;
}

// -1 is none of the values the tests expect, so a pane that emitted nothing fails the comparison
// instead of crashing on an empty spy.
int lastEmitted(QSignalSpy const& spy) { return spy.isEmpty() ? -1 : spy.last().at(0).value<TrayStatus>(); }

LogData record(uint64_t id, uint64_t time, int type, Json::Value body = Json::Value()) {
  LogData log;
  log.id = id;
  log.time = time;
  log.type = type;
  log.body = std::move(body);
  return log;
}

int scaled(int length) { return DPIinfo::getInstance().scaled(length); }

// The real clock, as the panes measure ages against it. Tests using it choose ages well away from
// the next change of wording.
uint64_t now() { return static_cast<uint64_t>(QDateTime::currentSecsSinceEpoch()); }

TEST_F(TrayPanesTest, StatusPaneShowsTheLastBackupResult) {
  struct Case {
    const char* status;
    St::StringID title;
    const char* image;
    int tray;
  };
  // Statuses 2 to 5 each have a title of their own, though 3 and 5 share picture and tray value.
  // An unknown number, a missing result and a result of the wrong type all fall back to the
  // connected state, and so does a known status once backed_up is false.
  const Case cases[] = {
      {R"({"connected":true,"last_backup_result":{"last_backup_status":2}})", St::desc_status_complete, "status_m_done",
       1},
      {R"({"connected":true,"last_backup_result":{"last_backup_status":3}})", St::desc_status_partial_success,
       "status_m_cancel", 4},
      {R"({"connected":true,"last_backup_result":{"last_backup_status":4}})", St::desc_status_failed, "status_m_error",
       3},
      {R"({"connected":true,"last_backup_result":{"last_backup_status":5}})", St::desc_backup_cancel, "status_m_cancel",
       4},
      {R"({"connected":true,"last_backup_result":{"last_backup_status":7}})", St::desc_status_connected,
       "status_m_idle", 0},
      {R"({"connected":true})", St::desc_status_connected, "status_m_idle", 0},
      {R"({"connected":true,"last_backup_result":"odd"})", St::desc_status_connected, "status_m_idle", 0},
      // Never backed up: ready, whatever the status says.
      {R"({"connected":true,"last_backup_result":{"last_backup_status":2,"backed_up":false}})",
       St::desc_status_connected, "status_m_idle", 0},
      {R"({"connected":true,"last_backup_result":{"last_backup_status":4,"backed_up":true}})", St::desc_status_failed,
       "status_m_error", 3},
  };
  for (Case const& c : cases) {
    // A new pane and spy for each row, so that the count of signals below is exact.
    korvi::ui::TrayStatusWidget pane;
    QSignalSpy spy(&pane, &korvi::ui::TrayStatusWidget::sigTrayStatusChanged);
    // A first update in another state, so that each case shows its own change.
    pane.updateStatus(parse(R"({"connected":false})"));
    pane.updateStatus(parse(c.status));
    EXPECT_EQ(pane.stateTitle()->text(), St::LoadStr(c.title)) << c.status;
    EXPECT_TRUE(showsPicture(*pane.stateIcon(), c.image)) << c.status;
    EXPECT_EQ(lastEmitted(spy), c.tray) << c.status;
    // One signal for the disconnected start and one for the case itself.
    EXPECT_EQ(spy.size(), 2) << c.status;
    // The disconnected start hides the age, so this checks that every one of these states brings
    // it back.
    EXPECT_FALSE(pane.lastLogAge()->isHidden()) << c.status;
  }
}

TEST_F(TrayPanesTest, StatusPaneShowsTheErrorWhenNotConnectedOrFailing) {
  struct Case {
    const char* status;
    int code;
  };
  // An error object is enough for the error state, even when connected and after a complete
  // backup. Without a connection and without a code, 5 is used, but a code that is given wins, as
  // 8 does. An error object without a code counts as code 0 and is still shown as an error.
  const Case cases[] = {
      {R"({"connected":true,"error":{"code":17}})", 17},
      {R"({"connected":true,"error":{"code":3},"last_backup_result":{"last_backup_status":2}})", 3},
      {R"({"connected":false})", 5},
      {R"({})", 5},
      {R"({"connected":false,"error":{"code":8}})", 8},
      {R"({"connected":true,"error":{}})", 0},
  };
  for (Case const& c : cases) {
    korvi::ui::TrayStatusWidget pane;
    pane.show();
    // The record is set first, so that the error has something to push out of the line and the
    // later good status something to bring back.
    pane.setLastLog(record(4, now() - 10, 1102));
    QSignalSpy spy(&pane, &korvi::ui::TrayStatusWidget::sigTrayStatusChanged);
    pane.updateStatus(parse(c.status));
    const QString text = korvi::ui::StringHelper::fromProtocolError(c.code, Json::Value());
    EXPECT_EQ(pane.stateTitle()->text(), St::LoadStr(St::desc_status_error)) << c.status;
    EXPECT_TRUE(showsPicture(*pane.stateIcon(), "status_m_error")) << c.status;
    EXPECT_EQ(pane.lastLogText()->toolTip(), text) << c.status;
    EXPECT_TRUE(pane.lastLogText()->text().startsWith(QStringLiteral("<div style=\"line-height:20px\">")));
    // With the age hidden, the sentence gets the wider 296; together with the age the line is 177
    // wide.
    EXPECT_EQ(pane.lastLogText()->width(), scaled(296)) << c.status;
    EXPECT_TRUE(pane.lastLogAge()->isHidden()) << c.status;
    EXPECT_EQ(lastEmitted(spy), 3) << c.status;
    // Back to a good status: the record and its age return at their usual width.
    pane.updateStatus(parse(R"({"connected":true})"));
    EXPECT_FALSE(pane.lastLogAge()->isHidden());
    EXPECT_EQ(pane.lastLogText()->width(), scaled(177));
    // The expected record has time 0 while the real one is ten seconds old: the wording does not
    // depend on the time, which only shows in the age.
    EXPECT_EQ(pane.lastLogText()->toolTip(), korvi::ui::formatLogString(record(4, 0, 1102), false, 449));
  }
}

TEST_F(TrayPanesTest, AgeOfARecord) {
  // Both the record's time and the current time are passed in, so the exact limits can be tested
  // without the clock.
  const uint64_t t = 1'700'000'000;
  struct Case {
    uint64_t age;
    QString text;
  };
  // The values sit on both sides of each limit. Units are cut, not rounded: 119 seconds is still
  // one minute and 172799 seconds, one short of two days, is still one day. Days are the largest
  // unit, so 400 of them stay days.
  const Case cases[] = {
      {0, QStringLiteral("Just now")},
      {59, QStringLiteral("Just now")},
      {60, QStringLiteral("1 minute ago")},
      {119, QStringLiteral("1 minute ago")},
      {120, QStringLiteral("2 minutes ago")},
      {3599, QStringLiteral("59 minutes ago")},
      {3600, QStringLiteral("1 hour ago")},
      {7200, QStringLiteral("2 hours ago")},
      {86399, QStringLiteral("23 hours ago")},
      {86400, QStringLiteral("1 day ago")},
      {172799, QStringLiteral("1 day ago")},
      {172800, QStringLiteral("2 days ago")},
      {400 * 86400ull, QStringLiteral("400 days ago")},
  };
  for (Case const& c : cases) EXPECT_EQ(korvi::ui::logAgeText(t, t + c.age), c.text) << c.age;
  // A record stamped after the clock (set back since) is not days old.
  EXPECT_EQ(korvi::ui::logAgeText(t + 1, t), QStringLiteral("Just now"));
  // The times are unsigned here, so a plain difference t - (t + 10 * 86400) would wrap round to a
  // huge age; the future has to be caught before subtracting.
  EXPECT_EQ(korvi::ui::logAgeText(t + 10 * 86400, t), QStringLiteral("Just now"));
}

TEST_F(TrayPanesTest, PanesKeepTheDashesUntilAFirstRecord) {
  korvi::ui::TrayStatusWidget status;
  korvi::ui::TrayProgressWidget progress;
  // The second round starts from a pane whose line holds an error sentence. It checks that the
  // dashes come back, which a pane that was never in error cannot show.
  for (int round = 0; round < 2; ++round) {
    status.updateStatus(parse(R"({"connected":true,"last_backup_result":{"last_backup_status":2}})"));
    progress.updateStatus(0x3000, parse(R"({"transfer":{"progress":10}})"));
    EXPECT_EQ(status.lastLogText()->text(), QStringLiteral("--"));
    EXPECT_EQ(status.lastLogAge()->text(), QStringLiteral("--"));
    EXPECT_EQ(progress.lastLogText()->text(), QStringLiteral("--"));
    EXPECT_EQ(progress.lastLogAge()->text(), QStringLiteral("--"));
    // An error in between puts its sentence in the line; the next good status takes it away again.
    status.updateStatus(parse(R"({"connected":false})"));
    EXPECT_NE(status.lastLogText()->text(), QStringLiteral("--"));
  }
  // Exactly two hours old. The wording holds until three hours, so a slow run does not change it.
  const uint64_t made = now() - 7200;
  status.setLastLog(record(9, made, 1102));
  progress.setLastLog(record(9, made, 1102));
  // The records were set before these updates, which carry none: the line has to survive a change
  // of status, and the progress pane even an empty one.
  status.updateStatus(parse(R"({"connected":true})"));
  progress.updateStatus(0x3000, parse(R"({})"));
  for (QLabel* label : {status.lastLogText(), progress.lastLogText()}) {
    // The expected text uses the same width search as the panes, so it holds whatever font is in
    // use. The tooltip is compared with a literal sentence, as it is plain text without markup.
    EXPECT_EQ(label->text(),
              QStringLiteral("<div style=\"line-height:20px\">") +
                  korvi::ui::formatLogString(record(9, made, 1102), true,
                                             korvi::ui::getElidedLengthForLastLog(record(9, made, 1102))) +
                  QStringLiteral("</div>"));
    EXPECT_EQ(label->toolTip(), QStringLiteral("Backup task was complete."));
  }
  for (QLabel* label : {status.lastLogAge(), progress.lastLogAge()}) {
    EXPECT_EQ(label->text(), QStringLiteral("<div style=\"line-height:20px\">2 hours ago</div>"));
  }
}

TEST_F(TrayPanesTest, ARecordIsElidedToTwoLinesAtTheWidestWidthThatFits) {
  // A short wording fits at the first width tried; a long one is cut to the widest width that still fits.
  Json::Value longBody(Json::objectValue);
  // Long enough to need more than two lines at the label's width, so that the search has to cut
  // it.
  longBody["path"] = std::string(
      "/Users/someone/Documents/Projects/an-archive-of-everything/with/a/very/long/path/that/goes/on/and/on/file.txt");
  const LogData shortRecord = record(1, now(), 1102);
  const LogData longRecord = record(2, now(), 6003, longBody);
  const auto height = [](LogData const& log, int n) {
    QLabel probe;
    probe.setAlignment(Qt::AlignTop);
    probe.setWordWrap(true);
    probe.setFixedWidth(scaled(177));
    probe.setText(QStringLiteral("<div style=\"line-height:20px\">") + korvi::ui::formatLogString(log, true, n) +
                  QStringLiteral(" .</div>"));
    // The height is only meaningful after this call; until then the label has its old geometry.
    probe.adjustSize();
    return probe.height();
  };
  // 354 is twice the line width of 177, the first width tried for two lines.
  EXPECT_EQ(korvi::ui::getElidedLengthForLastLog(shortRecord), 354);
  const int n = korvi::ui::getElidedLengthForLastLog(longRecord);
  EXPECT_LT(n, 354);
  // Together with the next check this shows that n is the limit: n fits into two lines and n + 1
  // no longer does.
  EXPECT_LE(height(longRecord, n), scaled(40));
  EXPECT_GT(height(longRecord, n + 1), scaled(40));
  // Asked again (every poll), the answer stays the same.
  EXPECT_EQ(korvi::ui::getElidedLengthForLastLog(longRecord), n);
  korvi::ui::TrayStatusWidget pane;
  pane.setLastLog(longRecord);
  // The tooltip does not follow the search: it is formatted with 449 however narrow the line had
  // to be cut.
  EXPECT_EQ(pane.lastLogText()->toolTip(), korvi::ui::formatLogString(longRecord, false, 449));
  EXPECT_EQ(pane.lastLogText()->text(), QStringLiteral("<div style=\"line-height:20px\">") +
                                            korvi::ui::formatLogString(longRecord, true, n) + QStringLiteral("</div>"));
}

TEST_F(TrayPanesTest, ProgressPaneShowsThreeSignificantDigits) {
  struct Case {
    double progress;
    QString text;
    int bar;
  };
  // Below 10 there are two decimals, from 10 on one, and trailing zeros go. The bar takes the
  // rounded figure times 100: 45.67 is shown as 45.7 and gives 4570, not 4567. Rounding can carry
  // over, as 9.999 becomes 10 and 99.96 becomes 100, and 0.004 disappears into 0.
  const Case cases[] = {
      {5.12345, QStringLiteral("(5.12%)"), 512}, {45.67, QStringLiteral("(45.7%)"), 4570},
      {100, QStringLiteral("(100%)"), 10000},    {0, QStringLiteral("(0%)"), 0},
      {0.004, QStringLiteral("(0%)"), 0},        {99.96, QStringLiteral("(100%)"), 10000},
      {9.999, QStringLiteral("(10%)"), 1000},    {0.125, QStringLiteral("(0.13%)"), 13},
  };
  for (Case const& c : cases) {
    korvi::ui::TrayProgressWidget pane;
    QSignalSpy spy(&pane, &korvi::ui::TrayProgressWidget::sigTrayStatusChanged);
    Json::Value status(Json::objectValue);
    status["transfer"]["progress"] = c.progress;
    pane.updateStatus(0x3000, status);
    EXPECT_EQ(pane.percentText()->text(), c.text) << c.progress;
    EXPECT_EQ(pane.progressBar()->value(), c.bar) << c.progress;
    // The value of a running task, the one tray status this pane is expected to emit.
    EXPECT_EQ(lastEmitted(spy), 2);
    // Without transfer progress the bar, the figure and the colour stay.
    pane.updateStatus(0x3000, parse(R"({"connected":true})"));
    EXPECT_EQ(pane.percentText()->text(), c.text);
    EXPECT_EQ(pane.progressBar()->value(), c.bar);
    // Still one signal after two updates: the second had no progress and must not emit.
    EXPECT_EQ(spy.size(), 1);
  }
  korvi::ui::TrayProgressWidget pane;
  EXPECT_EQ(pane.percentText()->text(), QStringLiteral("(--)"));
  // A wild figure neither overflows nor leaves the bar's range.
  pane.updateStatus(0x3000, parse(R"({"transfer":{"progress":1e300}})"));
  // 1e300 does not fit into an integer, so the figure has to be limited before it is converted;
  // afterwards the bar stands at its maximum.
  EXPECT_EQ(pane.progressBar()->value(), 10000);
  pane.updateStatus(0x3000, parse(R"({"transfer":{"progress":"half"}})"));
  // Progress of the wrong type counts as 0 and pulls the bar down from 10000, unlike missing
  // progress, which leaves it where it was.
  EXPECT_EQ(pane.progressBar()->value(), 0);
}

// "Backing up..." and its percentage read as two words, whichever title is shown.
TEST_F(TrayPanesTest, ProgressTitleAndPercentageStandABlankApart) {
  korvi::ui::TrayProgressWidget pane;
  // Positions only mean something once the pane has been laid out, so it is shown and awaited
  // first.
  pane.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&pane));
  // The two codes give two titles of different length, and the percentage has to keep its distance
  // from both.
  for (int code : {0x3000, 0x3001}) {
    pane.updateStatus(code, parse(R"({"transfer":{"progress":95}})"));
    // A new text makes the layout move the labels through a posted event; without this the
    // positions would be those of the previous title.
    QCoreApplication::processEvents();
    const QLabel* title = pane.runTitle();
    // The end is measured from the text itself, because the label can be wider than what it shows.
    const int titleEnd = title->x() + QFontMetrics(title->font()).horizontalAdvance(title->text());
    EXPECT_GE(pane.percentText()->x() - titleEnd, 4) << code;
  }
}

TEST_F(TrayPanesTest, ProgressTitleSaysPreparingForTheFirstSteps) {
  // Only 0x3001 and 0x3002 are preparing steps. The neighbours on both sides, 0x3000 and 0x3003,
  // have the general title, as does 0x4000 further off.
  const std::pair<int, St::StringID> cases[] = {
      {0x3001, St::desc_backup_preparing}, {0x3002, St::desc_backup_preparing}, {0x3000, St::desc_status_backup},
      {0x3003, St::desc_status_backup},    {0x4000, St::desc_status_backup},
  };
  korvi::ui::TrayProgressWidget pane;
  for (auto const& [code, title] : cases) {
    // The status is null, so the title has to come from the code alone. One pane takes all the
    // codes in turn, which also checks that the preparing title goes away again.
    pane.updateStatus(code, Json::Value());
    EXPECT_EQ(pane.runTitle()->text(), St::LoadStr(title)) << code;
    EXPECT_EQ(pane.runTitle()->toolTip(), St::LoadStr(title)) << code;
  }
}

TEST_F(TrayPanesTest, ScheduleTexts) {
  // Made from local date and time, so the expected texts hold in whatever time zone the test runs.
  const qint64 last = QDateTime(QDate(2026, 3, 4), QTime(5, 6)).toSecsSinceEpoch();
  const qint64 next = QDateTime(QDate(2026, 12, 31), QTime(23, 59)).toSecsSinceEpoch();
  struct Case {
    std::string status;
    QString lastText;
    QString nextText;
  };
  // A time of 0 reads the same as no time at all, for the last backup as for the next. Without a
  // next time the schedule type decides: 3 and 4 have a wording of their own, while 1 ends up as
  // no schedule.
  const Case cases[] = {
      {R"({"connected":true})", QStringLiteral("Not backed up yet"), QStringLiteral("No backup schedule")},
      {R"({"connected":true,"last_backup_result":{"last_backup_time":0},"next_backup_time":0})",
       QStringLiteral("Not backed up yet"), QStringLiteral("No backup schedule")},
      {R"({"connected":true,"last_backup_result":{"last_backup_time":)" + std::to_string(last) +
           R"(},"next_backup_time":)" + std::to_string(next) + "}",
       QStringLiteral("2026/03/04 05:06"), QStringLiteral("2026/12/31 23:59")},
      {R"({"connected":true,"schedule_type":3})", QStringLiteral("Not backed up yet"),
       QStringLiteral("Backup by event")},
      {R"({"connected":true,"schedule_type":4})", QStringLiteral("Not backed up yet"),
       QStringLiteral("Automated daily backup")},
      {R"({"connected":true,"schedule_type":1})", QStringLiteral("Not backed up yet"),
       QStringLiteral("No backup schedule")},
  };
  for (Case const& c : cases) {
    korvi::ui::TrayStatusWidget pane;
    pane.updateStatus(parse(c.status));
    EXPECT_EQ(pane.scheduleBox()->lastValue()->text(), c.lastText) << c.status;
    EXPECT_EQ(pane.scheduleBox()->nextValue()->text(), c.nextText) << c.status;
  }
  // A time schedule without a time, or a kind unknown, keeps what the box showed.
  korvi::ui::BackupScheduleInfoWidget box;
  // Puts a known text into the box, so that the calls after it can be seen to leave it alone.
  box.setScheduleType(korvi::ui::ScheduleEvent);
  box.setScheduleType(korvi::ui::ScheduleTime);
  EXPECT_EQ(box.nextValue()->text(), QStringLiteral("Backup by event"));
  // The cast yields a value outside the kinds the box has a text for.
  box.setScheduleType(static_cast<korvi::ui::ScheduleSettingType>(0));
  EXPECT_EQ(box.nextValue()->text(), QStringLiteral("Backup by event"));
  // The time itself is what replaces the text; naming the kind before was not enough.
  box.setNextBackupTime(static_cast<quint64>(next));
  EXPECT_EQ(box.nextValue()->text(), QStringLiteral("2026/12/31 23:59"));
}

}  // namespace tray_panes_test
