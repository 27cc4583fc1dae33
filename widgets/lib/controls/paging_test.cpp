/*
 * Checks the paging arithmetic, a paging bar driven through public calls and real clicks, and a
 * scroll area that paints a shadow while content lies below. The bar writes its state into a model
 * passed to it, so the tests compare the model, the buttons and the emitted signals after each
 * action. The scroll area is observed through its style sheet, which changes as its vertical
 * scroll bar moves, appears or hides.
 */
#include <tolvmira-qt/controls/tolv_button.h>
#include <tolvmira-qt/controls/tolv_icon_button.h>
#include <tolvmira-qt/controls/tolv_paging_bar.h>
#include <tolvmira-qt/controls/tolv_paging_model.h>
#include <tolvmira-qt/controls/tolv_vertical_scroll_area.h>
#include <tolvmira-qt/services/style_manager.h>
#include <tolvmira-qt/testing/paging_bar_peer.h>
#include <tolvmira-qt/testing/qt_print.h>
#include <tolvmira-qt/testing/shown_window.h>
#include <tolvmira-qt/testing/styled_gui_test.h>

#include <gtest/gtest.h>

#include <QtTest/QSignalSpy>
#include <QtTest/QTest>
#include <QtWidgets/QLabel>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QVBoxLayout>

#include <functional>
#include <memory>

namespace {

class PagingTest : public tolvmira::testing::StyledGuiTest {};

// Uses no widgets, so it is a plain TEST without the GUI fixture.
TEST(PagingModelTest, PagesCoverEveryItem) {
  struct Case {
    int rowLimit;
    int items;
    int pages;
  };
  // The page count rounds up and is never below 1: at 10 a page, 30 items fill 3 pages, 31 need a
  // fourth, and an empty list still has one.
  const Case cases[] = {{10, 0, 1},
                        {10, 1, 1},
                        {10, 10, 1},
                        {10, 25, 3},
                        {10, 30, 3},
                        {10, 31, 4},
                        {1, 7, 7},
                        // A limit that cannot split the items leaves them on one page.
                        {0, 25, 1},
                        {0, 0, 1},
                        {-3, 5, 1}};
  for (const Case& c : cases) {
    TolvPagingModel model(c.rowLimit, nullptr);
    model.setItemCount(c.items);
    EXPECT_EQ(model.pageCount(), c.pages) << c.rowLimit << " per page, " << c.items << " items";
  }
  TolvPagingModel model(10, nullptr);
  EXPECT_EQ(model.nowPage(), 1);
  EXPECT_EQ(model.startItem(), 0);
  model.setNowPage(3);
  // The index counts from zero: page 3 at 10 a page starts at (3 - 1) * 10 = 20.
  EXPECT_EQ(model.startItem(), 20);
}

// One shown bar on 10 items a page; each row brings it to a state through its public calls or real clicks.
TEST_F(PagingTest, TheButtonsFollowThePage) {
  TolvPagingModel model(10, nullptr);
  // Values other than the defaults, so that the checks below prove that building a bar puts its
  // model back to page 1 with no items.
  model.setNowPage(4);
  model.setItemCount(99);
  TolvPagingBar bar(&model, nullptr);
  EXPECT_EQ(model.nowPage(), 1);
  EXPECT_EQ(model.itemCount(), 0);
  ASSERT_TRUE(tolvmira::testing::showActiveWindow(bar, QSize(700, 40)));
  // Until a count or page is set, the unused buttons have an empty text and stay enabled. Later an
  // unused button holds a single space and is disabled.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(TolvPagingBarPeer::pageButton(bar, i)->text(), i == 2 ? QStringLiteral("1") : QString()) << i;
    EXPECT_TRUE(TolvPagingBarPeer::pageButton(bar, i)->isEnabled()) << i;
  }
  for (TolvIconButton* navigation : {bar.firstButton(), bar.prev5Button(), bar.next5Button(), bar.lastButton()})
    EXPECT_TRUE(navigation->isEnabled());

