#include <tolvmira-qt/controls/clickable_label.h>
#include <tolvmira-qt/controls/tolv_mask.h>
#include <tolvmira-qt/services/component_strings.h>
#include <tolvmira-qt/services/style_manager.h>
#include <tolvmira-qt/sheets/message_label.h>
#include <tolvmira-qt/sheets/tolv_message_sheet.h>
#include <tolvmira-qt/testing/shown_window.h>
#include <tolvmira-qt/testing/styled_gui_test.h>

#include <gtest/gtest.h>

#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QLayout>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QStyleOptionButton>

#include <functional>
#include <memory>
#include <vector>

namespace {

constexpr int kOk = 0x00000400;
constexpr int kApply = 0x02000000;
constexpr int kDiscard = 0x00800000;
constexpr int kReset = 0x04000000;

// A shown 600 x 400 window with a line edit of its own; sheets are held by a mask over it, as the desktop
// programs hold them.
class MessageSheetTest : public tolvmira::testing::StyledGuiTest {
 protected:
  void SetUp() override {
    StyledGuiTest::SetUp();
    if (HasFatalFailure()) return;
    ComponentStrings::getInstance().installStrings(
        {{QStringLiteral("ok"), QStringLiteral("OK text")},
         {QStringLiteral("cancel"), QStringLiteral("Cancel text")},
         {QStringLiteral("reset"), QStringLiteral("Reset text")},
         {QStringLiteral("wizard_client_upgrade"), QStringLiteral("Upgrade text")}});
    window = std::make_unique<QWidget>();
    outside = new QLineEdit(window.get());
    outside->move(5, 5);
    ASSERT_TRUE(tolvmira::testing::showActiveWindow(*window, QSize(600, 400)));
  }

  TolvMessageSheet* masked(TolvMessageSheet* sheet) {
    TolvMask::createMask(sheet, window.get(), QColor(0, 0, 0, 20));
    return sheet;
  }

  // Runs the sheet modally; `during` runs inside its loop. A sheet still open after `during` is ended by
  // quit() and reported through `stillOpen`.
  static int run(TolvMessageSheet& sheet, std::function<void()> during, bool* stillOpen = nullptr) {
    QTimer::singleShot(0, &sheet, [&sheet, during] {
      // Lay the shown sheet out before acting on it.
      QApplication::processEvents();
      during();
      QApplication::processEvents();
      if (sheet.isVisible()) {
        sheet.setProperty("test_still_open", true);
        sheet.quit();
      }
    });
    sheet.setProperty("test_still_open", false);
    const int result = sheet.exec();
    if (stillOpen != nullptr) *stillOpen = sheet.property("test_still_open").toBool();
    return result;
  }

  // The texts of the sheet's message labels (the class has no meta-object, so findChildren cannot tell it).
  static QStringList textsOf(TolvMessageSheet& sheet) {
    QStringList texts;
    for (QLabel* label : sheet.findChildren<QLabel*>()) {
      if (dynamic_cast<MessageLabel*>(label) != nullptr) texts << label->text();
    }
    return texts;
  }

  static QLabel* iconOf(TolvMessageSheet& sheet) {
    for (QLabel* label : sheet.findChildren<QLabel*>(Qt::FindDirectChildrenOnly)) {
      if (dynamic_cast<MessageLabel*>(label) == nullptr) return label;
    }
    return nullptr;
  }

