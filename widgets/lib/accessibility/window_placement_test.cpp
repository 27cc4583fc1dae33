#include <tolvmira-qt/accessibility/window_placement.h>
#include <tolvmira-qt/testing/gui_environment.h>

#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QEvent>
#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QWidget>

#include <tolvkit/testing/eventually.h>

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

// As the app's tray does: the app's activation brings its window to the front. Qt reports the activation before the
// widgets' active window is set; the window that took the focus is still left as it is.
TEST_F(BringToFrontTest, BroughtForwardByTheAppsActivationTheWindowThatTookTheFocusStaysAsItIs) {
  bringUp();
  window.hide();
  ASSERT_TRUE(tolvkit::testing::eventually([] {
    QCoreApplication::processEvents();
    return QGuiApplication::applicationState() != Qt::ApplicationActive;
  })) << "the app stayed active with its only window hidden";
  int activations = 0;
  int hidesWhenActivated = 0;
  const QMetaObject::Connection onActive =
      QObject::connect(qApp, &QGuiApplication::applicationStateChanged, [&](Qt::ApplicationState state) {
        if (state != Qt::ApplicationActive) return;
        ++activations;
        const int before = hides.hides;
        bringWindowToFront(&window);
        hidesWhenActivated += hides.hides - before;
      });
  window.show();
  window.activateWindow();
  EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
  QObject::disconnect(onActive);
  EXPECT_EQ(activations, 1);
  EXPECT_EQ(hidesWhenActivated, 0);
  EXPECT_TRUE(window.isVisible());
}

}  // namespace
