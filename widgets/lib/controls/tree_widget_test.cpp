/*
 * Drives the tree, its item delegate and its item sorting with real input and reads the results
 * back from painted pixels, editors, scroll values and signals. The fixture shows three rows in
 * colours chosen so that a count of matching pixels tells in which state a row was drawn. The
 * sorting test needs no window and so stands outside the fixture.
 */
#include <tolvmira-qt/controls/file_system_tree_widget_item.h>
#include <tolvmira-qt/controls/item_delegate.h>
#include <tolvmira-qt/controls/tolv_tree_widget.h>
#include <tolvmira-qt/services/style_manager.h>
#include <tolvmira-qt/testing/qt_print.h>
#include <tolvmira-qt/testing/shown_window.h>
#include <tolvmira-qt/testing/styled_gui_test.h>

#include <gtest/gtest.h>

#include <QtCore/QPointer>
#include <QtGui/QCursor>
#include <QtGui/QImage>
#include <QtGui/QValidator>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QHeaderView>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QScrollBar>

#include <cstdlib>
#include <memory>

namespace {

// These three colours differ by far more than the 48 per channel that pixelsInRow allows, so one
// cannot be counted as another.
const QColor kSelected(255, 0, 0);
const QColor kHover(0, 200, 0);
const QColor kDisabledText(0, 0, 255);

// A shown tree of three rows with the library's delegate: "checkable" and "plain" (no check flag) and
// "third"; Qt's own selection background and hover are off so that only the tree's highlight shows.
class TreeWidgetTest : public tolvmira::testing::StyledGuiTest {
 protected:
  void SetUp() override {
    StyledGuiTest::SetUp();
    if (HasFatalFailure()) return;
    tree = std::make_unique<TolvTreeWidget>(nullptr);
    tree->header()->hide();
    tree->setItemDelegate(&delegate);
    tree->setBackgroundColor(kSelected, kHover);
    QPalette palette = tree->palette();
    palette.setColor(QPalette::Highlight, Qt::transparent);
    palette.setColor(QPalette::Disabled, QPalette::Text, kDisabledText);
    // Set along with Text so that disabled text has the same colour in a selected row.
    palette.setColor(QPalette::Disabled, QPalette::HighlightedText, kDisabledText);
    tree->setPalette(palette);
    for (const char* name : {"checkable", "plain", "third"}) {
      auto* item = new FileSystemTreeWidgetItem;
      item->setText(0, QString::fromLatin1(name));
      item->itemName = item->text(0);
      item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsEditable |
                     (std::string(name) == "plain" ? Qt::NoItemFlags : Qt::ItemIsUserCheckable));
      tree->addTopLevelItem(item);
    }
    ASSERT_TRUE(tolvmira::testing::showActiveWindow(*tree, QSize(300, 200)));
  }

  // These are viewport coordinates, so they fit a grab of the viewport, and a pointer position
  // must be mapped from the viewport and not from the tree.
  QRect rowRect(int row) const { return tree->visualItemRect(tree->topLevelItem(row)); }
  // How many pixels of `row` in a grab of the viewport are near `colour` (the style shades and antialiases).
  int pixelsInRow(const QImage& grab, int row, const QColor& colour) const {
    const QRect rect = rowRect(row);
    const auto near = [&colour](QColor const& seen) {
      return std::abs(seen.red() - colour.red()) < 48 && std::abs(seen.green() - colour.green()) < 48 &&
             std::abs(seen.blue() - colour.blue()) < 48;
    };
    int count = 0;
    for (int y = rect.top(); y <= rect.bottom(); ++y) {
      // The bool from near adds 1 for a match and 0 otherwise.
      for (int x = rect.left(); x <= rect.right(); ++x) count += near(grab.pixelColor(x, y));
    }
    return count;
  }
  QImage grabViewport() const { return tree->viewport()->grab().toImage(); }

  // Declared before the tree and so destroyed after it: setItemDelegate takes no ownership, and
  // the tree keeps pointing here.
  ItemDelegate delegate;
  std::unique_ptr<TolvTreeWidget> tree;
};

