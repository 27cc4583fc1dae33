#include <korvi-ui/dialogs/about_window.h>
#include <korvi-ui/dialogs/loading_frame.h>
#include <korvi-ui/dialogs/update_status_dialog.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QtCore/QTimer>
#include <QtGui/QColor>
#include <QtGui/QImage>
#include <QtGui/QMouseEvent>
#include <QtGui/QRegion>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QToolButton>

#include <tolvkit/testing/eventually.h>
#include <tolvkit/testing/macos_standin.h>

#include <korvi-ui/testing/app_resources.h>
#include <korvi-ui/texts/str_table.h>
#include <tolvmira-qt/controls/link_label.h>
#include <tolvmira-qt/controls/tolv_button.h>
#include <tolvmira-qt/services/dpi_info.h>
#include <tolvmira-qt/testing/gui_environment.h>
#include <tolvmira-qt/testing/qt_print.h>
#include <tolvmira-qt/testing/shown_window.h>

namespace {

using korvi::ui::AboutWindow;
using korvi::ui::AboutWindowContainer;
using korvi::ui::KorviLoadingFrame;
using korvi::ui::UpdateStatusDialog;

class DialogsTest : public korvi::ui::testing::AppWindowTest {
 protected:
  // A box shown on the display at a known place.
  void showBox(AboutWindowContainer& box) {
    box.move(100, 100);
    box.show();
    box.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&box));
  }
};

// Presses the left button at `press` in the box, moves the pointer to the box's point `to` and tells where
// the box went.
QPoint dragged(AboutWindowContainer& box, QPoint press, QPoint to) {
  QMouseEvent down(QEvent::MouseButtonPress, QPointF(press), QPointF(box.mapToGlobal(press)), Qt::LeftButton,
                   Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&box, &down);
  QMouseEvent move(QEvent::MouseMove, QPointF(to), QPointF(box.mapToGlobal(to)), Qt::NoButton, Qt::LeftButton,
                   Qt::NoModifier);
  QApplication::sendEvent(&box, &move);
  QMouseEvent up(QEvent::MouseButtonRelease, QPointF(to), QPointF(box.mapToGlobal(to)), Qt::LeftButton, Qt::NoButton,
                 Qt::NoModifier);
  QApplication::sendEvent(&box, &up);
  return box.pos();
}

TEST_F(DialogsTest, TheAboutBoxFollowsADragExceptFromItsTopOrLeftEdge) {
  struct Case {
    QPoint press;
    bool moves;
  };
  for (const Case& c : {Case{{0, 40}, false}, Case{{40, 0}, false}, Case{{30, 40}, true}, Case{{7, 5}, true}}) {
    AboutWindowContainer box;
    showBox(box);
    const QPoint start = box.pos();
    const QPoint to(200, 150);
    // The pointer's global place at `to`, taken before the box moves.
    const QPoint pointer = box.mapToGlobal(to);
    const QPoint end = dragged(box, c.press, to);
    if (c.moves) {
      EXPECT_EQ(end, pointer - c.press) << c.press.x() << "," << c.press.y();
    } else {
      EXPECT_EQ(end, start) << c.press.x() << "," << c.press.y();
    }
  }
}

// On a scaled display the pointer's place is already in the window system's units: the grabbed point stays
// under the pointer instead of running ahead of it by the scale.
TEST_F(DialogsTest, OnAScaledDisplayTheGrabbedPointStaysUnderThePointer) {
  TOLVMIRA_RUN_AT(108, 1);
  ASSERT_DOUBLE_EQ(DPIinfo::getInstance().getDPI(), 1.5);
  AboutWindowContainer box;
  showBox(box);
  const QPoint pointer = box.mapToGlobal(QPoint(220, 160));
  EXPECT_EQ(dragged(box, QPoint(30, 40), QPoint(220, 160)), pointer - QPoint(30, 40));
}

TEST_F(DialogsTest, EscapeHidesTheAboutBoxAndOtherKeysDoNothing) {
  AboutWindowContainer box;
  showBox(box);
  for (Qt::Key key : {Qt::Key_A, Qt::Key_Return, Qt::Key_Space}) {
    QTest::keyClick(box.frame(), key);
    EXPECT_TRUE(box.isVisible()) << key;
    EXPECT_TRUE(box.frame()->isVisible()) << key;
  }
  QTest::keyClick(box.frame(), Qt::Key_Escape);
  EXPECT_FALSE(box.isVisible());
  // Shown again, the box shows its content, not an empty window.
  box.show();
  EXPECT_TRUE(box.frame()->isVisible());
}

