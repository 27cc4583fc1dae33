/*
 * Checks the path strip by its laid-out cells and its signal: how a path becomes buttons, which
 * path a click or a menu action reports, how sizes follow the factor and when segments go to the
 * menu. The fixture shows a strip with a viewport 600 wide for each test, and columns() reads the
 * table back as text while checking that pathButtons() has the same order. A test that needs
 * another width sets it before refresh(), because that is where the strip reads it.
 */
#include <tolvmira-qt/controls/tolv_button_path.h>
#include <tolvmira-qt/testing/gui_environment.h>
#include <tolvmira-qt/testing/styled_gui_test.h>

#include <gtest/gtest.h>

#include <QtGui/QAction>
#include <QtGui/QFontMetrics>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QMenu>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QToolButton>

#include <memory>

namespace {

// A shown strip whose visible width is wide enough for the paths below unless a test narrows it.
class ButtonPathTest : public tolvmira::testing::StyledGuiTest {
 protected:
  void SetUp() override {
    StyledGuiTest::SetUp();
    // A fatal failure in the base SetUp() leaves only that function, so it has to be checked here
    // before going on.
    if (HasFatalFailure()) return;
    strip = std::make_unique<TolvButtonPath>();
    setVisibleWidth(600);
    strip->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(strip.get()));
    // refresh() takes its visible width from this page step, so the widths in the tests hold only
    // if it equals the viewport's.
    ASSERT_EQ(strip->horizontalScrollBar()->pageStep(), 600);
  }

  // resize() takes the outer width, so what the strip has beyond its viewport is added: if the
  // frame takes 2 pixels, 600 asks for 602. The events are processed so that the scroll bar has
  // its new page step when this returns.
  void setVisibleWidth(int width) {
    strip->resize(width + strip->width() - strip->viewport()->width(), strip->height());
    QApplication::processEvents();
  }

  // The segment texts and separators as the strip lays them out, column by column.
  QStringList columns() const {
    QStringList shown;
    for (int column = 0; column < strip->columnCount(); ++column) {
      auto* button = qobject_cast<QPushButton*>(strip->cellWidget(0, column));
      // A mismatch comes back as a one-entry list, so the caller's comparison fails with a text
      // that names the column.
      if (button == nullptr) return {QStringLiteral("not a button in %1").arg(column)};
      if (strip->pathButtons().value(column) != button) return {QStringLiteral("out of order at %1").arg(column)};
      shown << (column % 2 == 1 ? QStringLiteral(">") : button->text());
    }
    return shown;
  }

  std::unique_ptr<TolvButtonPath> strip;
};

