#include <tolvmira-qt/accessibility/window_placement.h>
#include <tolvmira-qt/testing/gui_environment.h>

#include <gtest/gtest.h>

#include <QtCore/QEvent>
#include <QtGui/QScreen>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QWidget>

namespace {

// Counts the times its window is hidden.
class HideCounter : public QObject {
 public:
  int hides = 0;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Hide) ++hides;
    return QObject::eventFilter(watched, event);
  }
};

// A window with one button, as a wizard's page has.
class BringToFrontTest : public tolvmira::testing::GuiTest {
 protected:
  void SetUp() override {
    GuiTest::SetUp();
    if (HasFatalFailure()) return;
    window.setFixedSize(400, 300);
    button = new QPushButton(QStringLiteral("Continue"), &window);
    button->setGeometry(300, 250, 90, 40);
    window.installEventFilter(&hides);
  }

  // Brought to the front for the first time: shown, active, in the middle of the screen.
  void bringUp() {
    bringWindowToFront(&window);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    const QRect area = window.screen()->availableGeometry();
    ASSERT_LE((window.geometry().center() - area.center()).manhattanLength(), 2);
  }

  QWidget window;
  QPushButton* button = nullptr;
  HideCounter hides;
};

TEST_F(BringToFrontTest, AHiddenOrMinimisedWindowComesBackShownAndActive) {
  bringUp();
  window.hide();
  bringWindowToFront(&window);
  EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
  window.showMinimized();
  bringWindowToFront(&window);
  EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
  EXPECT_FALSE(window.isMinimized());
  EXPECT_FALSE(window.windowFlags() & Qt::WindowStaysOnTopHint);
}

// The app becomes active when the person presses a button on its window, and its activation brings that window to
// the front: the window stays as it is, so that the button's release still ends the click.
TEST_F(BringToFrontTest, TheActiveWindowIsNotHiddenAndAClickMadeMeanwhileIsKept) {
  bringUp();
  const WId native = window.winId();
  const int hidesBefore = hides.hides;
  QSignalSpy clicked(button, &QPushButton::clicked);
  QTest::mousePress(button, Qt::LeftButton);
  bringWindowToFront(&window);
  QTest::mouseRelease(button, Qt::LeftButton);
  EXPECT_EQ(hides.hides, hidesBefore);
  EXPECT_EQ(window.winId(), native);
  EXPECT_TRUE(window.isActiveWindow());
  EXPECT_EQ(clicked.count(), 1);
}

}  // namespace