TEST_F(DialogsTest, TheCloseButtonIsNamedForScreenReadersAndHidesTheBox) {
  AboutWindowContainer box;
  showBox(box);
  const auto buttons = box.frame()->findChildren<QToolButton*>();
  ASSERT_EQ(buttons.size(), 1);
  QToolButton* close = buttons.front();
  EXPECT_EQ(close->accessibleName(), QStringLiteral("Close"));
  EXPECT_NE(close->focusPolicy() & Qt::TabFocus, 0);
  EXPECT_EQ(close->size(), QSize(24, 24));
  QTest::mouseClick(close, Qt::LeftButton);
  EXPECT_FALSE(box.isVisible());
}

// The close button shows only its cross on the box's white, and the box is clipped to the frame's rounded face: on an
// X server without a compositor a translucent rest would show black.
TEST_F(DialogsTest, TheAboutBoxIsClippedToItsRoundedFaceAndItsCloseButtonIsOnlyACross) {
  AboutWindowContainer box;
  showBox(box);
  const auto buttons = box.frame()->findChildren<QToolButton*>();
  ASSERT_EQ(buttons.size(), 1);
  const QImage close = box.frame()->grab(buttons.front()->geometry()).toImage();
  const QPoint edges[] = {{0, 0}, {23, 0}, {0, 23}, {23, 23}, {0, 12}, {12, 0}, {23, 12}, {12, 23}};
  for (const QPoint& at : edges) {
    EXPECT_EQ(close.pixelColor(at).rgb(), QColor(Qt::white).rgb()) << at.x() << "," << at.y();
  }
  const QRect face = box.frame()->geometry();
  const QRegion mask = box.mask();
  ASSERT_FALSE(mask.isEmpty());
  EXPECT_TRUE(mask.contains(face.center()));
  EXPECT_TRUE(mask.contains(QPoint(face.left(), face.center().y())));
  EXPECT_TRUE(mask.contains(QPoint(face.center().x(), face.bottom())));
  for (const QPoint& outside : {face.topLeft(), face.topRight(), face.bottomLeft(), face.bottomRight(),
                                QPoint(face.left() - 1, face.center().y()), QPoint(0, 0)}) {
    EXPECT_FALSE(mask.contains(outside)) << outside.x() << "," << outside.y();
  }
}

TEST_F(DialogsTest, EachLinkOpensItsPageThroughTheDesktopsOpener) {
  struct Case {
    const char* label;
    const char* address;
  };
  for (const Case& c : {Case{"Terms of Service", korvi::ui::kTermsOfServiceAddress},
                        Case{"Privacy Statement", korvi::ui::kPrivacyStatementAddress}}) {
    tolvkit::testing::MacosStandin mac;
    AboutWindowContainer box;
    showBox(box);
    LinkLabel* link = nullptr;
    for (LinkLabel* candidate : box.frame()->findChildren<LinkLabel*>()) {
      if (candidate->text() == QString::fromUtf8(c.label)) link = candidate;
    }
    ASSERT_NE(link, nullptr) << c.label;
    EXPECT_EQ(link->accessibleName(), QString::fromUtf8(c.label));
    EXPECT_TRUE(link->font().underline());
    QTest::mouseClick(link, Qt::LeftButton);
    const std::vector<std::string> expected{"xdg-open", c.address};
    EXPECT_TRUE(tolvkit::testing::eventually([&] {
      for (const auto& call : mac.calls()) {
        if (call.argv == expected) return true;
      }
      return false;
    })) << c.label;
  }
}

TEST_F(DialogsTest, TheAboutBoxShowsNameVersionAndNotice) {
  AboutWindowContainer box;
  showBox(box);
  EXPECT_EQ(AboutWindow::versionText(), QStringLiteral("Version: 3.5.0-0685"));
  QStringList texts;
  for (QLabel* label : box.frame()->findChildren<QLabel*>()) texts << label->text();
  EXPECT_TRUE(texts.contains(QStringLiteral("Korvi Backup")));
  EXPECT_TRUE(texts.contains(QStringLiteral("Version: 3.5.0-0685")));
  EXPECT_TRUE(texts.contains(QStringLiteral("Copyright © 2026 Tolvern Inc. All rights reserved.")));
  EXPECT_EQ(box.frame()->size(), QSize(480, 243));
  screenshot(box, "about");
}

// Runs `frame` modally; `inside` runs in its loop, then the loop is ended by quit().
int runSheet(KorviLoadingFrame& frame, const std::function<void()>& inside) {
  QTimer::singleShot(0, &frame, [&frame, inside] {
    inside();
    frame.quit();
  });
  return frame.exec();
}

