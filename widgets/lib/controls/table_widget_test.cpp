/*
 * Checks a table made of a separate header and a body whose column widths must agree, and a filter
 * field that reports its text on Return. Widths are set off by handing the table a body size
 * directly, by resizing the window and by dragging header edges; each time header and body are
 * compared. The header has one filler section more than the body has columns, so loops over both
 * must leave it out.
 */
#include <tolvmira-qt/controls/resize_signal_table_widget.h>
#include <tolvmira-qt/controls/tolv_filter_bar.h>
#include <tolvmira-qt/controls/tolv_icon_button.h>
#include <tolvmira-qt/controls/tolv_table_widget.h>
#include <tolvmira-qt/services/style_manager.h>
#include <tolvmira-qt/testing/qt_print.h>
#include <tolvmira-qt/testing/shown_window.h>
#include <tolvmira-qt/testing/styled_gui_test.h>

#include <gtest/gtest.h>

#include <QtCore/QTimer>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QHeaderView>
#include <QtWidgets/QMenu>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>

#include <memory>
#include <vector>

namespace {

class TableWidgetTest : public tolvmira::testing::StyledGuiTest {
 protected:
  static TolvTableColumnsInfo nameSizeDate() {
    // The arguments are title, width, whether the user may resize the column, and its share of the
    // free width. The width is a minimum for a column with a share and the starting width for one
    // without. The shares 0.6 and 0.4 add up to 1, so Name and Date use up what Size leaves.
    TolvTableColumnsInfo info;
    EXPECT_EQ(info.addColumn(QStringLiteral("Name"), 200, true, 0.6), 0);
    EXPECT_EQ(info.addColumn(QStringLiteral("Size"), 100, false, 0.0), 1);
    EXPECT_EQ(info.addColumn(QStringLiteral("Date"), 150, true, 0.4), 2);
    return info;
  }