  std::unique_ptr<QWidget> window;
  QLineEdit* outside = nullptr;
};

TEST_F(MessageSheetTest, EachTypeHasItsIconButtonsCaptionsAndStyle) {
  struct Case {
    int type;
    bool icon;
    std::vector<QMessageBox::StandardButton> buttons;
    const char* accept;
    const char* section;
  };
  const Case cases[] = {
      {0, true, {}, "", "component.message_sheet_processing"},
      {1, true, {QMessageBox::Ok}, "OK text", "component.message_sheet_other"},
      {2, true, {QMessageBox::Ok}, "OK text", "component.message_sheet_other"},
      {3, true, {QMessageBox::Apply, QMessageBox::Discard}, "OK text", "component.message_sheet_other"},
      {4,
       true,
       {QMessageBox::Apply, QMessageBox::Reset, QMessageBox::Discard},
       "OK text",
       "component.message_sheet_other"},
      {5, true, {QMessageBox::Apply, QMessageBox::Discard}, "Upgrade text", "component.message_sheet_other"},
      {6, true, {QMessageBox::Apply, QMessageBox::Discard}, "OK text", "component.message_sheet_other"},
      {7, false, {}, "", "component.message_sheet_processing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    TolvMessageSheet sheet(static_cast<TolvMessageSheet::MessageType>(c.type), QStringLiteral("text"), window.get());
    sheet.showSheet();
    EXPECT_EQ(sheet.styleSheet(), getStyleSheet(c.section, false));
    QLabel* icon = iconOf(sheet);
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(!icon->pixmap().isNull(), c.icon);
    int present = 0;
    for (const auto which : {QMessageBox::Ok, QMessageBox::Apply, QMessageBox::Discard, QMessageBox::Reset}) {
      QPushButton* button = sheet.button(which);
      const bool wanted = std::find(c.buttons.begin(), c.buttons.end(), which) != c.buttons.end();
      EXPECT_EQ(button != nullptr, wanted) << which;
      if (button == nullptr) continue;
      ++present;
      EXPECT_EQ(button->height(), 32);
      EXPECT_EQ(button->minimumHeight(), 32);
      EXPECT_GE(button->minimumWidth(), 100);
      if (which == QMessageBox::Ok || which == QMessageBox::Apply) {
        EXPECT_EQ(button->text(), QString::fromUtf8(c.accept));
        EXPECT_TRUE(button->isDefault());
        EXPECT_EQ(button->styleSheet(), getStyleSheet("component.apply_button", false));
      } else if (which == QMessageBox::Discard) {
        EXPECT_EQ(button->text(), QStringLiteral("Cancel text"));
        EXPECT_EQ(button->styleSheet(), getStyleSheet("component.cancel_button", false));
      } else {
        EXPECT_EQ(button->text(), QStringLiteral("Reset text"));
        EXPECT_EQ(button->styleSheet(), getStyleSheet("component.reset_button", false));
      }
    }
    EXPECT_EQ(present, static_cast<int>(c.buttons.size()));
  }
  TolvMessageSheet hidden(TolvMessageSheet::Information, QStringLiteral("text"), window.get(), false);
  EXPECT_TRUE(iconOf(hidden)->pixmap().isNull());
}

TEST_F(MessageSheetTest, TheOwnersCaptionsReplaceTheDefaults) {
  TolvMessageSheet sheet(TolvMessageSheet::Question, QStringLiteral("Back up now?"),
                         MsgBoxCustomBtnText{QStringLiteral("Back up"), QString(), QString()}, window.get());
  EXPECT_EQ(sheet.button(QMessageBox::Apply)->text(), QStringLiteral("Back up"));
  EXPECT_EQ(sheet.button(QMessageBox::Discard)->text(), QStringLiteral("Cancel text"));
  // Setting the sheet up again brings the defaults back.
  sheet.setIconVisible(false);
  EXPECT_EQ(sheet.button(QMessageBox::Apply)->text(), QStringLiteral("OK text"));
}

TEST_F(MessageSheetTest, ButtonsAndKeysEndTheSheetWithTheirValues) {
  struct Case {
    const char* name;
    int type;
    std::function<void(TolvMessageSheet&, QWidget&)> act;
    int result;
    bool stillOpen;
  };
  auto key = [](Qt::Key k) { return [k](TolvMessageSheet&, QWidget& w) { QTest::keyClick(&w, k); }; };
  auto click = [](QMessageBox::StandardButton which) {
    return [which](TolvMessageSheet& s, QWidget&) { QTest::mouseClick(s.button(which), Qt::LeftButton); };
  };
  const Case cases[] = {
      {"ok clicked", 1, click(QMessageBox::Ok), kOk, false},
      {"ok by return", 2, key(Qt::Key_Return), kOk, false},
      {"escape without discard", 1, key(Qt::Key_Escape), 0, true},
      {"escape on a warning", 2, key(Qt::Key_Escape), 0, true},
      {"apply by return", 3, key(Qt::Key_Return), kApply, false},
      {"apply by space", 6, key(Qt::Key_Space), kApply, false},
      {"discard by escape", 3, key(Qt::Key_Escape), kDiscard, false},
      {"reset clicked", 4, click(QMessageBox::Reset), kReset, false},
      {"discard clicked", 5, click(QMessageBox::Discard), kDiscard, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto* sheet = masked(
        new TolvMessageSheet(static_cast<TolvMessageSheet::MessageType>(c.type), QStringLiteral("text"), window.get()));
    QSignalSpy finished(sheet, &TolvSheet::finished);
    bool stillOpen = false;
    EXPECT_EQ(run(
                  *sheet, [&] { c.act(*sheet, *window); }, &stillOpen),
              c.result);
    EXPECT_EQ(stillOpen, c.stillOpen);
    EXPECT_FALSE(sheet->isVisible());
    ASSERT_EQ(finished.count(), 1);
    EXPECT_EQ(finished.front().front().toInt(), c.result);
    delete sheet->parentWidget();
  }
}

TEST_F(MessageSheetTest, SheetsWithoutButtonsSwallowTheKeysUntilTheOwnerEndsThem) {
  for (const int type : {0, 7}) {
    SCOPED_TRACE(type);
    auto* sheet = masked(
        new TolvMessageSheet(static_cast<TolvMessageSheet::MessageType>(type), QStringLiteral("wait"), window.get()));
    bool stillOpen = false;
    const int result = run(
        *sheet,
        [&] {
          for (const Qt::Key k : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space, Qt::Key_Escape, Qt::Key_A})
            QTest::keyClick(window.get(), k);
        },
        &stillOpen);
    EXPECT_TRUE(stillOpen);
    EXPECT_EQ(result, 0);
    delete sheet->parentWidget();
  }
}

TEST_F(MessageSheetTest, ApplyWaitsForTheDoubleConfirmation) {
  auto* sheet = masked(new TolvMessageSheet(TolvMessageSheet::Question, QStringLiteral("Erase?"), window.get()));
  sheet->setDoubleConfirmCheckBox(true, QStringLiteral("I understand"));
  QPushButton* apply = sheet->button(QMessageBox::Apply);
  ASSERT_NE(apply, nullptr);
  EXPECT_FALSE(apply->isEnabled());
  QCheckBox* box = sheet->findChild<QCheckBox*>();
  ClickableLabel* label = sheet->findChild<ClickableLabel*>();
  ASSERT_NE(box, nullptr);
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->text(), QStringLiteral("I understand"));
  const int result = run(*sheet, [&] {
    QStyleOptionButton option;
    option.initFrom(box);
    const QRect indicator = box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box);
    QTest::mouseClick(box, Qt::LeftButton, {}, indicator.center());
    EXPECT_TRUE(apply->isEnabled());
    QTest::mouseClick(label, Qt::LeftButton);
    EXPECT_FALSE(box->isChecked());
    EXPECT_FALSE(apply->isEnabled());
    QTest::keyClick(window.get(), Qt::Key_Return);
    EXPECT_TRUE(sheet->isVisible());
    QTest::mouseClick(label, Qt::LeftButton);
    EXPECT_TRUE(apply->isEnabled());
    QTest::mouseClick(apply, Qt::LeftButton);
  });
  EXPECT_EQ(result, kApply);
  // Set up again, the sheet keeps one row.
  sheet->setDoubleConfirmCheckBox(true, QStringLiteral("again"));
  EXPECT_EQ(sheet->findChildren<QCheckBox*>().size(), 1);
}

