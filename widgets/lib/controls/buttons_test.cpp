/*
 * Tests buttons, check boxes, radio buttons and menus against the style sections and images that
 * the fixture prepares. ButtonsTest covers construction, sizes and the placing of a shown menu.
 * IconButtonStates derives from it and calls an icon button's event handlers directly, then reads
 * one pixel of the icon to tell which image is on show. Its tests run as sequences on a single
 * button, so an expectation depends on the calls before it.
 */
#include <tolvmira-qt/controls/tolv_button.h>
#include <tolvmira-qt/controls/tolv_check_box.h>
#include <tolvmira-qt/controls/tolv_icon_button.h>
#include <tolvmira-qt/controls/tolv_menu.h>
#include <tolvmira-qt/controls/tolv_radio_button.h>
#include <tolvmira-qt/services/image_manager.h>
#include <tolvmira-qt/services/style_manager.h>
#include <tolvmira-qt/testing/gui_environment.h>
#include <tolvmira-qt/testing/styled_gui_test.h>
#include <tolvmira-qt/testing/test_resources.h>

#include <gtest/gtest.h>

#include <QtGui/QEnterEvent>
#include <QtGui/QMouseEvent>
#include <QtGui/QPixmap>
#include <QtGui/QScreen>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>

#include <memory>

