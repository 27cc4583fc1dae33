#include <tolvmira-qt/controls/tolv_mask.h>
#include <tolvmira-qt/services/component_strings.h>
#include <tolvmira-qt/sheets/message_label.h>
#include <tolvmira-qt/sheets/tolv_input_sheet.h>
#include <tolvmira-qt/testing/shown_window.h>
#include <tolvmira-qt/testing/styled_gui_test.h>

#include <gtest/gtest.h>

#include <QtCore/QTimer>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLayout>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>

#include <functional>
#include <memory>

namespace {

// A shown, active 600 x 400 window; the sheet sits in a mask over it.
class InputSheetTest : public tolvmira::testing::StyledGuiTest {
 protected:
  void SetUp() override {
    StyledGuiTest::SetUp();
    if (HasFatalFailure()) return;
    ComponentStrings::getInstance().installStrings(
        {{QStringLiteral("ok"), QStringLiteral("OK text")}, {QStringLiteral("cancel"), QStringLiteral("Cancel text")}});
    window = std::make_unique<QWidget>();
    ASSERT_TRUE(tolvmira::testing::showActiveWindow(*window, QSize(600, 400)));
    sheet = new TolvInputSheet(QStringLiteral("Name the backup"), window.get());
    TolvMask::createMask(sheet, window.get(), QColor(0, 0, 0, 20));
  }

  // Runs the sheet; `answer` runs inside its loop, and quit() ends a sheet that is still open after it.
  int run(std::function<void()> answer) {
    QTimer::singleShot(0, sheet, [this, answer] {
      QApplication::processEvents();
      answer();
      if (sheet->isVisible()) sheet->quit();
    });
    return sheet->exec();
  }

  std::unique_ptr<QWidget> window;
  TolvInputSheet* sheet = nullptr;
};

TEST_F(InputSheetTest, TheTypedLineComesBackUnchanged) {
  struct Case {
    const char* name;
    const char* typed;
    std::function<void(TolvInputSheet&, QWidget&)> answer;
    int result;
  };
  const Case cases[] = {
      {"ok on an empty line", "",
       [](TolvInputSheet& s, QWidget&) { QTest::mouseClick(s.button(QMessageBox::Ok), Qt::LeftButton); }, 0x00000400},
      {"blanks kept", "  my disk ",
       [](TolvInputSheet& s, QWidget&) { QTest::mouseClick(s.button(QMessageBox::Ok), Qt::LeftButton); }, 0x00000400},
      {"return in the field", "a b",
       [](TolvInputSheet& s, QWidget&) { QTest::keyClick(s.getLineEdit(), Qt::Key_Return); }, 0x00000400},
      {"escape", "x", [](TolvInputSheet&, QWidget& w) { QTest::keyClick(&w, Qt::Key_Escape); }, 0x00800000},
      {"other keys swallowed", "y", [](TolvInputSheet&, QWidget& w) { QTest::keyClick(&w, Qt::Key_Tab); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sheet->getLineEdit()->clear();
    const int result = run([&] {
      EXPECT_TRUE(sheet->getLineEdit()->hasFocus());
      // Typed into the field: a space is text there.
      QTest::keyClicks(sheet->getLineEdit(), QString::fromUtf8(c.typed));
      EXPECT_TRUE(sheet->isVisible());
      c.answer(*sheet, *window);
    });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(sheet->getContent(), QString::fromUtf8(c.typed));
    EXPECT_FALSE(sheet->isVisible());
  }
}

TEST_F(InputSheetTest, TheSheetIsLaidOutUnderItsText) {
  EXPECT_EQ(sheet->width(), 480);
  EXPECT_EQ(sheet->getLineEdit()->height(), 28);
  EXPECT_EQ(sheet->layout()->contentsMargins(), QMargins(10, 10, 10, 10));
  EXPECT_EQ(sheet->button(QMessageBox::Ok)->text(), QStringLiteral("OK text"));
  EXPECT_EQ(sheet->button(QMessageBox::Discard)->text(), QStringLiteral("Cancel text"));
  const std::pair<int, int> widths[] = {{400, 360}, {519, 479}, {520, 480}, {900, 480}};
  for (const auto& [parentWidth, width] : widths) {
    QWidget parent;
    parent.resize(parentWidth, 300);
    EXPECT_EQ(TolvInputSheet(&parent).width(), width) << parentWidth;
  }
}

TEST_F(InputSheetTest, PixelLengthsInTheTextFollowTheFactor) {
  TOLVMIRA_RUN_AT(108, 1);
  sheet->setText(QStringLiteral("<span style='font-size: 10px;'>Name</span>"));
  const QLabel* label = nullptr;
  for (QLabel* candidate : sheet->findChildren<QLabel*>()) {
    if (dynamic_cast<MessageLabel*>(candidate) != nullptr) label = candidate;
  }
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->text(),
            QStringLiteral("<p style='line-height: 30px;'><span style='font-size: 15px;'>Name</span></p>"));
  EXPECT_EQ(sheet->getLineEdit()->height(), 42);
}

}  // namespace