  // The header's and the body's widths of every column, after the body reported a width of `width`.
  static void expectWidths(TolvTableWidget& table, int width, std::vector<int> const& expected) {
    // Calling the slot directly gives an exact width, free of the frame and the scroll bar.
    table.slotTableResized(QSize(width, 300));
    for (std::size_t i = 0; i < expected.size(); ++i) {
      if (i == 3) continue;  // Qt keeps the filler at its least section size.
      EXPECT_EQ(table.getHeader()->sectionSize(static_cast<int>(i)), expected[i]) << width << " column " << i;
      EXPECT_EQ(table.getTable()->horizontalHeader()->sectionSize(static_cast<int>(i)), expected[i])
          << width << " column " << i;
    }
  }
};

TEST_F(TableWidgetTest, ProportionalColumnsShareTheFreeWidth) {
  TolvTableWidget table(nameSizeDate(), nullptr);
  ASSERT_EQ(table.getHeader()->count(), 4) << "three columns and the filler";
  EXPECT_EQ(table.getTable()->columnCount(), 3);
  EXPECT_EQ(table.getHeader()->model()->headerData(0, Qt::Horizontal).toString(), QStringLiteral("Name"));
  EXPECT_EQ(table.getHeader()->model()->headerData(3, Qt::Horizontal).toString(), QString());
  ASSERT_TRUE(tolvmira::testing::showActiveWindow(table, QSize(1000, 300)));
  // 1000 - 100 leaves 900, split into 540 and 360. At 400 the shares would be 180 and 120, so the
  // minimums 200 and 150 hold and the columns together are wider than the body.
  expectWidths(table, 1000, {540, 100, 360, 12});
  expectWidths(table, 400, {200, 100, 150, 12});
  expectWidths(table, 700, {360, 100, 240, 12});

  // Resized for real, the body reports its own size and then its viewport's (inside the frame and the
  // scroll bar's place): the columns fill the viewport.
  table.resize(800, 300);
  QWidget* viewport = table.getTable()->viewport();
  ASSERT_TRUE(QTest::qWaitFor([&] {
    const QHeaderView* header = table.getHeader();
    return header->sectionSize(0) + header->sectionSize(1) + header->sectionSize(2) == viewport->width();
  })) << viewport->width();
  EXPECT_LT(viewport->width(), 800);
  // Date is cut to whole pixels. As the sum above must match exactly, a left-over pixel has to go
  // to another column.
  EXPECT_EQ(table.getTable()->horizontalHeader()->sectionSize(2), static_cast<int>(0.4 * (viewport->width() - 100)));

  TolvTableColumnsInfo info;
  // A share of 0 keeps the column at its 120 while Rest takes everything else, 600 - 120 = 480;
  // the user can still drag it.
  info.addColumn(QStringLiteral("Kept"), 120, true, 0.0);
  info.addColumn(QStringLiteral("Rest"), 50, true, 1.0);
  TolvTableWidget kept(info, nullptr);
  ASSERT_TRUE(tolvmira::testing::showActiveWindow(kept, QSize(600, 300)));
  expectWidths(kept, 600, {120, 480});
  expectWidths(kept, 900, {120, 780});
  EXPECT_EQ(kept.getHeader()->sectionResizeMode(0), QHeaderView::Interactive);

  // Without columns the header still holds its filler.
  TolvTableWidget empty(TolvTableColumnsInfo(), nullptr);
  EXPECT_EQ(empty.getHeader()->count(), 1);
  EXPECT_EQ(empty.getTable()->columnCount(), 0);
}

TEST_F(TableWidgetTest, LengthsFollowTheFactor) {
  // Lengths are 1.5 times the usual ones here: the fixed 100 becomes 150, the minimums 200 and 150
  // become 300 and 225. The widths passed to expectWidths are not scaled.
  TOLVMIRA_RUN_AT(108, 1);
  TolvTableWidget table(nameSizeDate(), nullptr);
  ASSERT_TRUE(tolvmira::testing::showActiveWindow(table, QSize(1000, 300)));
  // Free width 1000 - 150: Name 510 (minimum 300), Date 340 (minimum 225).
  expectWidths(table, 1000, {510, 150, 340, 18});
  // 500 - 150 leaves 350, whose shares 210 and 140 fall below both minimums.
  expectWidths(table, 500, {300, 150, 225, 18});
  EXPECT_EQ(table.getTable()->verticalHeader()->defaultSectionSize(), 42);
  EXPECT_EQ(table.getHeader()->height(), 45);
}

// Real drags on the header's section edges: a resizable column follows and so does the body; the fixed
// column and the filler do not move.
TEST_F(TableWidgetTest, DraggingAHeaderEdgeResizesTheBodyColumn) {
  TolvTableWidget table(nameSizeDate(), nullptr);
  ASSERT_TRUE(tolvmira::testing::showActiveWindow(table, QSize(1000, 300)));
  QHeaderView* header = table.getHeader();
  // Sets known starting widths of 540, 100 and 360, which the cases below build on.
  table.slotTableResized(QSize(1000, 300));
  ASSERT_EQ(header->sectionSize(0), 540);
  QWidget* target = header->viewport();
  const auto drag = [&](int section, int by) {
    // The last pixel of a section lies in the zone where a press grabs its edge.
    const int edge = header->sectionViewportPosition(section) + header->sectionSize(section) - 1;
    const QPoint from(edge, header->height() / 2);
    QTest::mousePress(target, Qt::LeftButton, {}, from);
    // Moves in quarters of the distance, for 60 at 15, 30, 45 and 60 from the press point. Each
    // event names the left button as held, because a header ends the resize on a move without
    // buttons.
    for (int step = 1; step <= 4; ++step) {
      QMouseEvent move(QEvent::MouseMove, QPointF(from + QPoint(by * step / 4, 0)),
                       QPointF(target->mapToGlobal(from + QPoint(by * step / 4, 0))), Qt::NoButton, Qt::LeftButton,
                       Qt::NoModifier);
      QApplication::sendEvent(target, &move);
    }
    QTest::mouseRelease(target, Qt::LeftButton, {}, from + QPoint(by, 0));
  };
  struct Case {
    const char* name;
    int section;
    int by;
    std::vector<int> widths;
  };
  // Read from the header, as Qt's least section size decides it.
  const int filler = header->sectionSize(3);
  // The rows build on each other: Name stays at 540 + 60 = 600 after the first, Date at 360 - 40 =
  // 320 after the second.
  const Case cases[] = {
      {"name wider", 0, 60, {600, 100, 360, filler}},
      {"date narrower", 2, -40, {600, 100, 320, filler}},
      {"size is fixed", 1, 50, {600, 100, 320, filler}},
      {"the filler is fixed", 3, 50, {600, 100, 320, filler}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    drag(c.section, c.by);
    for (std::size_t i = 0; i < c.widths.size(); ++i) {
      EXPECT_EQ(header->sectionSize(static_cast<int>(i)), c.widths[i]) << i;
      // The body has no column for the filler.
      if (i < 3) {
        EXPECT_EQ(table.getTable()->horizontalHeader()->sectionSize(static_cast<int>(i)), c.widths[i]) << i;
      }
    }
  }
}

TEST_F(TableWidgetTest, TheBodyScrollsTheHeaderAndShowsItsBarWhenNeeded) {
  TolvTableWidget table(nameSizeDate(), nullptr);
  ASSERT_TRUE(tolvmira::testing::showActiveWindow(table, QSize(400, 300)));
  ResizeSignalTableWidget* body = table.getTable();
  EXPECT_FALSE(body->verticalScrollBar()->isVisible());
  body->setRowCount(50);
  ASSERT_TRUE(QTest::qWaitFor([&] { return body->verticalScrollBar()->isVisible(); }));
  body->setRowCount(1);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !body->verticalScrollBar()->isVisible(); }));

  table.getHeader()->resizeSection(0, 900);
  // The columns now need 900 + 100 + 150 = 1150 pixels in a window of 400. The wait makes sure
  // that 150 lies within the range, since setValue clamps to the maximum.
  ASSERT_TRUE(QTest::qWaitFor([&] { return body->horizontalScrollBar()->maximum() > 200; }));
  body->horizontalScrollBar()->setValue(150);
  // Finds the area around the header; the body cannot match, because a QTableWidget is a
  // QAbstractScrollArea but not a QScrollArea.
  auto* area = table.findChild<QScrollArea*>();
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(area->horizontalScrollBar()->value(), 150);
  EXPECT_EQ(table.getHeader()->mapTo(&table, QPoint(0, 0)).x(), -150);

  QSignalSpy resized(body, &ResizeSignalTableWidget::sigResized);
  table.resize(500, 300);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !resized.isEmpty(); }));
  // A scroll area's resize handler hears its viewport's resizes.
  EXPECT_EQ(resized.back().at(0).toSize(), body->viewport()->size());
}