TEST_F(TreeWidgetTest, ANameCannotStartWithADotNorHoldPathCharacters) {
  QRegularExpressionValidator validator{QRegularExpression(ItemDelegate::fileNamePattern())};
  // The empty text is Intermediate and not Invalid: it is no name yet but can become one, so a
  // user may clear the field.
  const std::pair<const char*, QValidator::State> names[] = {
      {".a", QValidator::Invalid},    {".", QValidator::Invalid},           {"a.b", QValidator::Acceptable},
      {"a.", QValidator::Acceptable}, {":", QValidator::Invalid},           {"a:b", QValidator::Invalid},
      {"/", QValidator::Invalid},     {"a/", QValidator::Invalid},          {"a\\b", QValidator::Invalid},
      {"*?", QValidator::Invalid},    {"a\"b", QValidator::Invalid},        {"<a>", QValidator::Invalid},
      {"a|b", QValidator::Invalid},   {"My files", QValidator::Acceptable}, {"", QValidator::Intermediate},
  };
  for (const auto& [name, state] : names) {
    QString text = QString::fromLatin1(name);
    int position = 0;
    EXPECT_EQ(validator.validate(text, position), state) << name;
  }

  // In the tree's own editor, typed keys that break the rule are refused where they are typed.
  const std::pair<const char*, const char*> typed[] = {{".a", "a"}, {"a.b", "a.b"}, {"a:b/c", "abc"}};
  for (const auto& [keys, kept] : typed) {
    tree->editItem(tree->topLevelItem(2), 0);
    // editItem gives the new editor the focus, which is how the test finds it.
    auto* editor = qobject_cast<QLineEdit*>(QApplication::focusWidget());
    ASSERT_NE(editor, nullptr);
    // The old name is selected, so the typed keys replace it and are not added to it.
    EXPECT_EQ(editor->selectedText(), QStringLiteral("third"));
    EXPECT_EQ(editor->styleSheet(), getStyleSheet("component.tree_item", false));
    QTest::keyClicks(editor, QString::fromLatin1(keys));
    EXPECT_EQ(editor->text(), QString::fromLatin1(kept)) << keys;
    // Escape closes the editor without saving, so the next round finds "third" again.
    QTest::keyClick(editor, Qt::Key_Escape);
  }
}

TEST_F(TreeWidgetTest, RowsAre28DesignPixelsHigh) {
  EXPECT_EQ(rowRect(0).height(), 28);
  // Checks the delegate's own hint besides the height that the tree made of it.
  EXPECT_EQ(delegate.sizeHint(QStyleOptionViewItem(), tree->model()->index(0, 0)).height(), 28);
}

TEST_F(TreeWidgetTest, RowsAre28DesignPixelsHighAtALargerFactor) {
  TOLVMIRA_RUN_AT(108, 1);
  // 28 * 1.5 = 42, so the factor in this run is 1.5.
  EXPECT_EQ(rowRect(1).height(), 42);
}

