#include <tolvmira-qt/services/component_strings.h>
#include <tolvmira-qt/sheets/mouse_filters.h>
#include <tolvmira-qt/sheets/tolv_countdown_message_box.h>
#include <tolvmira-qt/testing/styled_gui_test.h>

#include <gtest/gtest.h>

#include <QtCore/QTimer>
#include <QtGui/QMouseEvent>
#include <QtGui/QWheelEvent>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QPushButton>

#include <functional>
#include <memory>
#include <vector>

namespace {

class CountdownBoxTest : public tolvmira::testing::StyledGuiTest {
 protected:
  void SetUp() override {
    StyledGuiTest::SetUp();
    if (HasFatalFailure()) return;
    ComponentStrings::getInstance().installStrings(
        {{QStringLiteral("ok"), QStringLiteral("OK")}, {QStringLiteral("cancel"), QStringLiteral("Cancel")}});
  }

  static QString okCaption(QMessageBox& box) { return box.button(QMessageBox::Ok)->text(); }
};

// The count is what the caption shows, so it runs on whole seconds: Ok clicks itself three seconds after
// showing, the caption counting down on the way.
TEST_F(CountdownBoxTest, OkClicksItselfWhenTheCountRunsOut) {
  TolvCountdownMessageBox box(3, nullptr);
  EXPECT_EQ(okCaption(box), QStringLiteral("OK(3)"));
  EXPECT_EQ(box.button(QMessageBox::Discard)->text(), QStringLiteral("Cancel"));
  QStringList captions;
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [&] {
    if (box.isVisible() && (captions.isEmpty() || captions.back() != okCaption(box))) captions << okCaption(box);
  });
  watch.start(20);
  QSignalSpy clicked(box.button(QMessageBox::Ok), &QAbstractButton::clicked);
  EXPECT_EQ(box.exec(), 0x00000400);
  EXPECT_EQ(clicked.count(), 1);
  EXPECT_EQ(captions, (QStringList{QStringLiteral("OK(2)"), QStringLiteral("OK(1)"), QStringLiteral("OK(0)")}));
}

TEST_F(CountdownBoxTest, NoCountLeftClicksOkAtShowing) {
  for (const int seconds : {0, -2}) {
    SCOPED_TRACE(seconds);
    TolvCountdownMessageBox box(seconds, nullptr);
    QSignalSpy clicked(box.button(QMessageBox::Ok), &QAbstractButton::clicked);
    EXPECT_EQ(box.exec(), 0x00000400);
    EXPECT_EQ(okCaption(box), QStringLiteral("OK(%1)").arg(seconds));
    EXPECT_EQ(clicked.count(), 1);
  }
}

// A declined box must not confirm later on its own: no click of Ok arrives within the count and a second more.
TEST_F(CountdownBoxTest, CancelEndsTheCount) {
  TolvCountdownMessageBox box(1, nullptr);
  QSignalSpy okClicked(box.button(QMessageBox::Ok), &QAbstractButton::clicked);
  QTimer::singleShot(0, &box, [&] { QTest::mouseClick(box.button(QMessageBox::Discard), Qt::LeftButton); });
  EXPECT_EQ(box.exec(), 0x00800000);
  EXPECT_FALSE(okClicked.wait(2000));
  EXPECT_EQ(okClicked.count(), 0);
}

// The count's own click of Ok is on its way (Ok pressed, released a moment later) when the user declines:
// the box ends declined, once, and the click that follows counts for nothing. No timing is relied on: the
// test waits until Ok is no longer held down, which is when a pending click is delivered or dropped.
TEST_F(CountdownBoxTest, CancelWhileOkIsPressedByTheCountEndsOnce) {
  TolvCountdownMessageBox box(0, nullptr);
  QAbstractButton* ok = box.button(QMessageBox::Ok);
  QSignalSpy finished(&box, &QDialog::finished);
  QSignalSpy accepted(&box, &QDialog::accepted);
  QSignalSpy okClicked(ok, &QAbstractButton::clicked);
  box.show();
  ASSERT_TRUE(ok->isDown()) << "the count ran out at showing and began its click of Ok";
  box.button(QMessageBox::Discard)->click();
  ASSERT_EQ(finished.count(), 1);
  EXPECT_EQ(finished.front().front().toInt(), 0x00800000);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !ok->isDown(); }, 10000));
  QApplication::processEvents();
  EXPECT_EQ(okClicked.count(), 0);
  EXPECT_EQ(finished.count(), 1);
  EXPECT_EQ(accepted.count(), 0);
  EXPECT_EQ(box.result(), 0x00800000);
  EXPECT_EQ(box.clickedButton(), box.button(QMessageBox::Discard));
}

// Records the mouse events that reach it.
class Target : public QWidget {
 public:
  std::vector<QEvent::Type> received;

 protected:
  bool event(QEvent* event) override {
    switch (event->type()) {
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonRelease:
      case QEvent::MouseButtonDblClick:
      case QEvent::MouseMove:
      case QEvent::Wheel: received.push_back(event->type()); return true;
      default: return QWidget::event(event);
    }
  }
};

TEST_F(CountdownBoxTest, MouseFiltersKeepClicksAwayAndLetTheRestPass) {
  using T = QEvent::Type;
  const T all[] = {QEvent::MouseButtonPress, QEvent::MouseButtonRelease, QEvent::MouseButtonDblClick, QEvent::MouseMove,
                   QEvent::Wheel};
  struct Case {
    const char* name;
    std::function<QObject*()> make;
    std::vector<T> passed;
  };
  const Case cases[] = {
      {"release filter",
       [] { return new MouseReleaseFilter; },
       {QEvent::MouseButtonPress, QEvent::MouseButtonDblClick, QEvent::MouseMove, QEvent::Wheel}},
      {"button filter", [] { return new MouseButtonFilter; }, {QEvent::MouseMove, QEvent::Wheel}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Target target;
    target.setMouseTracking(true);
    std::unique_ptr<QObject> filter(c.make());
    target.installEventFilter(filter.get());
    const QPointF at(5, 5);
    for (const T type : all) {
      if (type == QEvent::Wheel) {
        QWheelEvent wheel(at, at, QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(&target, &wheel);
      } else {
        QMouseEvent mouse(
            type, at, at, type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton,
            type == QEvent::MouseButtonRelease || type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton,
            Qt::NoModifier);
        QApplication::sendEvent(&target, &mouse);
      }
    }
    EXPECT_EQ(target.received, c.passed);
  }
}

}  // namespace
