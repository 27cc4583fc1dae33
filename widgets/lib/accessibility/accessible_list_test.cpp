/*
 * Checks the focus lists against a small real dialog, then the tool-tip escaping and the
 * close-button switch. The list tests compare whole lists, so order counts as well as membership.
 * They need the dialog on screen, because the walk skips whatever is not visible; the fixture
 * therefore shows it and waits before a test body runs. The escaping test is plain string
 * comparison and needs no fixture.
 */
#include <tolvmira-qt/accessibility/accessible_list.h>
#include <tolvmira-qt/accessibility/close_button.h>
#include <tolvmira-qt/accessibility/tool_tip_text.h>
#include <tolvmira-qt/testing/gui_environment.h>

#include <gtest/gtest.h>

#include <QtTest/QTest>
#include <QtWidgets/QDialog>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QWidget>

#include <memory>

namespace {

// A shown dialog: a line edit (strong focus), a label (no focus), a hidden button, a container whose own
// policy is tab focus holding a second line edit, and a hidden container holding a third.
class AccessibleListTest : public tolvmira::testing::GuiTest {
 protected:
  void SetUp() override {
    GuiTest::SetUp();
    // A fatal assertion in the base set-up returns only from that function, so the failure has to
    // be checked here before widgets are made.
    if (HasFatalFailure()) return;
    owner = std::make_unique<QDialog>();
    dialog = owner.get();
    edit = new QLineEdit(dialog);
    label = new QLabel(QStringLiteral("label"), dialog);
    hidden = new QPushButton(QStringLiteral("hidden"), dialog);
    container = new QWidget(dialog);
    container->setFocusPolicy(Qt::TabFocus);
    inner = new QLineEdit(container);
    hiddenContainer = new QWidget(dialog);
    innerOfHidden = new QLineEdit(hiddenContainer);
    // Keeps the root itself out of the plain lists until a test gives it a policy.
    dialog->setFocusPolicy(Qt::NoFocus);
    dialog->show();
    hidden->hide();
    // Hides the container only: the line edit inside was never hidden itself, but is invisible
    // through its parent.
    hiddenContainer->hide();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
  }

  // Owns the dialog, which as Qt parent deletes the widgets below; the raw pointers are for access
  // only.
  std::unique_ptr<QDialog> owner;
  QDialog* dialog = nullptr;
  QLineEdit* edit = nullptr;
  QLabel* label = nullptr;
  QPushButton* hidden = nullptr;
  QWidget* container = nullptr;
  QLineEdit* inner = nullptr;
  QWidget* hiddenContainer = nullptr;
  QLineEdit* innerOfHidden = nullptr;
};

TEST_F(AccessibleListTest, ListsTheVisibleFocusableWidgetsInTreeOrder) {
  // The list type is spelled out because a bare {} would fit both overloads and be ambiguous.
  EXPECT_EQ(accessibleList(dialog, QList<QWidget*>{}), (QList<QWidget*>{edit, container, inner}));
  dialog->setFocusPolicy(Qt::StrongFocus);
  EXPECT_EQ(accessibleList(dialog, QList<QWidget*>{}), (QList<QWidget*>{dialog, edit, container, inner}));
}

TEST_F(AccessibleListTest, AnExcludedWidgetIsLeftOutButItsChildrenAreNot) {
  // Naming the hidden button changes nothing, since the walk never reaches the test for it.
  EXPECT_EQ(accessibleList(dialog, QList<QWidget*>{container, hidden}), (QList<QWidget*>{edit, inner}));
}

TEST_F(AccessibleListTest, TheFilterFormAdmitsByFocusLevel) {
  // The default filter (level NoFocus) lists the label too, never what is hidden.
  AccessibleFilter all;
  // NoFocus is 0 and every policy is at least that, so the dialog and the label pass as well.
  EXPECT_EQ(accessibleList(dialog, all), (QList<QWidget*>{dialog, edit, label, container, inner}));
  AccessibleFilter clickOrStronger(QList<QWidget*>{}, Qt::ClickFocus);
  // The container has TabFocus (1), below ClickFocus (2), yet the strong-focus edit inside it is
  // still found.
  EXPECT_EQ(accessibleList(dialog, clickOrStronger), (QList<QWidget*>{edit, inner}));
  AccessibleFilter leaving;
  leaving.setFilterWidgets({container, label});
  // The accessor hands out the filter's own list, so the appended edit is left out along with the
  // two set before.
  leaving.filterWidgets().append(edit);
  EXPECT_EQ(leaving.focusLevel(), Qt::NoFocus);
  EXPECT_EQ(accessibleList(dialog, leaving), (QList<QWidget*>{dialog, inner}));
}

TEST_F(AccessibleListTest, AHiddenOrNullRootListsNothing) {
  EXPECT_TRUE(accessibleList(hiddenContainer, QList<QWidget*>{}).isEmpty());
  EXPECT_TRUE(accessibleList(hiddenContainer, AccessibleFilter()).isEmpty());
  EXPECT_TRUE(accessibleList(nullptr, AccessibleFilter()).isEmpty());
}

TEST_F(AccessibleListTest, OnePolicyForManyWidgets) {
  adjustFocusPolicy(Qt::NoFocus, {edit, inner});
  EXPECT_EQ(edit->focusPolicy(), Qt::NoFocus);
  EXPECT_EQ(inner->focusPolicy(), Qt::NoFocus);
  // Both edits now fail the policy test, which leaves the container with its tab focus.
  EXPECT_EQ(accessibleList(dialog, QList<QWidget*>{}), QList<QWidget*>{container});
}

TEST(ToolTipTextTest, EscapesAndKeepsLineBreaksAndSpaces) {
  EXPECT_EQ(getHtmlEscapedStringForToolTip(QStringLiteral("a < b\nc")),
            QStringLiteral("<p style='white-space:pre'>a &lt; b<br>c</p>"));
  // Double quotes and the ampersand are escaped, apostrophes are not, and the two spaces survive
  // as they are.
  EXPECT_EQ(getHtmlEscapedStringForToolTip(QStringLiteral("\"x\" & 'y'  z")),
            QStringLiteral("<p style='white-space:pre'>&quot;x&quot; &amp; 'y'  z</p>"));
  EXPECT_EQ(getHtmlEscapedStringForToolTip(QString()), QStringLiteral("<p style='white-space:pre'></p>"));
}

class CloseButtonTest : public tolvmira::testing::GuiTest {};

TEST_F(CloseButtonTest, AWindowNeverShownIsLeftAlone) {
  QWidget window;
  auto* child = new QLabel(&window);
  SHAPISetCloseButtonOfWindowEnable(child, false, nullptr);
  SHAPISetCloseButtonOfWindowEnable(&window, true, nullptr);
  // No native window was made for it, and its flags are as they were.
  EXPECT_EQ(window.windowHandle(), nullptr);
  EXPECT_FALSE(window.testAttribute(Qt::WA_WState_Created));
  EXPECT_EQ(window.windowFlags(), QWidget().windowFlags());
}

TEST_F(CloseButtonTest, AShownWindowStaysShownAndClosable) {
  QWidget window;
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  // Changing window flags through Qt hides a shown widget, so flags and visibility are both
  // compared after the switch.
  const Qt::WindowFlags flags = window.windowFlags();
  SHAPISetCloseButtonOfWindowEnable(&window, false, nullptr);
  EXPECT_TRUE(window.isVisible());
  EXPECT_EQ(window.windowFlags(), flags);
  SHAPISetCloseButtonOfWindowEnable(&window, true, nullptr);
  EXPECT_TRUE(window.close());
}

}  // namespace