TEST_F(MessageSheetTest, TabAndBacktabStayInsideTheSheet) {
  auto* sheet = masked(new TolvMessageSheet(TolvMessageSheet::Question, QStringLiteral("text"),
                                            QStringLiteral("more text"), window.get()));
  run(*sheet, [&] {
    QList<QWidget*> visited;
    for (int i = 0; i < 8; ++i) {
      QWidget* focus = QApplication::focusWidget();
      ASSERT_NE(focus, nullptr);
      QTest::keyClick(focus, i < 4 ? Qt::Key_Tab : Qt::Key_Backtab);
      ASSERT_NE(QApplication::focusWidget(), nullptr);
      EXPECT_TRUE(sheet->isAncestorOf(QApplication::focusWidget())) << i;
      visited.append(QApplication::focusWidget());
    }
    EXPECT_GT(QSet<QWidget*>(visited.begin(), visited.end()).size(), 1);
    QTest::keyClick(window.get(), Qt::Key_Tab);
    EXPECT_TRUE(sheet->isAncestorOf(QApplication::focusWidget()));
    EXPECT_FALSE(outside->hasFocus());
  });
}

TEST_F(MessageSheetTest, TheWidthFollowsTheParent) {
  const std::pair<int, int> cases[] = {{400, 360}, {540, 480}, {541, 501}, {560, 520}, {600, 540}, {900, 540}};
  for (const auto& [parentWidth, width] : cases) {
    SCOPED_TRACE(parentWidth);
    QWidget parent;
    parent.resize(parentWidth, 300);
    TolvMessageSheet sheet(TolvMessageSheet::Information, QStringLiteral("text"), &parent);
    EXPECT_EQ(sheet.width(), width);
  }
}

