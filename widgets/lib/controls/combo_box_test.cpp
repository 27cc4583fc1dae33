/*
 * Tests the combo boxes through real key and mouse events in a shown window. TimeComboBoxTest
 * types into an editable time box and moves the focus to a second field, which makes the box turn
 * the text into a preset row or into its custom row at index 0. The other tests select rows from
 * code, open the drop-down and check the style sheet. The focus matters throughout, so setup
 * requires an active window.
 */
#include <tolvmira-qt/controls/tolv_combo_box.h>
#include <tolvmira-qt/controls/tolv_time_combo_box.h>
#include <tolvmira-qt/services/style_manager.h>
#include <tolvmira-qt/testing/message_capture.h>
#include <tolvmira-qt/testing/qt_print.h>
#include <tolvmira-qt/testing/shown_window.h>
#include <tolvmira-qt/testing/styled_gui_test.h>
#include <tolvmira-qt/testing/test_resources.h>

#include <gtest/gtest.h>

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtGui/QValidator>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>
#include <QtWidgets/QAbstractItemView>
#include <QtWidgets/QApplication>
#include <QtWidgets/QFrame>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QListView>
#include <QtWidgets/QVBoxLayout>

#include <functional>
#include <memory>

namespace {

// The hour is padded to two digits, giving "00:00" to "23:00". In the editable box hour h is
// therefore row h + 1, after the custom row.
QStringList hourlyRows() {
  QStringList rows;
  for (int hour = 0; hour < 24; ++hour) rows.append(QStringLiteral("%1:00").arg(hour, 2, 10, QLatin1Char('0')));
  return rows;
}

// A shown window holding an editable time box (hourly rows, the custom row first) and a line edit that takes
// the focus away from it.
class TimeComboBoxTest : public tolvmira::testing::StyledGuiTest {
 protected:
  void SetUp() override {
    StyledGuiTest::SetUp();
    if (HasFatalFailure()) return;
    window = std::make_unique<QWidget>();
    auto* column = new QVBoxLayout(window.get());
    box = new TolvTimeComboBox(window.get());
    box->addItems(hourlyRows());
    box->setEditable(true);
    box->setMaxVisibleItems(10);
    box->setDefault("06:00");
    box->setCustomText(QStringLiteral("(UTC+8)"));
    other = new QLineEdit(window.get());
    column->addWidget(box);
    column->addWidget(other);
    // Without an active window the clicks and keys below could not move the focus.
    ASSERT_TRUE(tolvmira::testing::showActiveWindow(*window, QSize(300, 120)));
  }

  // The custom row counts as shown when it is both visible in the list and enabled in the model,
  // so a false result means that at least one of the two is off.
  bool customShown() const {
    const auto* list = qobject_cast<QListView*>(box->view());
    return !list->isRowHidden(0) && box->model()->flags(box->model()->index(0, 0)).testFlag(Qt::ItemIsEnabled);
  }

  // Clicks into the field, replaces its text by typing `keys`, and clicks the other field.
  void type(const QString& keys) {
    QTest::mouseClick(box->lineEdit(), Qt::LeftButton);
    EXPECT_TRUE(box->hasFocus());
    // Keys reach the field through the box, which holds the focus for it.
    box->lineEdit()->selectAll();
    // Deleting first matters for an empty `keys`, which would otherwise leave the old text in
    // place.
    QTest::keyClick(box, Qt::Key_Delete);
    QTest::keyClicks(box, keys);
  }
  void leave() {
    QTest::mouseClick(other, Qt::LeftButton);
    EXPECT_FALSE(box->hasFocus());
  }