  QSignalSpy changed(&bar, &TolvPagingBar::sigPageChanged);
  const auto click = [](QWidget* button) { QTest::mouseClick(button, Qt::LeftButton); };
  // items and startPage are applied before act runs; emitted counts the sigPageChanged signals of
  // act alone, and page is what the model must hold afterwards.
  struct Case {
    const char* name;
    int items;
    int startPage;
    std::function<void()> act;
    int emitted;
    int page;
    // Button i shows page + i - 2, or a space if there is no such page. Page 6 of 7 gives 4, 5, 6,
    // 7 and a space, so the current page stands in the middle.
    const char* texts[5];
    // The two backward buttons are on from page 2, the two forward ones while the page is below
    // the page count.
    bool first, prev5, next5, last;
  };
  // Steps of five stop at the ends: from 2 of 4 forward to 4, from 5 or 6 back to 1, while 7 - 5
  // gives 2. Clicks and reset() emit once, even when the middle button leaves the page as it was;
  // setPage and setItemCount emit nothing. A count of 25 leaves page 4 of now 3 pages, so the
  // middle button goes blank.
  const Case cases[] = {
      {"empty list", 0, 1, [&] { bar.setItemCount(0); }, 0, 1, {" ", " ", "1", " ", " "}, false, false, false, false},
      {"page 3 of 3", 30, 1, [&] { bar.setPage(3); }, 0, 3, {"1", "2", "3", " ", " "}, true, true, false, false},
      {"next five from 2 of 4",
       40,
       2,
       [&] { click(bar.next5Button()); },
       1,
       4,
       {"2", "3", "4", " ", " "},
       true,
       true,
       false,
       false},
      {"previous five from 5",
       70,
       5,
       [&] { click(bar.prev5Button()); },
       1,
       1,
       {" ", " ", "1", "2", "3"},
       false,
       false,
       true,
       true},
      {"previous five from 6",
       70,
       6,
       [&] { click(bar.prev5Button()); },
       1,
       1,
       {" ", " ", "1", "2", "3"},
       false,
       false,
       true,
       true},
      {"previous five from 7",
       70,
       7,
       [&] { click(bar.prev5Button()); },
       1,
       2,
       {" ", "1", "2", "3", "4"},
       true,
       true,
       true,
       true},
      {"first", 70, 6, [&] { click(bar.firstButton()); }, 1, 1, {" ", " ", "1", "2", "3"}, false, false, true, true},
      {"last", 70, 2, [&] { click(bar.lastButton()); }, 1, 7, {"5", "6", "7", " ", " "}, true, true, false, false},
      {"a numbered button",
       70,
       4,
       [&] { click(TolvPagingBarPeer::pageButton(bar, 4)); },
       1,
       6,
       {"4", "5", "6", "7", " "},
       true,
       true,
       true,
       true},
      {"the middle button again",
       70,
       4,
       [&] { click(TolvPagingBarPeer::pageButton(bar, 2)); },
       1,
       4,
       {"2", "3", "4", "5", "6"},
       true,
       true,
       true,
       true},
      {"a shrunk count keeps the page",
       50,
       4,
       [&] { bar.setItemCount(25); },
       0,
       4,
       {"2", "3", " ", " ", " "},
       true,
       true,
       false,
       false},
      {"reset", 50, 4, [&] { bar.reset(); }, 1, 1, {" ", " ", "1", "2", "3"}, false, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The bar and its model carry over from the row before, so both values are set anew.
    bar.setItemCount(c.items);
    bar.setPage(c.startPage);
    // Drops what the row before emitted, so that only act() is counted.
    changed.clear();
    c.act();
    EXPECT_EQ(changed.count(), c.emitted);
    EXPECT_EQ(model.nowPage(), c.page);
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(TolvPagingBarPeer::pageButton(bar, i)->text(), QString::fromLatin1(c.texts[i])) << i;
      EXPECT_EQ(TolvPagingBarPeer::pageButton(bar, i)->isEnabled(), std::string(c.texts[i]) != " ") << i;
    }
    EXPECT_EQ(bar.firstButton()->isEnabled(), c.first);
    EXPECT_EQ(bar.prev5Button()->isEnabled(), c.prev5);
    EXPECT_EQ(bar.next5Button()->isEnabled(), c.next5);
    EXPECT_EQ(bar.lastButton()->isEnabled(), c.last);
  }
  QSignalSpy refreshed(&bar, &TolvPagingBar::sigRefresh);
  // The last row left the signal of its reset() in the spy, which would break the zero check
  // below.
  changed.clear();
  click(bar.refreshButton());
  EXPECT_EQ(refreshed.count(), 1);
  EXPECT_EQ(changed.count(), 0);
}

