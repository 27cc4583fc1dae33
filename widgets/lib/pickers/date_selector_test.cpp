/*
 * Drives a date selector in a shown window with real mouse and key events, then checks its one
 * row, its drop-down calendar and the signals between the two. The fixture builds a fresh window
 * for each test, and the helpers open the popup and fetch the calendar's inner widgets by object
 * name, so those names are part of what is tested. Tests that open the popup wait for it first,
 * since a click on a hidden calendar would prove nothing.
 */
#include <tolvmira-qt/pickers/tolv_calander_view.h>
#include <tolvmira-qt/pickers/tolv_date_selector.h>
#include <tolvmira-qt/services/component_strings.h>
#include <tolvmira-qt/testing/qt_print.h>
#include <tolvmira-qt/testing/shown_window.h>
#include <tolvmira-qt/testing/styled_gui_test.h>

#include <gtest/gtest.h>

#include <QtTest/QSignalSpy>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QCalendarWidget>
#include <QtWidgets/QMenu>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QTableView>
#include <QtWidgets/QTableWidget>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include <memory>

namespace {

const char* const kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                               "July",    "August",   "September", "October", "November", "December"};

// The English names of the desktop app's string table, and a shown window with a date selector.
class DateSelectorTest : public tolvmira::testing::StyledGuiTest {
 protected:
  // A fatal failure in the base SetUp only returns from that function, so it has to be tested here
  // before the fixture goes on.
  void SetUp() override {
    StyledGuiTest::SetUp();
    if (HasFatalFailure()) return;
    QMap<QString, QString> strings = {{QStringLiteral("today"), QStringLiteral("Today")},
                                      {QStringLiteral("accessible_calendar"), QStringLiteral("Calendar")},
                                      {QStringLiteral("accessible_calendar_prev_month"), QStringLiteral("Previous")},
                                      {QStringLiteral("accessible_calendar_next_month"), QStringLiteral("Next")}};
    const char* const days[][2] = {{"sunday", "Sunday"},       {"monday", "Monday"},     {"tuesday", "Tuesday"},
                                   {"wednesday", "Wednesday"}, {"thursday", "Thursday"}, {"friday", "Friday"},
                                   {"saturday", "Saturday"}};
    for (const auto& day : days) strings.insert(QString::fromLatin1(day[0]), QString::fromLatin1(day[1]));
    const char* const keys[] = {"month_jan", "month_feb", "month_mar", "month_apr", "month_may", "month_jun",
                                "month_jul", "month_aug", "month_sep", "month_oct", "month_nov", "month_dec"};
    // Keys and names are paired by index: i = 2 stores "March" under "month_mar". Both arrays must
    // therefore keep calendar order.
    for (int i = 0; i < 12; ++i) strings.insert(QString::fromLatin1(keys[i]), QString::fromLatin1(kMonths[i]));
    // Has to come before the selector is built, because the calendar reads its labels inside its
    // constructor.
    ComponentStrings::getInstance().installStrings(strings);
    // The window owns the selector through Qt's parent link, so the raw selector pointer stays
    // valid just as long as this one lives.
    window = std::make_unique<QWidget>();
    auto* column = new QVBoxLayout(window.get());
    selector = new TolvDateSelector(QStringLiteral("Pick a day"), window.get());
    column->addWidget(selector);
    column->addStretch();
    ASSERT_TRUE(tolvmira::testing::showActiveWindow(*window, QSize(320, 400)));
  }

  TolvCalanderView* view() const { return selector->getCalendarView(); }
  template <typename T>
  T* part(const char* name) const {
    // Searches the whole tree under the view, at any depth, and gives null when no child has both
    // this name and type T.
    return view()->findChild<T*>(QString::fromLatin1(name));
  }
  QToolButton* monthButton() const { return part<QToolButton>("qt_calendar_monthbutton"); }

  // Returns false if the calendar is still hidden when the wait times out. Callers wrap it in
  // ASSERT_TRUE so that a test stops there.
  bool openPopup() {
    selector->showPopup();
    return QTest::qWaitFor([&] { return view()->isVisible(); });
  }

  std::unique_ptr<QWidget> window;
  TolvDateSelector* selector = nullptr;
};