  std::unique_ptr<QWidget> window;
  // Both fields are children of window, which deletes them.
  TolvTimeComboBox* box = nullptr;
  QLineEdit* other = nullptr;
};

TEST_F(TimeComboBoxTest, ALeftFieldSettlesOnAPresetOrTheCustomRow) {
  ASSERT_EQ(box->count(), 25);
  EXPECT_EQ(box->itemText(0), QString());
  EXPECT_FALSE(customShown());
  EXPECT_EQ(box->maxVisibleItems(), 11) << "the hidden row takes no place";

  struct Case {
    const char* typed;
    const char* shown;
    int row;  // 0 is the custom row; the hours follow from row 1.
  };
  // Missing digits are filled with zeros: "7:3" becomes 07:03, which is no hourly row, so the
  // custom row shows it with the suffix. "7" becomes 07:00 and selects row 7 + 1 = 8, and an empty
  // field falls back to the default 06:00 in row 7. The cases share one box, so "07:00" also
  // checks that the custom row is hidden again.
  const Case cases[] = {
      {"7:3", "07:03 (UTC+8)", 0},
      {"07:00", "07:00", 8},
      {"12:30", "12:30 (UTC+8)", 0},
      {"", "06:00", 7},
      {"7", "07:00", 8},
      {"23:5", "23:05 (UTC+8)", 0},
      {"7:", "07:00", 8},
      {"0:0", "00:00", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    QSignalSpy changed(box, &QComboBox::currentIndexChanged);
    type(QString::fromLatin1(c.typed));
    leave();
    EXPECT_EQ(box->currentIndex(), c.row);
    EXPECT_EQ(box->currentText(), QString::fromLatin1(c.shown));
    EXPECT_EQ(box->lineEdit()->text(), QString::fromLatin1(c.shown));
    EXPECT_EQ(customShown(), c.row == 0);
    // The limit set is 10. While the custom row is hidden the box reports one more, so that ten
    // hours still fit.
    EXPECT_EQ(box->maxVisibleItems(), c.row == 0 ? 10 : 11);
    if (c.row == 0) {
      // More than one change may be signalled on the way, but the last must name the custom row.
      ASSERT_FALSE(changed.isEmpty());
      EXPECT_EQ(changed.back().at(0).toInt(), 0);
    }
  }
}

TEST_F(TimeComboBoxTest, TheCustomRowIsEditedAsABareTime) {
  type(QStringLiteral("7:3"));
  leave();
  ASSERT_EQ(box->currentText(), QStringLiteral("07:03 (UTC+8)"));
  // Clicking into the field drops the suffix, so only the time itself is edited.
  QTest::mouseClick(box->lineEdit(), Qt::LeftButton);
  EXPECT_EQ(box->lineEdit()->text(), QStringLiteral("07:03"));
  // Return ends the edit as leaving does.
  box->lineEdit()->selectAll();
  QTest::keyClicks(box, QStringLiteral("9"));
  // By default an editable QComboBox adds its text as a new row on Return, which the count below
  // rules out.
  QTest::keyClick(box, Qt::Key_Return);
  EXPECT_FALSE(box->hasFocus());
  EXPECT_EQ(box->currentText(), QStringLiteral("09:00"));
  EXPECT_FALSE(customShown());
  EXPECT_EQ(box->count(), 25) << "nothing typed becomes a row";
}

TEST_F(TimeComboBoxTest, OnlyTimesOfDayCanBeTyped) {
  const QValidator* validator = box->lineEdit()->validator();
  ASSERT_NE(validator, nullptr);
  // Unfinished times such as "7:" must be Acceptable and not merely Intermediate, because
  // QLineEdit does not report an edit as finished while its text is not acceptable.
  const std::pair<const char*, QValidator::State> texts[] = {
      {"0", QValidator::Acceptable},     {"7:", QValidator::Acceptable}, {"07:3", QValidator::Acceptable},
      {"23:59", QValidator::Acceptable}, {"24", QValidator::Invalid},    {"7:60", QValidator::Invalid},
      {"123", QValidator::Invalid},      {"7:5a", QValidator::Invalid},  {"-1", QValidator::Invalid},
  };
  for (const auto& [text, state] : texts) {
    QString input = QString::fromLatin1(text);
    // validate() takes the text and the position by non-const reference, so both need variables.
    int position = 0;
    EXPECT_EQ(validator->validate(input, position), state) << text;
  }
  // (No row starts with 7 or 9, so Qt's inline completion stays out of the way.)
  type(QStringLiteral("99"));
  EXPECT_EQ(box->lineEdit()->text(), QStringLiteral("9"));
  // Keys are refused one at a time: the final 0 would make the minutes 60, so "7:6" stays and is
  // settled as 07:06.
  type(QStringLiteral("7:60"));
  EXPECT_EQ(box->lineEdit()->text(), QStringLiteral("7:6"));
  leave();
  EXPECT_EQ(box->currentText(), QStringLiteral("07:06 (UTC+8)"));
}

TEST_F(TimeComboBoxTest, TextsSelectRowsExactly) {
  box->setCurrentText("05:00");
  EXPECT_EQ(box->currentIndex(), 6);
  EXPECT_FALSE(customShown());
  // Text set from code is not padded: "5:00" matches no row and goes to the custom row as it
  // stands.
  box->setCurrentText("5:00");
  EXPECT_EQ(box->currentIndex(), 0);
  EXPECT_EQ(box->currentText(), QStringLiteral("5:00 (UTC+8)"));
  EXPECT_TRUE(customShown());

  box->setEditable(false);
  EXPECT_EQ(box->count(), 24) << "the custom row goes with the field";
  EXPECT_EQ(box->maxVisibleItems(), 10);
  // Without the custom row the index equals the hour, so "13:00" is row 13. A text that matches no
  // row, even by one trailing space, selects row 0.
  for (const auto& [text, row] : {std::pair<const char*, int>{"9:99", 0}, {"13:00", 13}, {"13:00 ", 0}}) {
    // Starting from row 3 shows that row 0 was really selected and not left over.
    box->setCurrentIndex(3);
    box->setCurrentText(text);
    EXPECT_EQ(box->currentIndex(), row) << text;
  }
}

// The custom row's own text, suffix included, selects that row as it stands, for a current and a default row.
TEST_F(TimeComboBoxTest, TheCustomRowsOwnTextSelectsItUnchanged) {
  box->setCurrentText("07:03");
  ASSERT_EQ(box->currentText(), QStringLiteral("07:03 (UTC+8)"));
  // std::function gives both lambdas the same type, which the braced list in the loop needs.
  const std::function<void(std::string const&)> asCurrent = [&](std::string const& text) { box->setCurrentText(text); };
  const std::function<void(std::string const&)> asDefault = [&](std::string const& text) {
    box->setDefault(text);
    // An empty field makes correctTime() fall back to the default, which brings the default's text
    // into the field.
    box->lineEdit()->clear();
    box->correctTime();
  };
  for (const auto& [name, select] : {std::pair{"current", asCurrent}, std::pair{"default", asDefault}}) {
    SCOPED_TRACE(name);
    // Each way starts from a preset with the custom row hidden, so the selection has to bring it
    // back.
    box->setCurrentText("05:00");
    ASSERT_FALSE(customShown());
    select("07:03 (UTC+8)");
    EXPECT_EQ(box->currentIndex(), 0);
    // The suffix must not be appended a second time.
    EXPECT_EQ(box->itemText(0), QStringLiteral("07:03 (UTC+8)"));
    EXPECT_EQ(box->currentText(), QStringLiteral("07:03 (UTC+8)"));
    EXPECT_TRUE(customShown());
  }
}

TEST_F(TimeComboBoxTest, TheDropDownOpensTwoPixelsBelowTheBox) {
  // Although window is its parent, this box is destroyed at the end of the test, before window, so
  // it is not deleted twice.
  TolvComboBox plain(window.get());
  plain.addItems(hourlyRows());
  plain.setGeometry(20, 30, 120, 28);
  plain.show();
  EXPECT_TRUE(plain.styleSheet().contains(QStringLiteral("border: none;")));
  EXPECT_FALSE(plain.styleSheet().contains(QLatin1Char('%')));
  EXPECT_TRUE(plain.styleSheet().endsWith(getStyleSheet("component.scrollbar", false)));
  plain.setFocus();
  plain.showPopup();
  // The drop-down's frame is a child of the box that exists only once the list has been created,
  // so it is looked up after showPopup().
  QFrame* frame = plain.findChild<QFrame*>();
  ASSERT_NE(frame, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(frame));
  EXPECT_FALSE(plain.hasFocus());
  EXPECT_EQ(frame->pos(), plain.mapToGlobal(QPoint(0, 0)) + QPoint(0, plain.height() + 2));
  plain.hidePopup();
}

class ComboBoxStyleTest : public tolvmira::testing::StyledGuiTest {};

TEST_F(ComboBoxStyleTest, ItsSectionIsFilledAndAnEmptyOneStaysEmptyWithoutAWarning) {
  TolvComboBox styled(nullptr);
  EXPECT_TRUE(styled.styleSheet().contains(QStringLiteral("border: none;"))) << styled.styleSheet().toStdString();
  EXPECT_FALSE(styled.styleSheet().contains(QStringLiteral("%1")));
  // A style file without the box's section, as when the app's own file is missing.
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  QFile empty(folder.filePath(QStringLiteral("empty.stylesheet")));
  ASSERT_TRUE(empty.open(QIODevice::WriteOnly));
  ASSERT_GT(empty.write("== component.combobox ==\n== component.scrollbar ==\n"), 0);
  // Closing writes out the buffered text before the style manager reads the file.
  empty.close();
  StyleManager::getInstance().initialize({empty.fileName()});
  // The capture starts after the style file is loaded, so it records what building the box logs.
  // QString::arg warns when a text has no place marker, as with an empty section.
  tolvmira::testing::MessageCapture log;
  TolvComboBox plain(nullptr);
  EXPECT_EQ(log.messages(QStringLiteral("default")), QStringList());
  EXPECT_FALSE(plain.styleSheet().contains(QStringLiteral("border")));
  // The style manager is shared by the whole process, so the usual style file is loaded again for
  // later tests.
  StyleManager::getInstance().initialize({tolvmira::testing::componentStyleFile()});
}

}  // namespace
