/*
 * Checks the quota box and the activity window as real widgets, by the text, sizes, pixels, focus
 * and accessible cells they end up with. The quota tests feed a box byte counts, an address or a
 * show, then compare it with figures written out here or worked out by the widget's own formula.
 * The activity tests build LogData with record(), hand a list to showLog and read the rows back
 * through rowId, the cell widgets and the tool tips. The elision test walks the widths one step at
 * a time, which holds the window's halving search to the same answer.
 */
#include <korvi-ui/link/global_connecter.h>
#include <korvi-ui/testing/app_resources.h>
#include <korvi-ui/texts/display_helpers.h>
#include <korvi-ui/texts/str_table.h>
#include <korvi-ui/texts/string_display.h>
#include <korvi-ui/tray/log_widget.h>
#include <korvi-ui/tray/quota_info_widget.h>
#include <tolvmira-qt/services/dpi_info.h>
#include <tolvmira-qt/services/style_manager.h>
#include <tolvmira-qt/testing/gui_environment.h>
#include <tolvmira-qt/testing/qt_print.h>
#include <tolvmira-qt/testing/shown_window.h>

#include <gtest/gtest.h>

#include <json/value.h>

#include <QtCore/QDateTime>
#include <QtGui/QAccessible>
#include <QtGui/QColor>
#include <QtGui/QFontMetrics>
#include <QtGui/QImage>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QProgressBar>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QTableWidget>
#include <QtWidgets/QTextEdit>

#include <string>