// A shown filter bar above a second field.
class FilterBarTest : public tolvmira::testing::StyledGuiTest {
 protected:
  void SetUp() override {
    StyledGuiTest::SetUp();
    // A failed assertion in the base SetUp only leaves that function, so it has to be checked
    // before a widget is built.
    if (HasFatalFailure()) return;
    bar = std::make_unique<TolvFilterBar>(nullptr);
    ASSERT_TRUE(tolvmira::testing::showActiveWindow(*bar, QSize(300, 28)));
    bar->setFocus();
  }
  std::unique_ptr<TolvFilterBar> bar;
};

TEST_F(FilterBarTest, ReturnReportsTheRawText) {
  QSignalSpy keywords(bar.get(), &TolvFilterBar::sigKeywordChanged);
  // Blanks are reported untrimmed, and Return on an empty field reports an empty keyword.
  const std::pair<const char*, const char*> typed[] = {
      {"report", "report"}, {"", ""}, {"  two words ", "  two words "}};
  for (const auto& [keys, keyword] : typed) {
    // Clearing must be as silent as typing, since the spy is checked right after both.
    bar->clear();
    QTest::keyClicks(bar.get(), QString::fromLatin1(keys));
    EXPECT_TRUE(keywords.isEmpty()) << "typing alone reports nothing";
    QTest::keyClick(bar.get(), Qt::Key_Return);
    ASSERT_EQ(keywords.count(), 1) << keys;
    // takeFirst also empties the spy for the next row.
    EXPECT_EQ(keywords.takeFirst().at(0).toString(), QString::fromLatin1(keyword));
  }
  EXPECT_EQ(bar->height(), 28);
  EXPECT_EQ(bar->searchButton()->geometry(), QRect(4, 2, 34, 24));
  EXPECT_EQ(bar->searchButton()->focusPolicy(), Qt::NoFocus);
  EXPECT_EQ(bar->styleSheet(),
            getStyleSheet("component.lineedit", false) + getStyleSheet("component.filter_bar_padding", false));
}

TEST_F(FilterBarTest, DownOpensTheMenuOrDoesNothing) {
  QTest::keyClicks(bar.get(), QStringLiteral("abc"));
  // Position 1 is neither end of the text, so a cursor moved by the Down key would show.
  bar->setCursorPosition(1);
  QTest::keyClick(bar.get(), Qt::Key_Down);
  EXPECT_EQ(bar->text(), QStringLiteral("abc"));
  EXPECT_EQ(bar->cursorPosition(), 1);
  EXPECT_EQ(QApplication::activePopupWidget(), nullptr);

  QMenu menu;
  menu.addAction(QStringLiteral("Name"));
  menu.addAction(QStringLiteral("Path"));
  bar->setMenu(&menu);
  bool shown = false;
  // The menu runs its own loop; it is looked at and closed from inside it.
  QTimer::singleShot(0, &menu, [&] {
    shown = QTest::qWaitFor([&] { return menu.isVisible(); });
    menu.close();
  });
  // The timer has to be set before this press, which returns only after the menu has closed.
  QTest::keyClick(bar.get(), Qt::Key_Down);
  EXPECT_TRUE(shown);
  EXPECT_EQ(bar->text(), QStringLiteral("abc"));
  EXPECT_EQ(bar->cursorPosition(), 1);
}

}  // namespace
