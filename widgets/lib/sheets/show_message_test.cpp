#include <tolvmira-qt/controls/tolv_mask.h>
#include <tolvmira-qt/services/component_strings.h>
#include <tolvmira-qt/sheets/show_message.h>
#include <tolvmira-qt/testing/shown_window.h>
#include <tolvmira-qt/testing/styled_gui_test.h>

#include <gtest/gtest.h>

#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>

#include <functional>
#include <memory>
#include <string>

namespace {

// Yes from either path; no from a sheet, and from a box.
constexpr int kYes = 0x02000000;
constexpr int kSheetNo = 0x00800000;
constexpr int kBoxNo = 0x00400000;

class ShowMessageTest : public tolvmira::testing::StyledGuiTest {
 protected:
  void SetUp() override {
    StyledGuiTest::SetUp();
    if (HasFatalFailure()) return;
    ComponentStrings::getInstance().installStrings(
        {{QStringLiteral("ok"), QStringLiteral("OK text")}, {QStringLiteral("cancel"), QStringLiteral("Cancel text")}});
    window = std::make_unique<QWidget>();
    ASSERT_TRUE(tolvmira::testing::showActiveWindow(*window, QSize(600, 400)));
  }

  // Runs `answer` once the call below it waits.
  static void whenShown(std::function<void()> answer) {
    QTimer::singleShot(0, [answer] {
      QApplication::processEvents();
      answer();
    });
  }

  // The mask over the window, or null.
  TolvMask* mask() const { return window->findChild<TolvMask*>(); }

  // The box that runs without a parent.
  static QMessageBox* box() { return qobject_cast<QMessageBox*>(QApplication::activeModalWidget()); }