TEST_F(MessageSheetTest, LayoutMarginsLoseTenAndStopAtZero) {
  TolvMessageSheet sheet(TolvMessageSheet::Information, QStringLiteral("text"), window.get());
  EXPECT_EQ(sheet.layout()->contentsMargins(), QMargins(20, 20, 20, 10));
  sheet.setLayoutMargins(30, 30, 30, 20);
  EXPECT_EQ(sheet.layout()->contentsMargins(), QMargins(20, 20, 20, 10));
  sheet.setLayoutMargins(10, 5, 0, -3);
  EXPECT_EQ(sheet.layout()->contentsMargins(), QMargins(0, 0, 0, 0));
  sheet.setLayoutMargins(11, 12, 13, 14);
  EXPECT_EQ(sheet.layout()->contentsMargins(), QMargins(1, 2, 3, 4));
}

TEST_F(MessageSheetTest, TheWindowCannotCloseWhileTheSheetRuns) {
  auto* sheet = masked(new TolvMessageSheet(TolvMessageSheet::Information, QStringLiteral("text"), window.get()));
  run(*sheet, [&] {
    EXPECT_FALSE(window->close());
    EXPECT_TRUE(window->isVisible());
    sheet->done(kOk);
  });
  EXPECT_TRUE(window->close());
  EXPECT_FALSE(window->isVisible());
}

TEST_F(MessageSheetTest, ASheetRunsAgainAndQuitEndsItWithZero) {
  auto* sheet = masked(new TolvMessageSheet(TolvMessageSheet::Information, QStringLiteral("text"), window.get()));
  EXPECT_EQ(run(*sheet, [&] { sheet->quit(); }), 0);
  EXPECT_EQ(run(*sheet, [&] { QTest::mouseClick(sheet->button(QMessageBox::Ok), Qt::LeftButton); }), kOk);
  EXPECT_EQ(run(*sheet, [&] { sheet->done(77); }), 77);
}

TEST_F(MessageSheetTest, AnEmptyTextRemovesTheMainText) {
  TolvMessageSheet sheet(TolvMessageSheet::Information, QStringLiteral("main"), QStringLiteral("more"), window.get());
  QPointer<QLabel> mainLabel;
  for (QLabel* label : sheet.findChildren<QLabel*>()) {
    if (label->text() == QStringLiteral("main")) mainLabel = label;
  }
  ASSERT_EQ(textsOf(sheet), (QStringList{QStringLiteral("main"), QStringLiteral("more")}));
  ASSERT_FALSE(mainLabel.isNull());
  sheet.setText(QString());
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(mainLabel.isNull());
  ASSERT_EQ(textsOf(sheet), QStringList{QStringLiteral("more")});
  sheet.setInformativeText(QString());
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(textsOf(sheet).isEmpty());
}

}  // namespace