// Follows a day from the click in the grid, through the calendar's signal, to the text and data of
// the combo box row.
TEST_F(DateSelectorTest, PickingADayLeavesItAsTheOneRowAndCloses) {
  ASSERT_EQ(selector->count(), 1);
  EXPECT_EQ(selector->currentText(), QStringLiteral("Pick a day"));
  EXPECT_TRUE(selector->currentData().toDate().isNull());
  // The selector scales its height of 32, so this number holds where the scale factor is one.
  EXPECT_EQ(selector->height(), 32);

  ASSERT_TRUE(openPopup());
  view()->setCurrentPage(2025, 3);
  auto* days = part<QTableView>("qt_calendar_calendarview");
  ASSERT_NE(days, nullptr);
  // March 2025 starts on a Saturday: its 5th is the first cell reading 5 (the other one is April's).
  QModelIndex fifth;
  // Both loops stop once a match is found. Scanning row by row reaches March 5th before April 5th
  // in the last rows, and the later match can't overwrite the first.
  for (int row = 0; row < days->model()->rowCount() && !fifth.isValid(); ++row) {
    for (int column = 0; column < days->model()->columnCount() && !fifth.isValid(); ++column) {
      const QModelIndex cell = days->model()->index(row, column);
      if (cell.data().toString() == QStringLiteral("5")) fifth = cell;
    }
  }
  ASSERT_TRUE(fifth.isValid());
  // An item view takes its mouse input on the viewport, and visualRect gives coordinates in that
  // same widget.
  QTest::mouseClick(days->viewport(), Qt::LeftButton, {}, days->visualRect(fifth).center());
  ASSERT_TRUE(QTest::qWaitFor([&] { return !view()->isVisible(); })) << "picking a day closes the drop-down";
  // Still one row: the picked date replaces the placeholder instead of joining it.
  ASSERT_EQ(selector->count(), 1);
  EXPECT_EQ(selector->currentText(), QStringLiteral("2025-03-05"));
  EXPECT_EQ(selector->currentData().toDate(), QDate(2025, 3, 5));

  // An invalid date takes the early branch of dateSelect, which puts the placeholder back.
  selector->dateSelect(QDate());
  ASSERT_EQ(selector->count(), 1);
  EXPECT_EQ(selector->itemText(0), QStringLiteral("Pick a day"));
}

TEST_F(DateSelectorTest, AReleaseInsideTheCalendarKeepsItOpen) {
  ASSERT_TRUE(openPopup());
  EXPECT_EQ(view()->size(), QSize(280, 260));
  // The combo box emits activated when the user picks a row, so an empty spy shows that no click
  // below counted as a pick.
  QSignalSpy activated(selector, &QComboBox::activated);
  // The click goes to the viewport and the extra release to the view itself, because the selector
  // installs a separate release filter on each of them.
  QTest::mouseClick(view()->viewport(), Qt::LeftButton, {}, QPoint(10, 10));
  QTest::mouseRelease(view(), Qt::LeftButton, {}, QPoint(3, 3));
  // Lets pending events run, so that a close that was merely queued would show up in the next
  // check.
  QTest::qWait(0);
  EXPECT_TRUE(view()->isVisible());
  EXPECT_TRUE(activated.isEmpty());
  // A click on the navigation bar's empty part is swallowed as well.
  QWidget* bar = part<QWidget>("qt_calendar_navigationbar");
  ASSERT_NE(bar, nullptr);
  QTest::mouseClick(bar, Qt::LeftButton, {}, QPoint(bar->width() / 2, 2));
  EXPECT_TRUE(view()->isVisible());
  selector->hidePopup();
}

// Checks that labels come from the installed strings, and that the month button keeps them however
// the page is turned: by code, by the arrows or by the menu.
TEST_F(DateSelectorTest, TheWeekdayRowAndTheMonthNamesAreTheLibrarys) {
  auto* header = part<QTableWidget>("qt_calendar_weekdayview");
  ASSERT_NE(header, nullptr);
  QStringList letters;
  // The weekday letters are cells in row 0 of a table, not header sections; the table's own
  // headers are hidden.
  for (int column = 0; column < header->columnCount(); ++column) letters.append(header->item(0, column)->text());
  EXPECT_EQ(letters.join(QLatin1Char(' ')), QStringLiteral("S M T W T F S"));
  EXPECT_EQ(view()->calendar()->firstDayOfWeek(), Qt::Sunday);

  QMenu* menu = monthButton()->menu();
  ASSERT_NE(menu, nullptr);
  QStringList items;
  for (QAction* action : menu->actions()) items.append(action->text());
  EXPECT_EQ(items.join(QLatin1Char(',')), QStringLiteral("Jan,Feb,Mar,Apr,May,Jun,Jul,Aug,Sep,Oct,Nov,Dec"));
  // Nothing has turned the page yet, so this is the label set during construction. QDate counts
  // months from 1 and the array from 0.
  EXPECT_EQ(monthButton()->text(), QString::fromLatin1(kMonths[QDate::currentDate().month() - 1]));

  ASSERT_TRUE(openPopup());
  view()->setCurrentPage(2025, 3);
  EXPECT_EQ(monthButton()->text(), QStringLiteral("March"));
  QTest::mouseClick(part<QToolButton>("qt_calendar_nextmonth"), Qt::LeftButton);
  EXPECT_EQ(view()->calendar()->monthShown(), 4);
  EXPECT_EQ(monthButton()->text(), QStringLiteral("April"));
  // Two steps back from April pass March and end on February.
  QTest::mouseClick(part<QToolButton>("qt_calendar_prevmonth"), Qt::LeftButton);
  QTest::mouseClick(part<QToolButton>("qt_calendar_prevmonth"), Qt::LeftButton);
  EXPECT_EQ(monthButton()->text(), QStringLiteral("February"));
  // Index 5 is the sixth entry, June. Triggering the action runs the same slots as a pick by hand:
  // one turns the page, the other writes the label.
  menu->actions().at(5)->trigger();
  EXPECT_EQ(view()->calendar()->monthShown(), 6);
  EXPECT_EQ(monthButton()->text(), QStringLiteral("June"));
  EXPECT_EQ(part<QToolButton>("qt_calendar_prevmonth")->accessibleName(), QStringLiteral("Previous"));
  selector->hidePopup();
}

