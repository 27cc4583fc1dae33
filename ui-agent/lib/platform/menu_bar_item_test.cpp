#include <korvi-ui/platform/menu_bar_item.h>

#include <memory>

#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtGui/QPainter>
#include <QtGui/QPixmap>
#include <QtGui/QScreen>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMenu>

#include <tolvkit/testing/eventually.h>
#include <tolvmira-qt/testing/gui_environment.h>
#include <tolvmira-qt/testing/qt_print.h>

#include <korvi-ui/testing/tray_host.h>

namespace {

using korvi::ui::MenuBarItem;
using tolvkit::testing::eventually;

bool settles(const std::function<bool()>& done) {
  return eventually([&] {
    QCoreApplication::processEvents();
    return done();
  });
}

QIcon plainIcon(const QColor& colour) {
  QPixmap pixmap(72, 72);
  pixmap.fill(colour);
  return QIcon(pixmap);
}

QWidget* topLevelNamed(const QString& name) {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (widget->objectName() == name && widget->isVisible()) return widget;
  }
  return nullptr;
}

// With the desktop's tray running, the item sits in it.
class MenuBarItemInTrayTest : public korvi::ui::testing::WithTrayHost<tolvmira::testing::GuiTest> {};

TEST_F(MenuBarItemInTrayTest, TheTrayTakesTheIconAndGivesItAPlaceOnTheScreen) {
  std::unique_ptr<MenuBarItem> item = korvi::ui::createMenuBarItem();
  ASSERT_TRUE(item->inSystemTray());
  item->setIcon(plainIcon(Qt::red));
  item->setToolTip(QStringLiteral("tip"));
  EXPECT_TRUE(item->geometry().isEmpty()) << "not shown yet";
  item->show();
  EXPECT_TRUE(korvi::ui::testing::settlesOnScreen([&] { return item->geometry(); }))
      << item->geometry().x() << "," << item->geometry().y();
  EXPECT_EQ(item->toolTip(), QStringLiteral("tip"));
  QMenu menu;
  item->setContextMenu(&menu);
  EXPECT_EQ(item->contextMenu(), &menu);
  item->setContextMenu(nullptr);
  item->hide();
  EXPECT_FALSE(item->isVisible());
}

// Without a tray the strip at the top right of the screen stands in: icon, place, clicks and messages.
class MenuBarStripTest : public tolvmira::testing::GuiTest {
 protected:
  void SetUp() override {
    GuiTest::SetUp();
    if (HasFatalFailure()) return;
    // A tray host of another suite has ended with it.
    ASSERT_TRUE(settles([] { return !QSystemTrayIcon::isSystemTrayAvailable(); })) << "a tray runs on the display";
  }
};

TEST_F(MenuBarStripTest, TheStripShowsTheIconAtTheTopRightAndReportsClicks) {
  std::unique_ptr<MenuBarItem> item = korvi::ui::createMenuBarItem();
  ASSERT_FALSE(item->inSystemTray());
  item->setIcon(plainIcon(QColor(0x20, 0xa0, 0x40)));
  EXPECT_TRUE(item->geometry().isEmpty());
  item->show();
  QWidget* strip = topLevelNamed(QStringLiteral("MenuBarStrip"));
  ASSERT_NE(strip, nullptr);
  ASSERT_TRUE(settles([&] { return strip->isVisible() && !item->geometry().isEmpty(); }));
  const QRect screen = QGuiApplication::primaryScreen()->geometry();
  const QRect at = item->geometry();
  EXPECT_EQ(at.top(), screen.top());
  EXPECT_GT(at.left(), screen.center().x());
  EXPECT_LE(at.right(), screen.right());
  // The icon is what the strip shows in its middle.
  const QImage shown = strip->grab().toImage();
  EXPECT_EQ(shown.pixelColor(shown.width() / 2, shown.height() / 2), QColor(0x20, 0xa0, 0x40));

  QSignalSpy activated(item.get(), &MenuBarItem::activated);
  QTest::mouseClick(strip, Qt::LeftButton);
  ASSERT_EQ(activated.size(), 1);
  EXPECT_EQ(activated[0][0].value<QSystemTrayIcon::ActivationReason>(), QSystemTrayIcon::Trigger);

  // A right click without a menu shows none; with one, the menu opens.
  QTest::mouseClick(strip, Qt::RightButton);
  EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
  QMenu menu;
  menu.addAction(QStringLiteral("Exit"));
  item->setContextMenu(&menu);
  QTest::mousePress(strip, Qt::RightButton);
  ASSERT_TRUE(settles([&] { return menu.isVisible(); }));
  EXPECT_EQ(activated.size(), 3);
  EXPECT_EQ(activated[2][0].value<QSystemTrayIcon::ActivationReason>(), QSystemTrayIcon::Context);
  menu.hide();
  item->hide();
  EXPECT_FALSE(strip->isVisible());
}

TEST_F(MenuBarStripTest, AMessageShowsUnderTheStripAndReportsItsClick) {
  std::unique_ptr<MenuBarItem> item = korvi::ui::createMenuBarItem();
  item->show();
  QSignalSpy clicked(item.get(), &MenuBarItem::messageClicked);
  item->showMessage(QStringLiteral("Title"), QStringLiteral("Body"), QSystemTrayIcon::Information, 0);
  auto* box = qobject_cast<QLabel*>(topLevelNamed(QStringLiteral("MenuBarStripMessage")));
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->text(), QStringLiteral("Title\nBody"));
  EXPECT_GE(box->geometry().top(), item->geometry().bottom());
  QTest::mouseClick(box, Qt::LeftButton);
  EXPECT_EQ(clicked.size(), 1);
  EXPECT_FALSE(box->isVisible());
}

}  // namespace