TEST_F(PagingTest, FooterLabelsStandRightToLeftBehindSeparators) {
  TolvPagingModel model(10, nullptr);
  TolvPagingBar bar(&model, nullptr);
  ASSERT_TRUE(tolvmira::testing::showActiveWindow(bar, QSize(700, 40)));
  // Separators are told from text labels by being visible and exactly 1 pixel wide.
  const auto separators = [&bar] {
    int count = 0;
    for (QLabel* label : bar.findChildren<QLabel*>()) count += label->width() == 1 && label->isVisible();
    return count;
  };
  bar.setFooterInfos({{QStringLiteral("12 items"), 80}, {QStringLiteral("Selected 2"), 0}});
  // Runs the event loop once so that the layout has placed the labels before they are measured.
  QTest::qWait(0);
  ASSERT_EQ(bar.footerLabels().size(), 2u);
  QLabel* first = bar.footerLabels()[0];
  QLabel* second = bar.footerLabels()[1];
  EXPECT_EQ(first->text(), QStringLiteral("12 items"));
  EXPECT_EQ(first->width(), 80);
  EXPECT_EQ(first->height(), 24);
  EXPECT_EQ(first->styleSheet(), getStyleSheet("component.paging_bar_label", false));
  EXPECT_EQ(separators(), 2);
  // Right edges in the bar's own coordinates, so that widgets can be compared whatever their
  // parent.
  const auto right = [&bar](QWidget* w) { return w->mapTo(&bar, QPoint(w->width(), 0)).x(); };
  EXPECT_GT(right(bar.refreshButton()), right(first));
  EXPECT_GT(right(first), right(second));

  // A shorter list reuses the first label object and hides the one it no longer needs.
  bar.setFooterInfo({QStringLiteral("3 items"), 0});
  ASSERT_EQ(bar.footerLabels().size(), 1u);
  EXPECT_EQ(bar.footerLabels()[0], first);
  EXPECT_EQ(first->text(), QStringLiteral("3 items"));
  EXPECT_EQ(first->width(), 80) << "a width of 0 keeps the earlier one";
  EXPECT_FALSE(second->isVisible());

  bar.setFooterInfos({{QStringLiteral("a"), 0}, {QStringLiteral("b"), 60}});
  QTest::qWait(0);
  ASSERT_EQ(bar.footerLabels().size(), 2u);
  EXPECT_NE(bar.footerLabels()[1], second);
  EXPECT_TRUE(bar.footerLabels()[1]->isVisible());
  EXPECT_EQ(bar.footerLabels()[1]->width(), 60);
  // One each for the first label, the dropped one and its replacement.
  EXPECT_EQ(separators(), 3) << "the dropped label's separator stays";

  TolvPagingBar hidden(&model, nullptr);
  // With the refresh button hidden, the first label is the rightmost one and takes a style of its
  // own.
  hidden.setRefreshButtonHidden(true);
  hidden.setFooterText(QStringLiteral("only"));
  ASSERT_EQ(hidden.footerLabels().size(), 1u);
  EXPECT_EQ(hidden.footerLabels()[0]->styleSheet(), getStyleSheet("component.paging_bar_rightmost_label", false));
}

// The gradient's first stop is one less the shadow's share of the height, with six digits.
TEST_F(PagingTest, TheShadowCoversTheBottomWhileContentLiesBelow) {
  TolvVerticalScrollArea area(nullptr);
  auto* content = new QWidget;
  auto* column = new QVBoxLayout(content);
  auto* filler = new QWidget;
  // This height drives the whole test: 50 and later 20 fit into the area, 2000 overflows it.
  filler->setFixedHeight(50);
  column->addWidget(filler);
  // The area takes ownership of the content, and with it of the layout and the filler.
  area.setWidget(content);
  ASSERT_TRUE(tolvmira::testing::showActiveWindow(area, QSize(300, 400)));
  ASSERT_EQ(area.height(), 400);
  const QString white = QStringLiteral("QScrollArea {border: 0; background-color: white}");
  EXPECT_EQ(area.styleSheet(), white);
  EXPECT_FALSE(area.horizontalScrollBar()->isEnabled());

  // The scroll bar appears: shadow at the top position.
  filler->setFixedHeight(2000);
  // The scroll bar follows the new height only once the layout events have run, hence the wait.
  ASSERT_TRUE(QTest::qWaitFor([&] { return area.verticalScrollBar()->isVisible(); }));
  const QString shadowAt = QStringLiteral(
      "QScrollArea {border: 0; background-color: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:%1 #FFFFFF, stop:1 "
      "#E0E0E0);}");
  // A first stop of 0 means that the gradient spans the full height until a size is set.
  EXPECT_EQ(area.styleSheet(), shadowAt.arg(QStringLiteral("0.000000")));

  // 8 counts as pixels: 8 / 400 = 0.02, so the stop is 0.98. 0.1 and 1.0 count as fractions and
  // give 0.9 and 0.
  const std::pair<double, const char*> sizes[] = {{8, "0.980000"}, {0.1, "0.900000"}, {1.0, "0.000000"}};
  for (const auto& [size, stop] : sizes) {
    area.setShadowSize(size);
    // Setting the value a scroll bar already has emits no valueChanged, so the new value must
    // differ from the current one.
    area.verticalScrollBar()->setValue(area.verticalScrollBar()->value() == 10 ? 20 : 10);
    EXPECT_EQ(area.styleSheet(), shadowAt.arg(QString::fromLatin1(stop))) << size;
    // At the end of the range nothing lies below, so the plain white returns.
    area.verticalScrollBar()->setValue(area.verticalScrollBar()->maximum());
    EXPECT_EQ(area.styleSheet(), white) << size;
  }

  // A fraction does not depend on the height; pixels do.
  area.resize(300, 200);
  QTest::qWait(0);
  area.setShadowSize(0.1);
  area.verticalScrollBar()->setValue(5);
  EXPECT_EQ(area.styleSheet(), shadowAt.arg(QStringLiteral("0.900000")));
  // At the new height 8 pixels are 8 / 200 = 0.04, which moves the stop from 0.98 to 0.96.
  area.setShadowSize(8);
  area.verticalScrollBar()->setValue(6);
  EXPECT_EQ(area.styleSheet(), shadowAt.arg(QStringLiteral("0.960000")));

  // Content that fits again: the bar hides and the white comes back.
  filler->setFixedHeight(20);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !area.verticalScrollBar()->isVisible(); }));
  EXPECT_EQ(area.styleSheet(), white);
}

}  // namespace