  std::unique_ptr<QWidget> window;
};

TEST_F(ShowMessageTest, AConfirmationSheetUnderAMaskAnswersByKeys) {
  const std::pair<Qt::Key, int> cases[] = {{Qt::Key_Return, kYes}, {Qt::Key_Escape, kSheetNo}};
  for (const auto& [key, result] : cases) {
    SCOPED_TRACE(key);
    bool covered = false;
    whenShown([&, key = key] {
      covered = mask() != nullptr && mask()->isVisible() && mask()->findChild<TolvMessageSheet*>() != nullptr;
      QTest::keyClick(window.get(), key);
    });
    EXPECT_EQ(showConfirmMsg(QStringLiteral("title"), QStringLiteral("Sure?"), window.get(), true), result);
    EXPECT_TRUE(covered);
    EXPECT_EQ(mask(), nullptr);
  }
}

TEST_F(ShowMessageTest, AnInformationSheetCoversTheWindowUntilItsButtonIsClicked) {
  bool covered = false;
  bool titled = true;
  whenShown([&] {
    TolvMessageSheet* sheet = window->findChild<TolvMessageSheet*>();
    covered = mask() != nullptr && mask()->isVisible() && sheet != nullptr && sheet->isVisible();
    titled = false;
    for (QLabel* label : window->findChildren<QLabel*>())
      titled = titled || label->text().contains(QStringLiteral("title"));
    if (sheet != nullptr) QTest::mouseClick(sheet->button(QMessageBox::Ok), Qt::LeftButton);
  });
  showInfoMsg(QStringLiteral("the title"), QStringLiteral("Done."), window.get(), true);
  EXPECT_TRUE(covered);
  EXPECT_FALSE(titled);
  EXPECT_EQ(mask(), nullptr);
}

TEST_F(ShowMessageTest, AnUpgradeSheetEndsTheSameWayByEitherButton) {
  for (const auto which : {QMessageBox::Apply, QMessageBox::Discard}) {
    SCOPED_TRACE(which);
    bool clicked = false;
    whenShown([&] {
      TolvMessageSheet* sheet = window->findChild<TolvMessageSheet*>();
      if (sheet == nullptr || sheet->button(which) == nullptr) return;
      clicked = true;
      QTest::mouseClick(sheet->button(which), Qt::LeftButton);
    });
    showUpgradingMsg(QStringLiteral("title"), QStringLiteral("A new version"), window.get(), true);
    EXPECT_TRUE(clicked);
    EXPECT_EQ(mask(), nullptr);
  }
}

TEST_F(ShowMessageTest, WithoutAParentAPlainBoxAsks) {
  struct Case {
    const char* name;
    std::function<void(QMessageBox&)> answer;
    int result;
  };
  const Case cases[] = {
      {"apply clicked", [](QMessageBox& b) { QTest::mouseClick(b.button(QMessageBox::Apply), Qt::LeftButton); }, kYes},
      {"escape", [](QMessageBox& b) { QTest::keyClick(&b, Qt::Key_Escape); }, kBoxNo},
      {"closed", [](QMessageBox& b) { b.close(); }, kBoxNo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool asked = false;
    whenShown([&] {
      QMessageBox* shown = box();
      if (shown == nullptr) return;
      asked = shown->icon() == QMessageBox::Question && shown->buttons().size() == 2 &&
              shown->button(QMessageBox::Apply)->text() == QStringLiteral("OK text") &&
              shown->button(QMessageBox::Cancel)->text() == QStringLiteral("Cancel text") &&
              shown->parent() == nullptr && shown->windowModality() == Qt::ApplicationModal;
      c.answer(*shown);
    });
    EXPECT_EQ(showConfirmMsg(QStringLiteral("title"), QStringLiteral("Sure?"), nullptr, true), c.result);
    EXPECT_TRUE(asked);
  }
}

TEST_F(ShowMessageTest, AWarningBoxWithoutAParentShowsTheTitleAndOneOkButton) {
  QMessageBox::Icon icon = QMessageBox::Critical;
  QString title;
  QStringList captions;
  QString informative;
  whenShown([&] {
    QMessageBox* shown = box();
    if (shown == nullptr) return;
    icon = shown->icon();
    title = shown->windowTitle();
    informative = shown->informativeText();
    for (QAbstractButton* button : shown->buttons()) captions << button->text();
    QTest::mouseClick(shown->button(QMessageBox::Ok), Qt::LeftButton);
  });
  showWarningMsg(QStringLiteral("Portal"), QStringLiteral("The request failed."), QStringLiteral("Try again."), nullptr,
                 false);
  EXPECT_EQ(icon, QMessageBox::NoIcon);
  EXPECT_EQ(title, QStringLiteral("Portal"));
  EXPECT_EQ(captions, QStringList{QStringLiteral("OK text")});
  EXPECT_EQ(informative, QStringLiteral("Try again."));
  EXPECT_EQ(box(), nullptr);
}

}  // namespace

namespace {

// The window a sheet covers, or the widget it was shown for, goes while the sheet waits: the call returns
// (a confirmation as declined, 0), and what went with the window is not freed twice. Each way of going, for
// each function that shows a sheet.
TEST_F(ShowMessageTest, ASheetWhoseWindowGoesEndsAndTheCallReturns) {
  const struct {
    const char* name;
    std::function<int(QWidget*)> call;
  } kinds[] = {
      {"info", [](QWidget* p) { return showInfoMsg(QStringLiteral("t"), QStringLiteral("Done."), p, true), -1; }},
      {"warning", [](QWidget* p) { return showWarningMsg(QStringLiteral("t"), QStringLiteral("Oh."), p, true), -1; }},
      {"warning with details",
       [](QWidget* p) {
         return showWarningMsg(QStringLiteral("t"), QStringLiteral("Oh."), QStringLiteral("more"), p, true), -1;
       }},
      {"upgrade",
       [](QWidget* p) { return showUpgradingMsg(QStringLiteral("t"), QStringLiteral("New."), p, true), -1; }},
      {"confirm", [](QWidget* p) { return showConfirmMsg(QStringLiteral("t"), QStringLiteral("Sure?"), p, true); }},
  };
  enum Gone { kDeleted, kDeletedLater, kChildDeleted };
  const std::pair<const char*, Gone> ways[] = {
      {"window deleted", kDeleted}, {"window deleted later", kDeletedLater}, {"parent widget deleted", kChildDeleted}};
  for (const auto& kind : kinds) {
    for (const auto& [how, gone] : ways) {
      SCOPED_TRACE(std::string(kind.name) + ", " + how);
      auto* shown = new QWidget;
      auto* inner = new QWidget(shown);
      ASSERT_TRUE(tolvmira::testing::showActiveWindow(*shown, QSize(600, 400)));
      const QPointer<QWidget> alive(shown);
      bool running = false;
      whenShown([&, gone = gone] {
        running = shown->findChild<TolvMessageSheet*>() != nullptr;
        if (gone == kDeleted) delete shown;
        if (gone == kDeletedLater) shown->deleteLater();
        if (gone == kChildDeleted) delete inner;
      });
      const int result = kind.call(gone == kChildDeleted ? inner : shown);
      EXPECT_TRUE(running);
      EXPECT_EQ(result, std::string(kind.name) == "confirm" ? 0 : -1);
      if (gone == kChildDeleted) {
        ASSERT_FALSE(alive.isNull());
        EXPECT_EQ(shown->findChild<TolvMask*>(), nullptr) << "the mask goes with the sheet";
        delete shown;
      } else {
        EXPECT_TRUE(alive.isNull());
      }
    }
  }
}

}  // namespace