TEST_F(ButtonPathTest, APathBecomesSegmentsBetweenSeparators) {
  struct Case {
    const char* path;
    const char* columns;  // joined by blanks, ">" for a separator
    int count;
  };
  // The cases share one strip, so the closing "/" also shows that a path without parts removes the
  // columns of the case before it.
  const Case cases[] = {
      {"", "", 0},
      {"/", "", 0},
      {"//", "", 0},
      {"/Users/ann/Documents", "Users > ann > Documents", 5},
      {"Users//ann/", "Users > ann", 3},
      {"R&D/x", "R&&D > x", 3},
      {"/", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    strip->refresh(QString::fromUtf8(c.path));
    EXPECT_EQ(columns().join(QLatin1Char(' ')), QString::fromUtf8(c.columns));
    EXPECT_EQ(strip->columnCount(), c.count);
    EXPECT_EQ(strip->pathButtons().size(), c.count);
    EXPECT_TRUE(strip->changeFolderButton()->isHidden());
    EXPECT_EQ(strip->horizontalScrollBar()->value(), 0);
    EXPECT_TRUE(strip->changeFolderButton()->menu()->actions().isEmpty());
  }
}

TEST_F(ButtonPathTest, AClickedSegmentAsksForItsPathAndLeavesTheStrip) {
  strip->refresh(QStringLiteral("/Users/ann/Documents"));
  const QList<QPushButton*> buttons = strip->pathButtons();
  ASSERT_EQ(buttons.size(), 5);
  QSignalSpy asked(strip.get(), &TolvButtonPath::sigUpdatePath);
  QTest::mouseClick(buttons[2], Qt::LeftButton);
  ASSERT_EQ(asked.count(), 1);
  EXPECT_EQ(asked.front().front().toString(), QStringLiteral("Users/ann"));
  // The same pointers are still there, so the click has not rebuilt the row.
  EXPECT_EQ(strip->pathButtons(), buttons);
  EXPECT_EQ(strip->columnCount(), 5);
  QTest::mouseClick(buttons[0], Qt::LeftButton);
  // Button 1 is a separator and has no mapping, so these three clicks add two signals to the first
  // one.
  QTest::mouseClick(buttons[1], Qt::LeftButton);
  QTest::mouseClick(buttons[4], Qt::LeftButton);
  ASSERT_EQ(asked.count(), 3);
  EXPECT_EQ(asked[1].front().toString(), QStringLiteral("Users"));
  EXPECT_EQ(asked[2].front().toString(), QStringLiteral("Users/ann/Documents"));
  // Index 3 is the separator after "ann", hence the slash at the end.
  EXPECT_EQ(strip->getPath(3), QStringLiteral("Users/ann/"));

  // Only the slot changes the strip.
  strip->slotUpdatePath(QStringLiteral("/tmp"));
  EXPECT_EQ(columns(), QStringList{QStringLiteral("tmp")});
}

TEST_F(ButtonPathTest, AnAmpersandShowsOnceAndComesBackOnce) {
  strip->refresh(QStringLiteral("/R&D/a&&b"));
  const QList<QPushButton*> buttons = strip->pathButtons();
  ASSERT_EQ(buttons.size(), 3);
  EXPECT_EQ(buttons[0]->text(), QStringLiteral("R&&D"));
  const int measured = QFontMetrics(QPushButton().font()).boundingRect(QStringLiteral("R&D")).width();
  // The width follows the text as shown, "R&D", not the doubled one the button holds. The plain 16
  // fits a factor of 1.
  EXPECT_EQ(buttons[0]->width(), measured + 16);
  QSignalSpy asked(strip.get(), &TolvButtonPath::sigUpdatePath);
  QTest::mouseClick(buttons[0], Qt::LeftButton);
  QTest::mouseClick(buttons[2], Qt::LeftButton);
  ASSERT_EQ(asked.count(), 2);
  EXPECT_EQ(asked[0].front().toString(), QStringLiteral("R&D"));
  // The button holds "a&&&&b" for this part, and halving each pair gives back the two ampersands
  // of the path.
  EXPECT_EQ(asked[1].front().toString(), QStringLiteral("R&D/a&&b"));
  // A single ampersand would have made Alt+D the button's shortcut.
  EXPECT_TRUE(buttons[0]->shortcut().isEmpty());
}

// Adds a font dpi as parameter, so that the size test runs once for each value listed below.
class ButtonPathSizes : public ButtonPathTest, public ::testing::WithParamInterface<int> {};

// Segments are their text plus 16, separators 6 x 28, segments 26 high, all times the factor.
TEST_P(ButtonPathSizes, FollowTheFactor) {
  TOLVMIRA_RUN_AT(GetParam(), 1);
  const double factor = tolvmira::testing::currentGuiSettings().dpiFactor();
  EXPECT_EQ(strip->height(), static_cast<int>(28 * factor));
  strip->refresh(QStringLiteral("/a/Documents"));
  const QList<QPushButton*> buttons = strip->pathButtons();
  ASSERT_EQ(buttons.size(), 3);
  const QFont font = QPushButton().font();
  for (const int index : {0, 2}) {
    // Neither "a" nor "Documents" has an ampersand, so the button's text is the one refresh()
    // measured.
    const int text = QFontMetrics(font).boundingRect(buttons[index]->text()).width();
    // The product is cut off, not rounded: a text 7 wide at 1.5 gives 34.5 and so 34. The factor
    // must multiply the sum, as scaling both terms apart could lose a pixel.
    EXPECT_EQ(buttons[index]->size(), QSize(static_cast<int>(factor * (text + 16)), static_cast<int>(26 * factor)));
    EXPECT_EQ(strip->columnWidth(index), buttons[index]->width());
  }
  EXPECT_EQ(buttons[1]->size(), QSize(static_cast<int>(6 * factor), static_cast<int>(28 * factor)));
  EXPECT_EQ(strip->columnWidth(1), static_cast<int>(6 * factor));
  EXPECT_EQ(strip->changeFolderButton()->geometry(),
            QRect(static_cast<int>(factor), static_cast<int>(factor), static_cast<int>(26 * factor),
                  static_cast<int>(26 * factor)));
}

// At 108 the factor is 1.5, which makes the strip 42 high instead of 28.
INSTANTIATE_TEST_SUITE_P(FontDpi, ButtonPathSizes, ::testing::Values(72, 108));

// Visible 100 with segments 60, 50 and 40 (162 in all, 62 too many): the first segment is out of view, the
// second's right edge passes 62, and the walk stops there.
TEST_F(ButtonPathTest, SegmentsOutOfViewGoToTheMenu) {
  setVisibleWidth(100);
  ASSERT_EQ(strip->horizontalScrollBar()->pageStep(), 100);
  strip->refresh(QStringLiteral("/a/b/c"));
  ASSERT_EQ(strip->columnCount(), 5);
  // Three one-letter segments fit into 100, so the button can only appear through the widths set
  // next.
  ASSERT_TRUE(strip->changeFolderButton()->isHidden());
  strip->setColumnWidth(0, 60);
  strip->setColumnWidth(2, 50);
  strip->setColumnWidth(4, 40);
  // updateColumnSize() has to bring this separator back to 6. Left at 20, the sum would be 176
  // instead of 162.
  strip->setColumnWidth(1, 20);
  strip->updateColumnSize();
  EXPECT_EQ(strip->columnWidth(1), 6);
  EXPECT_TRUE(strip->changeFolderButton()->isVisible());
  const QList<QAction*> actions = strip->changeFolderButton()->menu()->actions();
  ASSERT_EQ(actions.size(), 2);
  EXPECT_EQ(actions[0]->text(), QStringLiteral("a"));
  EXPECT_EQ(actions[1]->text(), QStringLiteral("b"));
  QScrollBar* bar = strip->horizontalScrollBar();
  EXPECT_EQ(bar->value(), bar->maximum());
  // The columns take 60 + 6 + 50 + 6 + 40 = 162, of which 100 are visible.
  EXPECT_EQ(bar->value(), 62);
  QSignalSpy asked(strip.get(), &TolvButtonPath::sigUpdatePath);
  // The action for "b" is mapped to its column, 2, so the path joins "a", the slash and "b".
  actions[1]->trigger();
  ASSERT_EQ(asked.count(), 1);
  EXPECT_EQ(asked.front().front().toString(), QStringLiteral("a/b"));

  // A single segment fits again, so refresh() must take back the button and the entries left from
  // the overflow.
  strip->refresh(QStringLiteral("/a"));
  EXPECT_TRUE(strip->changeFolderButton()->isHidden());
  EXPECT_TRUE(strip->changeFolderButton()->menu()->actions().isEmpty());
}

}  // namespace