namespace {

// The component style file over the generated images.
class ButtonsTest : public tolvmira::testing::StyledGuiTest {};

TEST_F(ButtonsTest, AButtonsStyleNamesItsSection) {
  const std::pair<int, const char*> cases[] = {
      {0, "component.apply_button"},
      {1, "component.cancel_button"},
      {2, "component.select_paging_button"},
      {3, "component.nonselect_paging_button"},
      {4, "component.default_button"},
      {5, "component.red_button"},
      {7, nullptr},
      {-1, nullptr},
  };
  // The styles 7 and -1 have no section: such a button is built like the others but keeps an empty
  // style sheet.
  for (const auto& [style, section] : cases) {
    SCOPED_TRACE(style);
    TolvButton button(QStringLiteral("OK"), style);
    EXPECT_EQ(button.text(), QStringLiteral("OK"));
    EXPECT_TRUE(button.isFlat());
    EXPECT_EQ(button.sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
    EXPECT_EQ(button.sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
    EXPECT_EQ(button.parent(), nullptr);
    if (section == nullptr) {
      EXPECT_TRUE(button.styleSheet().isEmpty());
    } else {
      EXPECT_FALSE(button.styleSheet().isEmpty());
      EXPECT_EQ(button.styleSheet(), getStyleSheet(section, false));
    }
  }
  EXPECT_EQ(TolvCheckBox(QStringLiteral("c")).styleSheet(), getStyleSheet("component.checkbox", false));
  EXPECT_EQ(TolvRadioButton(QStringLiteral("r")).styleSheet(), getStyleSheet("component.radio_button", false));
  EXPECT_TRUE(TolvMenu().styleSheet().isEmpty());
}

TEST_F(ButtonsTest, TheImageSizeIsTheImagesLogicalSize) {
  struct Case {
    int side;
    double dpr;
    int expected;
  };
  // The side is divided by the ratio and rounded to the nearest pixel: 25 / 1.5 = 16.67 gives 17,
  // and 3 / 2.0 = 1.5 gives 2.
  for (const Case& c : {Case{40, 2.0, 20}, Case{25, 1.5, 17}, Case{40, 1.0, 40}, Case{3, 2.0, 2}}) {
    QPixmap pixmap(c.side, c.side);
    EXPECT_EQ(TolvIconButton::logicalSize(pixmap, c.dpr), QSize(c.expected, c.expected)) << c.side << " at " << c.dpr;
  }
}

// On a screen of ratio 2 a button made from a 40-pixel image shows it at 20.
TEST_F(ButtonsTest, AnIconButtonOnARatioTwoScreenHalvesItsImage) {
  TOLVMIRA_RUN_AT(72, 2);
  // A new pixmap has a ratio of 1 itself, so the halving has to come from the screen.
  QPixmap pixmap(40, 40);
  pixmap.fill(Qt::red);
  TolvIconButton button(pixmap);
  EXPECT_EQ(button.imageSize(), QSize(20, 20));
  EXPECT_EQ(button.toolButtonStyle(), Qt::ToolButtonIconOnly);
  EXPECT_EQ(button.popupMode(), QToolButton::InstantPopup);
  EXPECT_EQ(button.styleSheet(), getStyleSheet("component.icon_button", false));
  button.show();
  EXPECT_EQ(button.iconSize(), QSize(20, 20));
}

// Each state shows a pixmap of its own colour, so the icon on show tells which state was picked.
class IconButtonStates : public ButtonsTest {
 protected:
  // Opens the protected handlers, called as Qt's dispatch would call them (which withholds mouse events
  // from a disabled widget before they reach a handler).
  struct Button : TolvIconButton {
    using TolvIconButton::enterEvent;
    using TolvIconButton::leaveEvent;
    using TolvIconButton::mousePressEvent;
    using TolvIconButton::mouseReleaseEvent;
    using TolvIconButton::TolvIconButton;
  };

  // One flat colour lets a single pixel stand for the whole image.
  static QPixmap plain(QColor colour) {
    QPixmap pixmap(16, 16);
    pixmap.fill(colour);
    return pixmap;
  }
  // The pixmap is requested in the icon's default normal mode, so Qt's own greying of disabled
  // icons does not alter the colour. Pixel (8, 8) lies in the middle of the 16 x 16 image.
  static QColor shown(const Button& button) { return button.icon().pixmap(QSize(16, 16)).toImage().pixelColor(8, 8); }

  void SetUp() override {
    ButtonsTest::SetUp();
    // A failed ASSERT in the base setup returns only from that function, so this one has to stop
    // by itself.
    if (HasFatalFailure()) return;
    // The image given to the constructor serves as the normal one; the other three states are set
    // separately.
    button = std::make_unique<Button>(plain(Qt::black));
    button->setHoverIcon(plain(Qt::green));
    button->setPressIcon(plain(Qt::blue));
    button->setDisableIcon(plain(Qt::gray));
    button->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(button.get()));
  }

  void enter() {
    QEnterEvent event(QPointF(4, 4), QPointF(4, 4), button->mapToGlobal(QPointF(4, 4)));
    button->enterEvent(&event);
  }
  void leave() {
    QEvent event(QEvent::Leave);
    button->leaveEvent(&event);
  }
  void press() {
    QMouseEvent event(QEvent::MouseButtonPress, QPointF(4, 4), button->mapToGlobal(QPointF(4, 4)), Qt::LeftButton,
                      Qt::LeftButton, {});
    button->mousePressEvent(&event);
  }
  void release() {
    // The left button is still the one that changed, but unlike in press() no button is held any
    // more.
    QMouseEvent event(QEvent::MouseButtonRelease, QPointF(4, 4), button->mapToGlobal(QPointF(4, 4)), Qt::LeftButton,
                      Qt::NoButton, {});
    button->mouseReleaseEvent(&event);
  }

  std::unique_ptr<Button> button;
};

TEST_F(IconButtonStates, EachEventShowsItsIcon) {
  EXPECT_EQ(shown(*button), QColor(Qt::black));
  enter();
  EXPECT_EQ(shown(*button), QColor(Qt::green));
  press();
  EXPECT_EQ(shown(*button), QColor(Qt::blue));
  EXPECT_TRUE(button->isDown());  // passed on to QToolButton
  release();
  EXPECT_EQ(shown(*button), QColor(Qt::black));  // also with the pointer still over it
  // Without keyboard focus, leaving goes back to the normal image.
  enter();
  leave();
  EXPECT_EQ(shown(*button), QColor(Qt::black));
  // Leaving with keyboard focus keeps the hover image.
  button->setFocusPolicy(Qt::StrongFocus);
  // A widget gets focus only in an active window, and activation can arrive late, hence the wait
  // before the pointer events.
  button->activateWindow();
  button->setFocus();
  ASSERT_TRUE(QTest::qWaitFor([&] { return button->hasFocus(); }));
  enter();
  leave();
  EXPECT_EQ(shown(*button), QColor(Qt::green));
  // Enabling and disabling show their icons at once; showing picks by the enabled state.
  button->setEnabled(false);
  EXPECT_EQ(shown(*button), QColor(Qt::gray));
  button->setEnabled(true);
  EXPECT_EQ(shown(*button), QColor(Qt::black));
  // While the button is hidden, applyNormalStyle() runs between disabling and showing, and the
  // disabled image must still be the one on show afterwards.
  button->hide();
  button->setEnabled(false);
  button->applyNormalStyle();
  button->show();
  EXPECT_EQ(shown(*button), QColor(Qt::gray));
  EXPECT_EQ(button->iconSize(), button->imageSize());
}

// The handlers are called directly, so they run although the button is disabled. The icon must
// stay grey through all four events, while isDown() turning true and then false shows that
// QToolButton still handled the press and the release.
TEST_F(IconButtonStates, ADisabledButtonKeepsItsIconButPassesTheEventsOn) {
  button->setEnabled(false);
  enter();
  EXPECT_EQ(shown(*button), QColor(Qt::gray));
  press();
  EXPECT_EQ(shown(*button), QColor(Qt::gray));
  EXPECT_TRUE(button->isDown());  // QToolButton saw the press
  release();
  EXPECT_EQ(shown(*button), QColor(Qt::gray));
  EXPECT_FALSE(button->isDown());
  leave();
  EXPECT_EQ(shown(*button), QColor(Qt::gray));
}

TEST_F(ButtonsTest, AButtonOfARegisteredImageShowsItsFourStates) {
  const QString name = tolvmira::testing::libraryImageNames().front();
  TolvIconButton button(name);
  button.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&button));
  const QSize side = button.imageSize();
  // An image without size would have no middle pixel to read.
  ASSERT_GT(side.width(), 0);
  // pixel() includes the alpha value and rgb() is fully opaque, so the middle pixel must be opaque
  // as well as of the right colour.
  EXPECT_EQ(button.icon().pixmap(side).toImage().pixel(side.width() / 2, side.height() / 2),
            tolvmira::testing::imageColour(name, ImageManager::Normal).rgb());
  button.setEnabled(false);
  EXPECT_EQ(button.icon().pixmap(side).toImage().pixel(side.width() / 2, side.height() / 2),
            tolvmira::testing::imageColour(name, ImageManager::Disable).rgb());
}