TEST_F(DialogsTest, TheLoadingSheetIsAsWideAsItsTextPlus58AndAtMost40High) {
  QWidget window;
  ASSERT_TRUE(tolvmira::testing::showActiveWindow(window, QSize(900, 540)));
  for (const QString& text :
       {QStringLiteral("Connecting to server...\u00a0"), QStringLiteral("A much longer line of text")}) {
    KorviLoadingFrame frame(&window);
    frame.setText(text);
    QSize shown;
    bool running = false;
    EXPECT_EQ(runSheet(frame,
                       [&] {
                         shown = frame.size();
                         running = frame.isRunning() && frame.isVisible();
                       }),
              0);
    EXPECT_TRUE(running);
    EXPECT_EQ(shown.width(), frame.textLabel()->sizeHint().width() + 58) << text.toStdString();
    EXPECT_LE(shown.height(), 40);
    EXPECT_FALSE(frame.isVisible());
    EXPECT_FALSE(frame.isRunning());
  }
}

TEST_F(DialogsTest, OnAScaledDisplayTheLoadingSheetsWidthIsScaled) {
  TOLVMIRA_RUN_AT(108, 1);
  QWidget window;
  ASSERT_TRUE(tolvmira::testing::showActiveWindow(window, QSize(900, 540)));
  KorviLoadingFrame frame(&window);
  frame.setText(QStringLiteral("Connecting to server...\u00a0"));
  QSize shown;
  runSheet(frame, [&] { shown = frame.size(); });
  EXPECT_EQ(shown.width(), static_cast<int>((frame.textLabel()->sizeHint().width() + 58) * 1.5));
  EXPECT_LE(shown.height(), 60);
}

TEST_F(DialogsTest, QuitWithoutARunningSheetOnlyHidesItAndTheSheetRunsAgainLater) {
  QWidget window;
  ASSERT_TRUE(tolvmira::testing::showActiveWindow(window, QSize(900, 540)));
  KorviLoadingFrame frame(&window);
  frame.setText(QStringLiteral("Connecting"));
  frame.showSheet();
  EXPECT_TRUE(frame.isVisible());
  frame.quit();
  EXPECT_FALSE(frame.isVisible());
  EXPECT_FALSE(frame.isRunning());
  // exec and quit alternate for the sheet's life; a second exec inside the first returns at once.
  for (int round = 0; round < 2; ++round) {
    int nested = 0;
    EXPECT_EQ(runSheet(frame, [&] { nested = frame.exec(); }), 0);
    EXPECT_EQ(nested, -1);
  }
}

TEST_F(DialogsTest, AWaitStartedBeforeTheEndedOneUnwindsShowsTheSheetAgain) {
  QWidget window;
  ASSERT_TRUE(tolvmira::testing::showActiveWindow(window, QSize(900, 540)));
  KorviLoadingFrame frame(&window);
  frame.setText(QStringLiteral("Connecting"));
  int next = -2;
  bool shown = false;
  // As a reply does that ends one wait and asks for the next before returning.
  EXPECT_EQ(runSheet(frame,
                     [&] {
                       frame.quit();
                       next = runSheet(frame, [&] { shown = frame.isRunning() && frame.isVisible(); });
                     }),
            0);
  EXPECT_EQ(next, 0);
  EXPECT_TRUE(shown);
  EXPECT_FALSE(frame.isRunning());
  EXPECT_FALSE(frame.isVisible());
}

TEST_F(DialogsTest, TheUpdateDialogShowsOkOnlyAfterAFailureAndOkEndsIt) {
  for (bool failed : {false, true}) {
    UpdateStatusDialog dialog(nullptr);
    dialog.setText(failed ? QStringLiteral("The upgrade failed.") : QStringLiteral("Upgrading the service's data..."));
    dialog.hideOkButton(failed);
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    EXPECT_EQ(dialog.okButton()->isVisible(), failed);
    EXPECT_EQ(dialog.okButton()->text(), QStringLiteral("OK"));
    EXPECT_EQ(dialog.size(), QSize(400, 148));
    const Qt::WindowFlags flags = dialog.windowFlags();
    EXPECT_FALSE(flags & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
    EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
    EXPECT_EQ(dialog.windowModality(), Qt::ApplicationModal);
    screenshot(dialog, failed ? "failed" : "running");
    if (failed) {
      QSignalSpy finished(&dialog, &QDialog::finished);
      QTest::mouseClick(dialog.okButton(), Qt::LeftButton);
      ASSERT_EQ(finished.count(), 1);
      EXPECT_EQ(finished.front().front().toInt(), QDialog::Rejected);
      EXPECT_FALSE(dialog.isVisible());
    }
  }
}

TEST_F(DialogsTest, TheConnectingSheetOnItsWindowScreenshot) {
  QWidget window;
  ASSERT_TRUE(tolvmira::testing::showActiveWindow(window, QSize(900, 540)));
  KorviLoadingFrame frame(&window);
  frame.setText(korvi::ui::StrTable::LoadStr(korvi::ui::StrTable::desc_wizard_connecting));
  frame.move(200, 200);
  runSheet(frame, [&] { screenshot(window, "connecting"); });
}

}  // namespace