// Probes of the painted rows: the highlight's colour and the disabled text of a row that cannot be checked.
TEST_F(TreeWidgetTest, RowsArePaintedByStateAndPointer) {
  QTreeWidgetItem* checkable = tree->topLevelItem(0);
  struct Case {
    const char* name;
    bool selectFirst;
    int pointerRow;  // -1: the pointer outside the tree
    // 1 where the row should be filled with that colour, 0 where it should not.
    int selectedInRow0, hoverInRow0;
  };
  // A selected row under the pointer must show the selected colour alone, as drawRow asks for the
  // pointer only when a row is not selected.
  const Case cases[] = {
      {"nothing", false, -1, 0, 0},
      {"hovered", false, 0, 0, 1},
      {"selected under the pointer", true, 0, 1, 0},
      {"selected, pointer elsewhere", true, 2, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tree->clearSelection();
    checkable->setSelected(c.selectFirst);
    const QPoint pointer =
        c.pointerRow < 0
            ? tree->mapToGlobal(QPoint(tree->width() + 50, tree->height() + 50))
            : tree->viewport()->mapToGlobal(QPoint(tree->viewport()->width() - 20, rowRect(c.pointerRow).center().y()));
    QCursor::setPos(pointer);
    // drawRow reads the pointer's position while it paints, so the grab has to wait until the move
    // has taken effect.
    ASSERT_TRUE(QTest::qWaitFor([&] { return QCursor::pos() == pointer; }));
    const QImage grab = grabViewport();
    // More than 100 matching pixels means a filled row; a few blended edge pixels would not reach
    // that.
    EXPECT_EQ(pixelsInRow(grab, 0, kSelected) > 100, c.selectedInRow0 == 1);
    EXPECT_EQ(pixelsInRow(grab, 0, kHover) > 100, c.hoverInRow0 == 1);
    EXPECT_EQ(pixelsInRow(grab, 1, kSelected), 0);
  }
  // The last case left row 0 selected and the pointer on row 2, so the text colours are checked
  // with a selected row among them.
  const QImage grab = grabViewport();
  EXPECT_EQ(pixelsInRow(grab, 0, kDisabledText), 0) << "a checkable row is drawn enabled";
  EXPECT_GT(pixelsInRow(grab, 1, kDisabledText), 10) << "a row without the check flag is drawn disabled";
  // The row is only painted as disabled; the item itself stays enabled.
  EXPECT_TRUE(tree->topLevelItem(1)->flags().testFlag(Qt::ItemIsEnabled));
}

TEST_F(TreeWidgetTest, AnItemsStartIsScrolledIntoView) {
  // A grandchild indented far to the right of the top-level rows.
  tree->setRootIsDecorated(false);
  // The grandchild is two levels down, so its left edge lies about 2 * 600 = 1200 pixels to the
  // right, far outside a tree 300 wide.
  tree->setIndentation(600);
  auto* child = new QTreeWidgetItem(tree->topLevelItem(2), QStringList{QStringLiteral("child")});
  auto* deep = new QTreeWidgetItem(child, QStringList{QStringLiteral("deep")});
  tree->expandAll();
  tree->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
  // A stretched last section would take the viewport's width; without stretching it keeps the 4000
  // pixels set next, which give the bar its range.
  tree->header()->setStretchLastSection(false);
  tree->header()->resizeSection(0, 4000);
  QScrollBar* bar = tree->horizontalScrollBar();
  // The range follows the wider section only after a layout, and until then setValue would be
  // limited to the old range.
  ASSERT_TRUE(QTest::qWaitFor([&] { return bar->maximum() > 2000; }));
  const int width = tree->viewport()->width();
  QTreeWidgetItem* top = tree->topLevelItem(0);

  bar->setValue(0);
  // These two repeat the condition in updateScrollArea. The item must count as shown, or a bar
  // that does not move would prove nothing.
  ASSERT_GE(tree->visualItemRect(top).left(), 0);
  ASSERT_LE(tree->visualItemRect(top).left() + 100, width);
  tree->updateScrollArea(top);
  EXPECT_EQ(bar->value(), 0) << "an item that shows stays";

  struct Case {
    const char* name;
    int from;
  };
  // From 0 the item lies right of the viewport; from 2500 its left edge is at about 1200 - 2500 =
  // -1300. Both starts must lead to scrolling.
  for (const Case& c : {Case{"too far right", 0}, Case{"left of the viewport", 2500}}) {
    SCOPED_TRACE(c.name);
    bar->setValue(c.from);
    const int left = tree->visualItemRect(deep).left();
    ASSERT_TRUE(left < 0 || left + 100 > width) << left;
    tree->updateScrollArea(deep);
    // The bar moves by left - width / 2, so the item's edge goes from left to exactly width / 2.
    EXPECT_EQ(tree->visualItemRect(deep).left(), width / 2) << "brought to the middle";
  }
}

TEST(FileSystemTreeWidgetItemTest, NothingSortsBeforeHome) {
  const auto item = [](const char* name, const char* text) {
    auto made = std::make_unique<FileSystemTreeWidgetItem>();
    made->itemName = QString::fromLatin1(name);
    made->setText(0, QString::fromLatin1(text));
    return made;
  };
  // Name and text differ, which separates a rule about itemName from a plain comparison of texts.
  const auto home = item("home", "zzz");
  const auto upperHome = item("Home", "Home");
  const auto apple = item("apple", "apple");
  const auto zebra = item("zebra", "zebra");
  EXPECT_FALSE(*apple < *home);
  EXPECT_FALSE(*upperHome < *home);
  // An item is not less than itself either, as a sort order requires.
  EXPECT_FALSE(*home < *home);
  // The expected value is computed from the two texts: on the left side home has no special rule
  // and compares by "zzz".
  EXPECT_TRUE((*home < *apple) == (QStringLiteral("zzz") < QStringLiteral("apple")));
  EXPECT_TRUE((*apple < *upperHome) == (QStringLiteral("apple") < QStringLiteral("Home")))
      << "a name like home in another case compares by its text";
  EXPECT_TRUE(*apple < *zebra);
  EXPECT_FALSE(*zebra < *apple);
  QTreeWidgetItem plain(QStringList{QStringLiteral("b")});
  EXPECT_TRUE(*apple < plain) << "an item of another class compares by text";
  // 0 is QTreeWidgetItem::Type, the default for items that set no type of their own.
  EXPECT_EQ(home->type(), 0);
  EXPECT_EQ(FileSystemTreeWidgetItem().userValue, 0u);
}

// The signals come before the tree acts: the current row has not moved yet, the editor is still open.
TEST_F(TreeWidgetTest, RightClicksAndKeysAreSignalledFirst) {
  tree->setCurrentItem(tree->topLevelItem(0));
  QTreeWidgetItem* currentAtSignal = nullptr;
  QObject::connect(tree.get(), &TolvTreeWidget::sigMouseRightClickEvent, tree.get(), [&](QMouseEvent* event) {
    EXPECT_EQ(event->button(), Qt::RightButton);
    currentAtSignal = tree->currentItem();
  });
  // This click also makes row 1 current, which is the row the slot must still see when row 2 is
  // right-clicked.
  QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, rowRect(1).center());
  EXPECT_EQ(currentAtSignal, nullptr) << "a left click is not signalled";
  QTest::mouseClick(tree->viewport(), Qt::RightButton, {}, rowRect(2).center());
  EXPECT_EQ(currentAtSignal, tree->topLevelItem(1));
  EXPECT_EQ(tree->currentItem(), tree->topLevelItem(2));

  int keyAtSignal = 0;
  QObject::connect(tree.get(), &TolvTreeWidget::sigKeyPressEvent, tree.get(), [&](QKeyEvent* event) {
    keyAtSignal = event->key();
    currentAtSignal = tree->currentItem();
  });
  // Up moves from row 2 to row 1, and the slot has to run while row 2 is still current.
  QTest::keyClick(tree.get(), Qt::Key_Up);
  EXPECT_EQ(keyAtSignal, Qt::Key_Up);
  EXPECT_EQ(currentAtSignal, tree->topLevelItem(2));
  EXPECT_EQ(tree->currentItem(), tree->topLevelItem(1));

  bool editingAtSignal = false;
  // A closed editor is deleted by the view, and QPointer then reads null where a raw pointer would
  // dangle.
  QPointer<QLineEdit> editor;
  int escaped = 0;
  QObject::connect(&delegate, &ItemDelegate::sigKeyPressed, tree.get(), [&](QKeyEvent* event) {
    ++escaped;
    EXPECT_EQ(event->key(), Qt::Key_Escape);
    editingAtSignal = editor != nullptr && editor->isVisible();
  });
  tree->editItem(tree->topLevelItem(1), 0);
  editor = qobject_cast<QLineEdit*>(QApplication::focusWidget());
  ASSERT_NE(editor, nullptr);
  // An ordinary key edits the text and must not reach the slot, so the counter stays at 0.
  QTest::keyClick(editor, Qt::Key_A);
  EXPECT_EQ(escaped, 0);
  QTest::keyClick(editor, Qt::Key_Escape);
  EXPECT_EQ(escaped, 1);
  EXPECT_TRUE(editingAtSignal);
  EXPECT_TRUE(editor == nullptr || !editor->isVisible()) << "the editor still closes";
  // Escape discards the typed "a", so the item keeps its name.
  EXPECT_EQ(tree->topLevelItem(1)->text(0), QStringLiteral("plain"));
}

TEST_F(TreeWidgetTest, FocusMakesTheFirstVisibleItemCurrent) {
  // A second active window takes the focus away, so that the tree can gain it anew.
  auto* other = new QLineEdit;
  other->show();
  other->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(other));
  // With no current item, focusInEvent takes its second branch and picks the item at the top left
  // of the viewport.
  tree->setCurrentItem(nullptr);
  ASSERT_EQ(tree->currentItem(), nullptr);
  QSignalSpy changed(tree.get(), &QTreeWidget::currentItemChanged);
  tree->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(tree.get()));
  tree->setFocus();
  // The focus event may arrive after setFocus has returned, so the result is waited for.
  ASSERT_TRUE(QTest::qWaitFor([&] { return tree->currentItem() != nullptr; }));
  EXPECT_EQ(tree->currentItem(), tree->topLevelItem(0));
  delete other;
}

}  // namespace