TEST(TolvMenuPlacement, AMenuIsKeptOnTheAvailableArea) {
  const QRect available(0, 0, 1920, 1080);
  struct Case {
    QPoint at;
    QSize size;
    QPoint placed;
  };
  // For this area QRect::right() is 1919 and bottom() is 1079, so the expected limits are 1919 -
  // 200 = 1719 and 1079 - 100 = 979. A menu standing exactly at that point is not moved.
  for (const Case& c : {Case{{-10, 300}, {200, 100}, {0, 300}}, Case{{1800, 300}, {200, 100}, {1719, 300}},
                        Case{{100, -5}, {200, 100}, {100, 0}}, Case{{100, 1000}, {200, 100}, {100, 979}},
                        Case{{1719, 979}, {200, 100}, {1719, 979}}}) {
    EXPECT_EQ(TolvMenu::clampedPosition(c.at, c.size, available), c.placed) << c.at.x() << "," << c.at.y();
  }
}

TEST_F(ButtonsTest, AShownMenuMovesOntoThePrimaryScreen) {
  // The expected positions are worked out for an available width of 1920 and would not hold for
  // another.
  ASSERT_EQ(QGuiApplication::primaryScreen()->availableGeometry().width(), 1920);
  const std::pair<QPoint, QPoint> cases[] = {{{-10, 300}, {0, 300}}, {{1800, 300}, {1719, 300}}};
  for (const auto& [at, where] : cases) {
    // clang 14 cannot capture a structured binding in a lambda.
    const QPoint placed = where;
    TolvMenu menu;
    menu.addAction(QStringLiteral("one"));
    // The fixed width gives the limit 1919 - 200 = 1719, whatever size the style would choose for
    // one entry.
    menu.setFixedSize(200, 100);
    menu.popup(at);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&menu));
    // An exposed menu need not have reached its final position yet, so the position is polled.
    EXPECT_TRUE(QTest::qWaitFor([&] { return menu.pos() == placed; })) << menu.pos().x() << "," << menu.pos().y();
  }
}

}  // namespace