// The second click finds today selected already, so the calendar has no change to announce; the
// view has to emit the signal itself.
TEST_F(DateSelectorTest, TodayIsReportedAlsoWhenSelectedAlready) {
  QSignalSpy picked(view(), &TolvCalanderView::sigDateSelect);
  ASSERT_TRUE(openPopup());
  auto* today = part<QPushButton>("qt_calendar_today_button");
  ASSERT_NE(today, nullptr);
  EXPECT_EQ(today->text(), QStringLiteral("Today"));
  QTest::mouseClick(today, Qt::LeftButton);
  // Exactly one report per click: selecting the date from code makes the calendar emit neither
  // clicked nor activated.
  ASSERT_EQ(picked.count(), 1);
  EXPECT_EQ(picked.at(0).at(0).toDate(), QDate::currentDate());
  EXPECT_EQ(selector->currentData().toDate(), QDate::currentDate());
  ASSERT_TRUE(QTest::qWaitFor([&] { return !view()->isVisible(); }));

  ASSERT_TRUE(openPopup());
  EXPECT_EQ(view()->calendar()->selectedDate(), QDate::currentDate());
  // The button pointer is still good, since closing the popup hides the calendar without deleting
  // it.
  QTest::mouseClick(today, Qt::LeftButton);
  ASSERT_EQ(picked.count(), 2);
  EXPECT_EQ(picked.at(1).at(0).toDate(), QDate::currentDate());
}

TEST_F(DateSelectorTest, ClearingShowsThePlaceholderAndTheCurrentMonth) {
  selector->dateSelect(QDate(2021, 7, 14));
  ASSERT_EQ(selector->currentText(), QStringLiteral("2021-07-14"));
  // Makes sure the page really moved to 2021, so that the year check after clearDate shows a
  // change.
  ASSERT_EQ(view()->calendar()->yearShown(), 2021);
  selector->clearDate();
  ASSERT_EQ(selector->count(), 1);
  EXPECT_EQ(selector->currentIndex(), 0);
  EXPECT_EQ(selector->currentText(), QStringLiteral("Pick a day"));
  EXPECT_TRUE(selector->currentData().toDate().isNull());
  EXPECT_EQ(view()->calendar()->yearShown(), QDate::currentDate().year());
  EXPECT_EQ(view()->calendar()->monthShown(), QDate::currentDate().month());
}

TEST_F(DateSelectorTest, TabWalksTheCalendarsChain) {
  ASSERT_TRUE(openPopup());
  QWidget* const chain[] = {part<QToolButton>("qt_calendar_yearbutton"), part<QWidget>("qt_calendar_yearedit"),
                            part<QTableView>("qt_calendar_calendarview"),
                            part<QPushButton>("qt_calendar_today_button")};
  // Focus starts one place before the year button, so the first Tab should land on chain[0].
  part<QToolButton>("qt_calendar_monthbutton")->setFocus();
  // The year edit only shows while the year is edited; the chain skips it then.
  QWidget* expected[] = {chain[0], chain[2], chain[3]};
  for (QWidget* next : expected) {
    // The key goes to whichever widget has the focus now, so each step depends on the one before.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), next) << next->objectName().toStdString();
  }
  // Focus is on the today button by now; one step back must reach the day grid.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
  EXPECT_EQ(QApplication::focusWidget(), chain[2]);
  selector->hidePopup();
}

}  // namespace
