/*
 * Checks where the footbar puts its widgets and how its lengths scale, then the line edit's
 * layout, validation and error look. Positions are compared in a shown window of known size. The
 * error look is read from a pixel of a grabbed image, since the property alone would not show that
 * the style was applied again.
 */
#include <tolvmira-qt/controls/tolv_footbar.h>
#include <tolvmira-qt/controls/tolv_line_edit.h>
#include <tolvmira-qt/testing/gui_environment.h>
#include <tolvmira-qt/testing/styled_gui_test.h>

#include <gtest/gtest.h>

#include <QtCore/QVariant>
#include <QtGui/QImage>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>

namespace {

using tolvmira::testing::GuiEnvironment;

class FootbarTest : public tolvmira::testing::StyledGuiTest {};

// The widget starts without a parent; init() adds it to the bar's layout, which makes it a child
// that the bar deletes.
QWidget* block(int width) {
  auto* widget = new QWidget;
  widget->setFixedSize(width, 20);
  return widget;
}

TEST_F(FootbarTest, LeftWidgetsPackAtTheLeftAndRightOnesAtTheRightEnd) {
  TolvFootbar bar(nullptr);
  QWidget* first = block(50);
  QWidget* second = block(30);
  QWidget* right = block(40);
  bar.pushLeftWidget(first);
  bar.pushRightWidget(right);
  // Pushed after the right widget but still laid out at the left: the order counts only within a
  // group.
  bar.pushLeftWidget(second);
  // init() must replace these values with its own, as the checks after it show.
  bar.setMargins(1, 1, 1, 1);
  bar.setSpacing(0);
  EXPECT_EQ(bar.layout()->count(), 0);
  bar.init();
  EXPECT_EQ(bar.layout()->contentsMargins(), QMargins(20, 8, 20, 8));
  EXPECT_EQ(bar.layout()->spacing(), 10);
  bar.resize(600, 60);
  bar.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&bar));
  // Margins of 8 leave 44 of the 60 pixels of height, so a widget 20 high is centred at 8 + 12 =
  // 20. The next one starts at 20 + 50 + 10 = 80.
  EXPECT_EQ(first->geometry(), QRect(20, 20, 50, 20));
  EXPECT_EQ(second->geometry(), QRect(80, 20, 30, 20));
  EXPECT_EQ(right->geometry(), QRect(600 - 20 - 40, 20, 40, 20));
  bar.resize(500, 60);
  QApplication::processEvents();
  EXPECT_EQ(right->x(), 500 - 20 - 40);
  EXPECT_EQ(second->x(), 80);
}

TEST_F(FootbarTest, TheFootbarsLengthsScaleWithTheFactor) {
  TOLVMIRA_RUN_AT(108, 1);
  TolvFootbar bar(nullptr);
  bar.init();
  EXPECT_EQ(bar.layout()->contentsMargins(), QMargins(30, 12, 30, 12));
  EXPECT_EQ(bar.layout()->spacing(), 15);
  bar.setMargins(3, 5, 7, 1);
  bar.setSpacing(3);
  // At 1.5 the lengths are cut off, not rounded: 4.5 gives 4, 7.5 gives 7, 10.5 gives 10 and 1.5
  // gives 1.
  EXPECT_EQ(bar.layout()->contentsMargins(), QMargins(4, 7, 10, 1));
  EXPECT_EQ(bar.layout()->spacing(), 4);
}

bool saysOk(const QString& text) { return text == QStringLiteral("ok"); }

TEST_F(FootbarTest, TheLineEditValidatesItsTextWhenAskedTo) {
  TolvLineEdit edit;
  EXPECT_EQ(edit.layout()->spacing(), 0);
  EXPECT_EQ(edit.layout()->contentsMargins(), QMargins());
  ASSERT_EQ(edit.layout()->count(), 3);
  EXPECT_EQ(edit.layout()->itemAt(0)->widget(), edit.getPreLabel());
  EXPECT_EQ(edit.layout()->itemAt(1)->widget(), edit.getLineEdit());
  EXPECT_EQ(edit.layout()->itemAt(2)->widget(), edit.getPostLabel());
  // Without a validator even the empty field is valid.
  EXPECT_TRUE(edit.validate());
  edit.setValidator(saysOk);
  EXPECT_FALSE(edit.validate());
  // validate() reads the field on each call, so the new text counts without setting the validator
  // again.
  edit.getLineEdit()->setText(QStringLiteral("ok"));
  EXPECT_TRUE(edit.validate());
  EXPECT_EQ(edit.getEditText(), QStringLiteral("ok"));
  edit.getLineEdit()->setText(QStringLiteral("no"));
  EXPECT_FALSE(edit.validate());
  // The text is still "no": taking the validator away is what makes it valid.
  edit.setValidator(nullptr);
  EXPECT_TRUE(edit.validate());
}

// The style file paints a field with the property "error" red: the look changes as soon as it is set.
TEST_F(FootbarTest, AnErrorRestylesTheFieldAtOnce) {
  TolvLineEdit edit;
  edit.getPreLabel()->setText(QStringLiteral("Name"));
  edit.getLineEdit()->setFixedWidth(120);
  edit.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&edit));
  auto fieldColour = [&](const char* name) {
    const QImage grab = GuiEnvironment::get().grabToArtifact(edit, QString::fromLatin1(name));
    // The point lies near the field's top right corner, away from any text, so it shows the
    // background. It is in logical pixels and has to be multiplied by the ratio to address the
    // image.
    const QPoint inside = edit.getLineEdit()->geometry().topRight() + QPoint(-6, 4);
    return grab.pixelColor(inside * grab.devicePixelRatio());
  };
  EXPECT_EQ(fieldColour("line-edit"), QColor(0xc0, 0xf0, 0xff));
  edit.setError(true);
  EXPECT_EQ(edit.getLineEdit()->property("error"), QVariant(true));
  EXPECT_EQ(fieldColour("line-edit-error"), QColor(0xff, 0xd0, 0xd0));
  // Clearing the error must restyle the field as well, not only setting it.
  edit.setError(false);
  EXPECT_EQ(edit.getLineEdit()->property("error"), QVariant(false));
  EXPECT_EQ(fieldColour("line-edit"), QColor(0xc0, 0xf0, 0xff));
}

}  // namespace