namespace quota_and_activity_test {

using korvi::ui::LogData;
namespace St = korvi::ui::StrTable;

// Adds nothing to the shared fixture; it gives the quota tests a suite name apart from the
// activity window's.
class QuotaBoxTest : public korvi::ui::testing::AppWindowTest {};
class ActivityWindowTest : public korvi::ui::testing::AppWindowTest {};

int scaled(int length) { return DPIinfo::getInstance().scaled(length); }

// The body stays a null Json value unless a test passes one, which is enough for type 1102, whose
// expected wording here names nothing from the record.
LogData record(uint64_t id, uint64_t time, int type, Json::Value body = Json::Value()) {
  LogData log;
  log.id = id;
  log.time = time;
  log.type = type;
  log.body = std::move(body);
  return log;
}

// Joins number and unit as updateQuota does and calls the same helper, so the quota test checks
// how the label is put together and not how bytes are rounded.
QString humanReadable(quint64 bytes) {
  std::pair<QString, QString> parts;
  korvi::ui::bytesToHumanReadable(bytes, parts, false);
  return parts.first + QLatin1Char(' ') + parts.second;
}

TEST_F(QuotaBoxTest, QuotaTurnsRedAtNinetyFivePercent) {
  struct Case {
    quint64 quota;
    quint64 used;
    int percent;
    bool red;
  };
  const quint64 gib = 1ull << 30;
  // The percentage is cut off, not rounded: 949 of 1000 is 94.9, which counts as 94 and stays
  // blue, while 950 gives exactly 95 and turns red. A quota of 0 must give 0 percent instead of a
  // division by zero. The pair of 1000 and 949 plain bytes shows that the unit plays no part in
  // the ratio.
  const Case cases[] = {
      {1000 * gib, 950 * gib, 95, true},
      {1000 * gib, 949 * gib, 94, false},
      {1000, 949, 94, false},
      {0, 5 * gib, 0, false},
      {100 * gib, 0, 0, false},
      {100 * gib, 100 * gib, 100, true},
      // More used than the plan now holds: a full red bar, not an overflow.
      {1, ~0ull, 100, true},
  };
  for (Case const& c : cases) {
    // A new box for each case, so a red left by the case before cannot pass for this one's.
    korvi::ui::QuotaInfoWidget box;
    box.updateQuota(c.quota, c.used);
    EXPECT_EQ(box.quotaBar()->maximum(), 100);
    EXPECT_EQ(box.quotaBar()->value(), c.percent) << c.used << " of " << c.quota;
    const QString colour = c.red ? QStringLiteral("#E64040") : QStringLiteral("#0A9CFF");
    EXPECT_EQ(box.quotaText()->text(), QStringLiteral("<div style=\"color: %1\">%2</div> / %3")
                                           .arg(colour, humanReadable(c.used), humanReadable(c.quota)));
    EXPECT_EQ(box.quotaBar()->styleSheet(), getStyleSheet(c.red ? "tray_usage_red" : "tray_usage_blue", false));
  }
  // The bar is drawn in its colour: the chunk's first pixels.
  for (bool red : {true, false}) {
    korvi::ui::QuotaInfoWidget box;
    box.updateQuota(100, red ? 96 : 50);
    const QImage image = box.quotaBar()->grab().toImage();
    // Three scaled pixels in and halfway down lies within the filled part in both rounds: the bar
    // is 172 wide, so even 50 percent fills about 86 of it.
    EXPECT_EQ(image.pixelColor(scaled(3), image.height() / 2),
              red ? QColor(0xe6, 0x40, 0x40) : QColor(0x0a, 0x9c, 0xff));
  }
  // Before the first updateQuota the label holds dashes, so an unknown quota is not mistaken for
  // an empty one.
  korvi::ui::QuotaInfoWidget fresh;
  EXPECT_EQ(fresh.quotaText()->text(), QStringLiteral("-- / --"));
}

TEST_F(QuotaBoxTest, EmailBoxGrowsTwentyPixelsPerWrappedLine) {
  korvi::ui::QuotaInfoWidget box;
  const QFontMetrics metrics(box.emailBox()->font());
  const double scale = DPIinfo::getInstance().getDPI();
  // Widens an address a letter at a time and notes the box's height on each side of every step.
  QString local = QStringLiteral("a");
  int lastLines = -1;
  int steps = 0;
  // The first line count is only noted; after that each change counts as a step. Starting from 0
  // lines, three steps end at 3, which the check after the loop confirms: a skipped line count or
  // a start above 0 would end higher.
  while (steps < 3) {
    const QString email = local + QStringLiteral("@example.com");
    // The same sum as in setEmail: the width is brought back to unscaled pixels, 5 is added and
    // the fraction dropped. At factor 1 a text 166 wide gives 171 and no extra line, so the box is
    // 28 high; one of 167 gives 172, one line more and a height of 48.
    const int w = static_cast<int>(metrics.horizontalAdvance(email) / scale + 5);
    const int lines = w / 172;
    box.setEmail(email);
    EXPECT_EQ(box.emailBox()->height(), static_cast<int>((28 + 20 * lines) * scale)) << email.toStdString();
    if (lines != lastLines) {
      if (lastLines >= 0) ++steps;
      lastLines = lines;
    }
    local += QLatin1Char('m');
  }
  EXPECT_EQ(lastLines, 3);
  box.setEmail(QStringLiteral("me@example.com"));
  // The height must come down again too, since the box is reused when another address is set.
  EXPECT_EQ(box.emailBox()->height(), scaled(28));
  EXPECT_TRUE(box.emailBox()->toHtml().contains(QStringLiteral("me@example.com")));
  // An address is shown as text, never as markup.
  box.setEmail(QStringLiteral("<b>x</b>@example.com"));
  EXPECT_EQ(box.emailBox()->toPlainText(), QStringLiteral("<b>x</b>@example.com"));
}

TEST_F(QuotaBoxTest, EachShowingAsksForFreshQuotaAndRolesHideIt) {
  // Listens on the hub rather than on the box, so the forwarding set up in the box's constructor
  // is tested along with the signal.
  QSignalSpy asked(korvi::ui::GlobalConnecter::getInstance(), &korvi::ui::GlobalConnecter::sigUpdateQuota);
  korvi::ui::QuotaInfoWidget box;
  EXPECT_EQ(asked.size(), 0);
  box.show();
  EXPECT_EQ(asked.size(), 1);
  // Hiding must not ask; only the second show may raise the count to 2.
  box.hide();
  box.show();
  EXPECT_EQ(asked.size(), 2);
  box.changeButtonDisplayForUserRole(false);
  // isVisible is true only while the parents are shown as well, so these two checks mean something
  // only because the box is on screen by now.
  EXPECT_FALSE(box.quotaArea()->isVisible());
  box.changeButtonDisplayForUserRole(true);
  EXPECT_TRUE(box.quotaArea()->isVisible());
}

// The id sits in the event column's item under UserRole, not in the label over it. A row that
// doesn't exist has no item to read, so callers check the row count first.
uint64_t rowId(QTableWidget const& table, int row) { return table.item(row, 1)->data(Qt::UserRole).value<quint64>(); }

TEST_F(ActivityWindowTest, KeepsTheNewestHundredNewestOnTop) {
  QList<LogData> records;
  const uint64_t t0 = 1'700'000'000;
  // Ids rise from 1 to 120, so none is skipped as old and the limit alone cuts the list: 21 to 120
  // remain, with 120 in row 0 and 21 in row 99.
  for (uint64_t id = 1; id <= 120; ++id) records.append(record(id, t0 + id, 1102));
  korvi::ui::LogWidget window;
  window.showLog(records);
  QTableWidget& table = *window.logTable();
  ASSERT_EQ(table.rowCount(), 100);
  for (int row = 0; row < 100; ++row) EXPECT_EQ(rowId(table, row), 120u - row);
  auto* time = qobject_cast<QLabel*>(table.cellWidget(0, 0));
  ASSERT_NE(time, nullptr);
  // Formatted in local time here as in the window, so the test passes in whatever time zone it
  // runs.
  const QString when = QDateTime::fromSecsSinceEpoch(t0 + 120).toString(QStringLiteral("yyyy/MM/dd hh:mm:ss"));
  EXPECT_EQ(time->text(), when);
  EXPECT_EQ(time->toolTip(), when);
  EXPECT_EQ(table.item(0, 1)->toolTip(), QStringLiteral("Backup task was complete."));
  // Rebuilt on every call: an empty list leaves an empty table.
  window.showLog({});
  EXPECT_EQ(table.rowCount(), 0);
}

// On a display at 96 DPI (factor 1.33) each header stands over its column, as at factor 1.
TEST_F(ActivityWindowTest, EachHeaderStandsOverItsColumnOnAScaledDisplay) {
  TOLVMIRA_RUN_AT(96, 1);
  korvi::ui::LogWidget window;
  window.showLog({record(1, 1'700'000'000, 1102)});
  window.show();
  // Column positions are read only after the window is up, when its layouts have placed both
  // tables.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  for (int column : {0, 1}) {
    const QWidget* header = window.headerTable()->cellWidget(0, column);
    const QWidget* cell = window.logTable()->cellWidget(0, column);
    ASSERT_NE(header, nullptr);
    ASSERT_NE(cell, nullptr);
    // The two cells belong to different tables, so their positions are comparable only once both
    // are mapped to the window.
    EXPECT_EQ(header->mapTo(&window, QPoint(0, 0)).x(), cell->mapTo(&window, QPoint(0, 0)).x()) << column;
  }
}

// Close is the window's main button, teal like every other.
TEST_F(ActivityWindowTest, TheCloseButtonIsTeal) {
  korvi::ui::LogWidget window;
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  const QImage face = window.closeButton()->grab().toImage();
  // Four pixels in from the left at half height, to meet the button's face rather than its centred
  // text.
  EXPECT_EQ(face.pixelColor(4, face.height() / 2).name(), QStringLiteral("#00a282"));
}

// The rows are labels drawn over empty cells; assistive tools read the cells, which carry the same words.
TEST_F(ActivityWindowTest, AssistiveToolsReadEachRecordFromItsCells) {
  Json::Value body(Json::objectValue);
  body["email"] = "bea@example.com";
  const uint64_t t0 = 1'700'000'000;
  korvi::ui::LogWidget window;
  window.showLog({record(1, t0, 1102), record(2, t0 + 60, 5001, body)});
  QAccessibleInterface* table = QAccessible::queryAccessibleInterface(window.logTable());
  ASSERT_NE(table, nullptr);
  ASSERT_NE(table->tableInterface(), nullptr);
  const auto cellText = [&](int row, int column) {
    QAccessibleInterface* cell = table->tableInterface()->cellAt(row, column);
    // A missing cell yields a text that matches no expectation, so the test fails with a readable
    // message instead of a null access.
    return cell != nullptr ? cell->text(QAccessible::Name) : QStringLiteral("(no cell)");
  };
  // The record given last has the higher id and so stands in row 0.
  EXPECT_EQ(cellText(0, 1), QStringLiteral("Account bea@example.com was signed in."));
  EXPECT_EQ(cellText(0, 0), QDateTime::fromSecsSinceEpoch(t0 + 60).toString(QStringLiteral("yyyy/MM/dd hh:mm:ss")));
  EXPECT_EQ(cellText(1, 1), QStringLiteral("Backup task was complete."));
}

TEST_F(ActivityWindowTest, ARecordNotNewerThanTheTopRowIsLeftOut) {
  struct Case {
    std::vector<uint64_t> ids;
    std::vector<uint64_t> rows;  // top first
  };
  // Each id is measured against the last one accepted, not against its neighbour: in 5, 3, 6 the 3
  // is dropped and 6 is still compared with 5. Of equal ids the first stays.
  const Case cases[] = {
      {{1, 2, 2, 3}, {3, 2, 1}},
      {{5, 3, 6}, {6, 5}},
      {{7, 7, 7}, {7}},
      // Ids beyond 32 bits compare whole: the low half alone would let the older record in, or keep the newer out.
      {{0x100000005ull, 6}, {0x100000005ull}},
      {{0xFFFFFFFFull, 0x100000000ull}, {0x100000000ull, 0xFFFFFFFFull}},
  };
  for (Case const& c : cases) {
    QList<LogData> records;
    // All records share one time and type, so the id alone can decide which of them become rows.
    for (uint64_t id : c.ids) records.append(record(id, 1'700'000'000, 1102));
    korvi::ui::LogWidget window;
    window.showLog(records);
    ASSERT_EQ(window.logTable()->rowCount(), static_cast<int>(c.rows.size())) << c.ids.size();
    for (std::size_t row = 0; row < c.rows.size(); ++row) EXPECT_EQ(rowId(*window.logTable(), row), c.rows[row]);
  }
}

TEST_F(ActivityWindowTest, LongWordingIsElidedInStepsOfTen) {
  Json::Value body(Json::objectValue);
  std::string path;
  // Forty folders make a path of 1150 characters, far more than three lines of 20 pixels can hold
  // at the label's width.
  for (int i = 0; i < 40; ++i) path += "/a-folder-with-a-long-name-" + std::to_string(i);
  body["path"] = path;
  const LogData longRecord = record(2, 1'700'000'000, 6003, body);
  const LogData shortRecord = record(1, 1'700'000'000, 1102);
  // Lays out a separate label with the style, wrapping and width of the window's own and returns
  // its height for one elision width. It goes through adjustSize, where the window asks
  // heightForWidth, so the two ways of measuring have to agree as well.
  const auto heightAt = [](LogData const& log, int n) {
    QLabel probe;
    probe.setStyleSheet(getStyleSheet("component.lineedit_label", false));
    probe.setWordWrap(true);
    probe.setFixedWidth(scaled(441));
    probe.setText(QStringLiteral("<div style=\"line-height:20px\">") + korvi::ui::formatLogString(log, true, n) +
                  QStringLiteral("</div>"));
    probe.adjustSize();
    return probe.height();
  };
  korvi::ui::LogWidget window;
  window.showLog({shortRecord, longRecord});
  ASSERT_EQ(window.logTable()->rowCount(), 2);
  auto* shortLabel = qobject_cast<QLabel*>(window.logTable()->cellWidget(1, 1));
  auto* longLabel = qobject_cast<QLabel*>(window.logTable()->cellWidget(0, 1));
  ASSERT_NE(shortLabel, nullptr);
  ASSERT_NE(longLabel, nullptr);
  // A short wording fits at the first trial and keeps the widest elision, 1313.
  EXPECT_EQ(shortLabel->text(), QStringLiteral("<div style=\"line-height:20px\">") +
                                    korvi::ui::formatLogString(shortRecord, true, 1313) + QStringLiteral("</div>"));
  // Goes 1313, 1303, 1293 and so on to the first width whose label is at most 60 high; the window
  // must have settled on the same number.
  int n = 1313;
  while (heightAt(longRecord, n) > 60) n -= 10;
  // Makes sure that the record really needed shortening; otherwise the comparison below would say
  // nothing about the search.
  EXPECT_LT(n, 1313);
  EXPECT_EQ(longLabel->text(), QStringLiteral("<div style=\"line-height:20px\">") +
                                   korvi::ui::formatLogString(longRecord, true, n) + QStringLiteral("</div>"));
  EXPECT_EQ(window.logTable()->item(0, 1)->toolTip(), korvi::ui::formatLogString(longRecord, false, 449));
  const double scale = DPIinfo::getInstance().getDPI();
  // The row leaves 20 pixels beside the label's height before scaling: a label 60 high at factor 1
  // gives a row of 80.
  EXPECT_EQ(window.logTable()->rowHeight(0), static_cast<int>((longLabel->height() + 20) * scale));
  // Opened again on the same records (the width now remembered), the rows read the same.
  const QString shownBefore = longLabel->text();
  // showLog drops the old rows and their labels first, so longLabel must not be used after this
  // call; its text was copied beforehand and the new label is fetched again.
  window.showLog({shortRecord, longRecord});
  auto* again = qobject_cast<QLabel*>(window.logTable()->cellWidget(0, 1));
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->text(), shownBefore);
}

TEST_F(ActivityWindowTest, WindowAndItsCloseButton) {
  korvi::ui::LogWidget window;
  EXPECT_EQ(window.size(), QSize(scaled(700), scaled(442)));
  EXPECT_EQ(window.windowTitle(), QStringLiteral("Activity"));
  EXPECT_TRUE(window.windowFlags() & Qt::WindowCloseButtonHint);
  EXPECT_FALSE(window.windowFlags() & Qt::WindowMinimizeButtonHint);
  auto* timeHeader = qobject_cast<QLabel*>(window.headerTable()->cellWidget(0, 0));
  auto* eventHeader = qobject_cast<QLabel*>(window.headerTable()->cellWidget(0, 1));
  ASSERT_NE(timeHeader, nullptr);
  ASSERT_NE(eventHeader, nullptr);
  EXPECT_EQ(timeHeader->text(), QStringLiteral("Date & Time"));
  EXPECT_EQ(eventHeader->text(), QStringLiteral("Event"));
  // Keyboard focus goes only to the active window, so it is activated before the Tab key is tried.
  ASSERT_TRUE(tolvmira::testing::showActiveWindow(window, window.size()));
  EXPECT_EQ(window.closeButton()->text(), QStringLiteral("Close"));
  EXPECT_EQ(window.closeButton()->accessibleName(), QStringLiteral("Close"));
  EXPECT_EQ(window.logTable()->accessibleName(), QStringLiteral("Activity"));
  // Tab goes from the table to the button, and the keyboard closes the window as the mouse does.
  window.logTable()->setFocus(Qt::TabFocusReason);
  // Focus may change only after events have run, so the check is repeated for a while instead of
  // made once.
  QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(window.logTable()));
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(window.closeButton()));
  QTest::keyClick(window.closeButton(), Qt::Key_Space);
  QTRY_VERIFY(!window.isVisible());
  // Closing merely hides the window, so the same object can be shown again for the mouse's turn.
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  QTest::mouseClick(window.closeButton(), Qt::LeftButton);
  EXPECT_FALSE(window.isVisible());
}

}  // namespace quota_and_activity_test
