#include <tolvmira-qt/services/component_strings.h>
#include <tolvmira-qt/sheets/tolv_countdown_message_box.h>
#include <tolvmira-qt/testing/styled_gui_test.h>

#include <gtest/gtest.h>

#include <QtCore/QTimer>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QPushButton>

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

}  // namespace
