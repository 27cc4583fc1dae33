/*
 * Checks the mask on a real shown window: when createMask declines, which size the mask takes, how
 * its visibility follows the held widget and which pixels it tints. Tests that need the mask
 * itself look it up with maskOf, because createMask returns the held widget.
 */
#include <tolvmira-qt/controls/clickable_label.h>
#include <tolvmira-qt/controls/tolv_mask.h>
#include <tolvmira-qt/testing/gui_environment.h>

#include <gtest/gtest.h>

#include <QtGui/QImage>
#include <QtGui/QPalette>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>

#include <memory>

namespace {

// A shown white 800 x 600 window.
class TolvMaskTest : public tolvmira::testing::GuiTest {
 protected:
  void SetUp() override {
    GuiTest::SetUp();
    // A failed ASSERT in the base SetUp only leaves that function, so this one has to stop by
    // itself.
    if (HasFatalFailure()) return;
    window = std::make_unique<QWidget>();
    QPalette palette = window->palette();
    palette.setColor(QPalette::Window, Qt::white);
    window->setPalette(palette);
    window->setAutoFillBackground(true);
    window->resize(800, 600);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  }

  // The only mask among the children of `parent`, or null.
  static TolvMask* maskOf(QWidget* parent) {
    // Only direct children count, so a mask on a nested panel is not found from the window.
    const QList<TolvMask*> masks = parent->findChildren<TolvMask*>(Qt::FindDirectChildrenOnly);
    return masks.size() == 1 ? masks.front() : nullptr;
  }

  std::unique_ptr<QWidget> window;
};

TEST_F(TolvMaskTest, NothingIsMadeWithoutAWidgetOrAParent) {
  EXPECT_EQ(TolvMask::createMask(nullptr, window.get(), QColor(0, 0, 0, 20)), nullptr);
  QWidget parentless;
  // The widget has no parent to fall back on, so the null parent stays null and nothing is built.
  EXPECT_EQ(TolvMask::createMask(&parentless, nullptr, QColor(0, 0, 0, 20)), nullptr);
  EXPECT_TRUE(window->findChildren<TolvMask*>().isEmpty());
  EXPECT_TRUE(parentless.findChildren<TolvMask*>().isEmpty());
  EXPECT_EQ(parentless.parent(), nullptr);
}

TEST_F(TolvMaskTest, TheMaskTakesTheWindowsSizeAndFollowsIt) {
  auto* sheet = new QWidget;
  sheet->setFixedSize(200, 100);
  EXPECT_EQ(TolvMask::createMask(sheet, window.get(), QColor(0, 0, 0, 20)), sheet);
  TolvMask* mask = maskOf(window.get());
  ASSERT_NE(mask, nullptr);
  EXPECT_EQ(sheet->parentWidget(), mask);
  EXPECT_EQ(mask->size(), QSize(800, 600));
  EXPECT_EQ(mask->pos(), QPoint(0, 0));
  window->resize(1000, 700);
  EXPECT_EQ(mask->size(), QSize(1000, 700));
}

// Without a parent the widget's own parent is covered, and a covered child smaller than the window still
// gets a mask of the window's size.
TEST_F(TolvMaskTest, TheWidgetsParentIsCoveredWhenNoneIsGiven) {
  auto* panel = new QWidget(window.get());
  panel->setGeometry(10, 10, 200, 100);
  auto* sheet = new QWidget(panel);
  EXPECT_EQ(TolvMask::createMask(sheet, nullptr, QColor(0, 0, 0, 153)), sheet);
  TolvMask* mask = maskOf(panel);
  ASSERT_NE(mask, nullptr);
  EXPECT_EQ(mask->size(), QSize(800, 600));
  // A hidden widget gets its resize event only when it is shown later, so the panel must be
  // visible for the filter to run at once.
  panel->show();
  window->resize(900, 650);
  // The filter sits on the panel, so this resize is what refreshes the mask. It then takes the
  // window's 900 x 650 and not the panel's 220 x 110.
  panel->resize(220, 110);
  EXPECT_EQ(mask->size(), QSize(900, 650));
}

TEST_F(TolvMaskTest, TheMaskIsShownAndHiddenWithItsWidgetWhoseEventsGoOn) {
  auto* sheet = new ClickableLabel(QStringLiteral("sheet"), nullptr);
  sheet->setFixedSize(200, 100);
  sheet->hide();
  TolvMask::createMask(sheet, window.get(), QColor(0, 0, 0, 20));
  TolvMask* mask = maskOf(window.get());
  ASSERT_NE(mask, nullptr);
  // The mask was added to a window already on screen, so it stays hidden until the sheet asks to
  // be shown.
  EXPECT_FALSE(mask->isVisible());
  sheet->show();
  EXPECT_TRUE(mask->isVisible());
  QSignalSpy clicked(sheet, &ClickableLabel::clicked);
  QTest::mouseClick(sheet, Qt::LeftButton, {}, QPoint(20, 20));
  // The mask's filter sees the sheet's events but returns false, so the click still arrives.
  EXPECT_EQ(clicked.count(), 1);
  sheet->hide();
  EXPECT_FALSE(mask->isVisible());
  // isHidden reads the sheet's own flag, so this tells a sheet that was itself hidden from one
  // merely inside a hidden mask.
  EXPECT_TRUE(sheet->isHidden());
  sheet->show();
  EXPECT_TRUE(mask->isVisible());
}

// Black at alpha 20 over white is 235 in every channel; the held widget sits in the middle, untinted.
TEST_F(TolvMaskTest, TheMaskDimsTheWindowAndNotItsWidget) {
  auto* sheet = new QWidget;
  QPalette palette = sheet->palette();
  palette.setColor(QPalette::Window, QColor(255, 0, 0));
  sheet->setPalette(palette);
  sheet->setAutoFillBackground(true);
  sheet->setFixedSize(200, 100);
  TolvMask::createMask(sheet, window.get(), QColor(0, 0, 0, 20));
  sheet->show();
  // Delivers the pending layout and show events before the picture is taken.
  QApplication::processEvents();
  const QImage grab = tolvmira::testing::GuiEnvironment::get().grabToArtifact(*window, QStringLiteral("mask"));
  ASSERT_EQ(grab.size(), QSize(800, 600) * grab.devicePixelRatio());
  // The probes lie clear of the sheet, which covers x 300 to 499 and y 250 to 349 when centred in
  // 800 x 600.
  for (const QPoint probe : {QPoint(3, 3), QPoint(790, 590), QPoint(100, 300)}) {
    const QColor colour = grab.pixelColor(probe);
    SCOPED_TRACE(testing::Message() << probe.x() << "," << probe.y());
    // 255 * (255 - 20) / 255 = 235; the tolerance of 1 allows for rounding in the blend.
    EXPECT_NEAR(colour.red(), 235, 1);
    EXPECT_NEAR(colour.green(), 235, 1);
    EXPECT_NEAR(colour.blue(), 235, 1);
  }
  EXPECT_EQ(grab.pixelColor(QPoint(400, 300) * grab.devicePixelRatio()), QColor(255, 0, 0));
}

}  // namespace
