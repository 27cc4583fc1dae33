/*
 * Drives a SystemTray through its own calls, the GlobalConnecter's signals and synthetic mouse
 * clicks, and checks what comes out: emitted signals, icon pixels, the balloon, the popup and the
 * settings window. Tests that need the item on the display start from shownTray(), while the
 * others build a tray without showing it. Where a click or showAt must open the popup,
 * setState(kConnected) has to come first. Effects that arrive through the event loop or from
 * another process are polled with settles(); signals emitted within a call are counted right after
 * it.
 */
#include <korvi-ui/tray_icon/system_tray.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include <QtCore/QCoreApplication>
#include <QtGui/QGuiApplication>
#include <QtGui/QImage>
#include <QtGui/QPixmap>
#include <QtGui/QScreen>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QMenu>
#include <QtWidgets/QRadioButton>
#include <QtWidgets/QStackedWidget>
#include <QtWidgets/QWidget>

#include <tolvkit/testing/eventually.h>
#include <tolvkit/testing/macos_standin.h>
#include <tolvkit/testing/scoped_env.h>
#include <tolvkit/testing/temp_dir.h>

#include <korvi-ui/link/global_connecter.h>
#include <korvi-ui/platform/menu_bar_item.h>
#include <korvi-ui/settings/settings_widget.h>
#include <korvi-ui/testing/app_resources.h>
#include <korvi-ui/testing/macos_appearance.h>
#include <korvi-ui/testing/tray_host.h>
#include <korvi-ui/texts/notification_type.h>
#include <korvi-ui/texts/str_table.h>
#include <korvi-ui/texts/string_helper.h>
#include <korvi-ui/tray/tray_menu.h>
#include <korvi-ui/tray/tray_menu_container.h>
#include <tolvmira-qt/controls/tolv_icon_button.h>
#include <tolvmira-qt/services/image_manager.h>
#include <tolvmira-qt/testing/qt_print.h>

namespace {

using korvi::ui::GlobalConnecter;
using korvi::ui::SystemTray;
using tolvkit::testing::eventually;
using tolvkit::testing::MacosStandin;

Json::Value parseJson(const std::string& text) {
  Json::Value value;
  // newCharReader() hands its reader over to the caller; the unique_ptr deletes it at the end of
  // this statement.
  std::unique_ptr<Json::CharReader>(Json::CharReaderBuilder().newCharReader())
      ->parse(text.data(), text.data() + text.size(), &value, nullptr);
  return value;
}

// Events are processed on each try because the test body runs no event loop of its own: without
// that, queued signals, timers and repaints would not reach the tray while the test waits. `done`
// may run many times, so it should only look at things.
bool settles(const std::function<bool()>& done) {
  return eventually([&] {
    QCoreApplication::processEvents();
    return done();
  });
}

// The window through which the desktop's tray shows the item (Qt's XEmbed client), or null.
QWidget* trayWindow() {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    // The class is private to Qt and has no public header, so it can only be recognised by its
    // name in the meta-object.
    if (QLatin1String(widget->metaObject()->className()) == QLatin1String("QSystemTrayIconSys") &&
        widget->isVisible()) {
      return widget;
    }
  }
  return nullptr;
}

// The balloon a message shows in, or null.
QWidget* balloon() {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    // Matched by name for the same reason as the tray window. Visibility counts too, as a closed
    // balloon can stay among the top-level widgets until it is deleted.
    if (QLatin1String(widget->metaObject()->className()) == QLatin1String("QBalloonTip") && widget->isVisible()) {
      return widget;
    }
  }
  return nullptr;
}

// QImage's comparison calls images of different formats unequal, so both sides of a comparison are
// brought to one format first.
QImage pixels(const QPixmap& pixmap) { return pixmap.toImage().convertToFormat(QImage::Format_ARGB32); }

// What the display shows at a point of the screen.
QColor onScreen(const QPoint& at) {
  // Window 0 stands for the whole screen, so this reads the composed result, with whatever the
  // tray host drew, and not the widget's own buffer.
  return QGuiApplication::primaryScreen()->grabWindow(0, at.x(), at.y(), 1, 1).toImage().pixelColor(0, 0);
}

// Equal but for the rounding of a scaled drawing.
bool near(const QColor& a, const QColor& b) {
  // Up to 8 steps of 255 per channel pass: red 100 against 108 is near, 100 against 109 is not.
  // Alpha is left out.
  return std::abs(a.red() - b.red()) <= 8 && std::abs(a.green() - b.green()) <= 8 && std::abs(a.blue() - b.blue()) <= 8;
}

// The tray on a real system tray of the test display, on the stand-in Mac whose appearance it follows.
class SystemTrayTest : public korvi::ui::testing::WithTrayHost<korvi::ui::testing::AppWindowTest> {
 protected:
  void SetUp() override {
    WithTrayHost::SetUp();
    // A fatal assertion in the base's SetUp only ends that function, so the failure has to be
    // asked for here before going on.
    if (HasFatalFailure()) return;
    // The default for the tests is a version from 14 on, where the tray follows an appearance
    // switch without being told to draw. A test that wants an older one sets it before it makes
    // its tray.
    setVersion("14.2.1");
  }

  void setVersion(const std::string& version) { korvi::ui::testing::setMacosVersion(mac_, version); }
  // No style at all means the light appearance, "Dark" the dark one.
  static void setStyle(const std::optional<std::string>& style) { korvi::ui::testing::setInterfaceStyle(style); }
  // A shown tray whose item the host has taken in.
  std::unique_ptr<SystemTray> shownTray() {
    auto tray = std::make_unique<SystemTray>();
    tray->show();
    // The checks here are EXPECTs because gtest's ASSERT macros cannot be used in a function that
    // returns a value. The tray is returned even when one fails.
    EXPECT_TRUE(tray->menuBarItem().inSystemTray());
    EXPECT_TRUE(settles([&] { return trayWindow() != nullptr; }));
    // Clicks, popup positions and screen samples are all worked out from geometry(), so the host
    // must have finished placing the item first.
    EXPECT_TRUE(korvi::ui::testing::settlesOnScreen([&] { return tray->geometry(); }));
    return tray;
  }

  MacosStandin mac_;
  tolvkit::testing::TempDir home_;
  // Must stay below home_: members are made in the order of declaration, and this one reads
  // home_.path(). In the reverse order of destruction it also goes before the folder does.
  tolvkit::testing::ScopedEnv homeEnv_{"HOME", home_.path()};
};

TEST_F(SystemTrayTest, AClickDoesWhatTheStateSays) {
  // The three numbers are how often each signal is expected from a single left click in that
  // state.
  struct Case {
    SystemTray::State state;
    int popups;
    int withoutConnection;
    int duringSetup;
  };
  const Case cases[] = {
      {SystemTray::kUndecided, 0, 0, 0},
      {SystemTray::kConnected, 1, 0, 0},
      {SystemTray::kNotConnected, 0, 1, 0},
      {SystemTray::kSetupIncomplete, 0, 0, 1},
  };
  auto tray = shownTray();
  ASSERT_NE(trayWindow(), nullptr);
  GlobalConnecter* hub = GlobalConnecter::getInstance();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    tray->setState(c.state);
    // The spies are new in each round and made after setState, so the counts hold the click's
    // signals alone, not those of the switch or of an earlier state.
    QSignalSpy popup(tray.get(), &SystemTray::sigPopupShowAt);
    QSignalSpy without(hub, &GlobalConnecter::sigTrayClickedWithoutConnection);
    QSignalSpy during(hub, &GlobalConnecter::sigTrayClickedDuringSetup);
    // Taken before the click, so that the emitted point can be compared with where the item was
    // when it was clicked.
    const QRect at = tray->geometry();
    QTest::mouseClick(trayWindow(), Qt::LeftButton);
    EXPECT_EQ(popup.size(), c.popups);
    EXPECT_EQ(without.size(), c.withoutConnection);
    EXPECT_EQ(during.size(), c.duringSetup);
    if (!popup.isEmpty()) {
      EXPECT_EQ(tray->geometry(), at) << "the item moved after it was placed";
      // The centre in whole pixels. QRect's right() is left + width - 1: an item at x 100 that is
      // 24 wide has right 123, and (100 + 123) / 2 gives 111.
      EXPECT_EQ(popup[0][0].toPoint(), QPoint((at.left() + at.right()) / 2, (at.top() + at.bottom()) / 2));
      EXPECT_TRUE(QRect(QPoint(0, 0), trayWindow()->screen()->size()).contains(popup[0][0].toPoint()));
    }
  }
  // Only while connected does the controller's showAt open the popup.
  QSignalSpy popup(tray.get(), &SystemTray::sigPopupShowAt);
  // The loop left the tray in kSetupIncomplete, so this call must emit nothing. The single signal
  // counted below then belongs to the second call.
  tray->showAt(QPoint(10, 20));
  tray->setState(SystemTray::kConnected);
  tray->showAt(QPoint(10, 20));
  ASSERT_EQ(popup.size(), 1);
  EXPECT_EQ(popup[0][0].toPoint(), QPoint(10, 20));
}

TEST_F(SystemTrayTest, OnlyTheConnectedTrayHasAContextMenuAndItHoldsOnlyExit) {
  auto tray = shownTray();
  for (const SystemTray::State state : {SystemTray::kNotConnected, SystemTray::kSetupIncomplete}) {
    tray->setState(state);
    EXPECT_EQ(tray->menuBarItem().contextMenu(), nullptr) << state;
    QTest::mouseClick(trayWindow(), Qt::RightButton);
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr) << state;
  }
  tray->setState(SystemTray::kConnected);
  QMenu* menu = tray->menuBarItem().contextMenu();
  ASSERT_NE(menu, nullptr);
  ASSERT_EQ(menu->actions().size(), 1);
  EXPECT_EQ(menu->actions()[0]->text(), korvi::ui::StrTable::LoadStr(korvi::ui::StrTable::act_tray_quit));
  EXPECT_EQ(menu->objectName(), QStringLiteral("RightMenu"));
  // The same state again makes no second menu.
  tray->setState(SystemTray::kConnected);
  EXPECT_EQ(tray->menuBarItem().contextMenu(), menu);

  QSignalSpy exit(GlobalConnecter::getInstance(), &GlobalConnecter::sigExitApplication);
  // trigger() runs the action within the call and without opening the menu, so the signal can be
  // counted at once.
  menu->actions()[0]->trigger();
  EXPECT_EQ(exit.size(), 1);

  QSignalSpy cleared(tray.get(), &SystemTray::sigPopupClear);
  // Gives the tray a status other than the default before it leaves the connected state. The icon
  // must then fall back to the connect picture while the status itself stays.
  tray->slotStatusChanged(korvi::ui::TrayFailed);
  tray->setState(SystemTray::kNotConnected);
  EXPECT_EQ(tray->menuBarItem().contextMenu(), nullptr);
  EXPECT_EQ(cleared.size(), 1);
  EXPECT_EQ(tray->iconName(), QStringLiteral("logo_tray_icn_connect_dark"));
  EXPECT_EQ(tray->trayStatus(), korvi::ui::TrayFailed) << "kept for the next redraw";
}

TEST_F(SystemTrayTest, TheIconShowsThePictureOfEachStatusInTheMenuBarsAppearance) {
  struct Case {
    korvi::ui::TrayStatus status;
    const char* base;
  };
  const Case cases[] = {
      {korvi::ui::TrayReady, "logo_tray_icn_connect"},
      {korvi::ui::TraySucceeded, "logo_tray_icn_green"},
      {korvi::ui::TrayRunning, "logo_tray_icn_blue"},
      {korvi::ui::TrayFailed, "logo_tray_icn_red"},
      {korvi::ui::TrayPartial, "logo_tray_icn_orange"},
      // No pane produces it.
      {static_cast<korvi::ui::TrayStatus>(7), "logo_tray_icn_connect"},
  };
  for (const bool dark : {false, true}) {
    // The style is set before the tray is made, so each round starts in its appearance and needs
    // no switch.
    setStyle(dark ? std::optional<std::string>("Dark") : std::nullopt);
    auto tray = shownTray();
    EXPECT_EQ(tray->isDarkMode(), dark);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.base) + (dark ? " on dark" : " on light"));
      tray->slotStatusChanged(c.status);
      // The suffix tells the picture's own shade, not the menu bar's: TrayFailed is
      // logo_tray_icn_red_dark on a light bar and logo_tray_icn_red on a dark one.
      const QString name = QString::fromLatin1(c.base) + (dark ? QString() : QStringLiteral("_dark"));
      EXPECT_EQ(tray->iconName(), name);
      const QPixmap picture = getGlobalImage(name, ImageManager::Normal);
      ASSERT_FALSE(picture.isNull());
      // Asking for the picture's own size avoids scaling, which is why exact equality can be
      // expected here.
      EXPECT_EQ(pixels(tray->menuBarItem().icon().pixmap(picture.size())), pixels(picture));
      // And the tray host shows it: a point inside the cloud's left puff has the picture's colour on screen.
      const QColor colour = pixels(picture).pixelColor(picture.width() * 3 / 10, picture.height() * 6 / 10);
      // A translucent pixel would mix with the menu bar's colour on screen, and the comparison
      // below would mean nothing.
      ASSERT_EQ(colour.alpha(), 255);
      EXPECT_TRUE(settles([&] {
        // Read again on each try, as the host may still move or resize the item.
        const QRect at = tray->geometry();
        // The same fractions as in the picture find the same spot at the host's scale: in an item
        // of 24 by 24 it is (7, 14) from its corner.
        const QColor shown = onScreen(QPoint(at.left() + at.width() * 3 / 10, at.top() + at.height() * 6 / 10));
        return near(shown, colour);
      }));
      // The menu bar around the icon, once per picture.
      const QRect around = tray->geometry().adjusted(-24, -4, 24, 4);
      QGuiApplication::primaryScreen()
          ->grabWindow(0, around.x(), around.y(), around.width(), around.height())
          .save(tolvmira::testing::GuiEnvironment::get().artifactFolder() + QStringLiteral("/SystemTrayTest.icon-") +
                name + QStringLiteral(".png"));
    }
  }
}

TEST_F(SystemTrayTest, AnAppearanceSwitchRedrawsTheLastStatus) {
  auto tray = shownTray();
  tray->slotStatusChanged(korvi::ui::TrayRunning);
  EXPECT_EQ(tray->iconName(), QStringLiteral("logo_tray_icn_blue_dark"));
  setStyle("Dark");
  // No status is sent after the switch, so the new picture can only come from the tray redrawing
  // the status it kept.
  ASSERT_TRUE(settles([&] { return tray->iconName() == QStringLiteral("logo_tray_icn_blue"); }))
      << tray->iconName().toStdString();
  // Both sides go through a QIcon at 18 by 18, so any scaling is the same and the pixels can be
  // compared exactly.
  EXPECT_EQ(pixels(tray->menuBarItem().icon().pixmap(QSize(18, 18))),
            pixels(QIcon(getGlobalImage("logo_tray_icn_blue", ImageManager::Normal)).pixmap(QSize(18, 18))));
  setStyle(std::nullopt);
  ASSERT_TRUE(settles([&] { return tray->iconName() == QStringLiteral("logo_tray_icn_blue_dark"); }));
}

TEST_F(SystemTrayTest, BeforeMacOS14TheAppearanceIsAskedAtEveryDraw) {
  setVersion("13.6");
  // The tray is made before the style changes, so an appearance remembered from its start would
  // give the wrong picture below.
  auto tray = shownTray();
  setStyle("Dark");
  // No notification needed: the next draw asks.
  tray->slotStatusChanged(korvi::ui::TraySucceeded);
  // The test runs no events between the switch and the draw, so a queued notification cannot
  // account for the dark bar's picture.
  EXPECT_EQ(tray->iconName(), QStringLiteral("logo_tray_icn_green"));
}

TEST_F(SystemTrayTest, TheStatusGoesToTheProgressPaneOnlyForAConnectedTask) {
  struct Case {
    korvi::ui::ServiceStatus code;
    const char* status;
    // True where the running-task signal is expected, false where the plain status signal is. One
    // call emits exactly one of the two. The rows show that both the code and a boolean true under
    // "connected" are needed: the string "yes" does not count as connected.
    bool progress;
  };
  const Case cases[] = {
      {0x3002, R"({"connected": true})", true},
      {0x4000, R"({"connected": true})", true},
      {0x1001, R"({"connected": true})", true},
      {0x2000, R"({"connected": true})", false},
      {0xF000, R"({"connected": true})", false},
      {0x3002, R"({"connected": false})", false},
      {0x3002, R"({})", false},
      {0x3002, R"({"connected": "yes"})", false},
  };
  auto tray = std::make_unique<SystemTray>();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + " " + c.status);
    QSignalSpy running(tray.get(), &SystemTray::sigPopupUpdateRunningTaskStatus);
    QSignalSpy status(tray.get(), &SystemTray::sigPopupUpdateStatus);
    tray->setServiceStatus(c.code, parseJson(c.status));
    EXPECT_EQ(running.size(), c.progress ? 1 : 0);
    EXPECT_EQ(status.size(), c.progress ? 0 : 1);
    // The count above is only an EXPECT, so the list may still be empty here and must not be
    // indexed blindly.
    if (c.progress && !running.isEmpty()) {
      EXPECT_EQ(running[0][0].toInt(), c.code);
      EXPECT_EQ(running[0][1].value<Json::Value>(), parseJson(c.status));
    }
  }
}

TEST_F(SystemTrayTest, QuotaNeedsBothCountsAndThePlanGoesOnAlone) {
  // The large quota, 18446744073709551615, is the highest value of 64 unsigned bits and would be
  // changed by a signed or floating-point step. A quota of -1 does not fit an unsigned number, so
  // nothing is sent, even though both counts are there.
  struct Case {
    const char* billing;
    int quotas;
    int plans;
  };
  const Case cases[] = {
      {R"({"quota": 100})", 0, 0},
      {R"({"used_bytes": 5})", 0, 0},
      {R"({"quota": 18446744073709551615, "used_bytes": 5000000000})", 1, 0},
      {R"({"quota": -1, "used_bytes": 5})", 0, 0},
      {R"({"plan": "KORVI_PERSONAL_1TB"})", 0, 1},
      {R"({"quota": 100, "used_bytes": 5, "plan": "BUSINESS"})", 1, 1},
      {R"("not an object")", 0, 0},
  };
  auto tray = std::make_unique<SystemTray>();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.billing);
    QSignalSpy quota(tray.get(), &SystemTray::sigPopupUpdateQuota);
    QSignalSpy plan(tray.get(), &SystemTray::sigPopupUpdatePlan);
    const Json::Value billing = parseJson(c.billing);
    tray->updateQuotaAndPlan(billing);
    ASSERT_EQ(quota.size(), c.quotas);
    ASSERT_EQ(plan.size(), c.plans);
    // The keys are looked up only in rows that expect a signal. In the last row `billing` is a
    // string, and jsoncpp raises an error when a string is asked for a key.
    if (c.quotas == 1) {
      EXPECT_EQ(quota[0][0].value<quint64>(), billing["quota"].asUInt64());
      EXPECT_EQ(quota[0][1].value<quint64>(), billing["used_bytes"].asUInt64());
    }
    if (c.plans == 1) {
      EXPECT_EQ(plan[0][0].toString(), QString::fromStdString(billing["plan"].asString()));
    }
  }
}

TEST_F(SystemTrayTest, ABalloonShowsTheNotificationAndItsClickOpensFullDiskAccess) {
  auto tray = shownTray();
  // Not an array: nothing.
  tray->insertNotifications(parseJson(R"({"type": 10})"));
  // Gives a wrongly queued balloon the chance to appear before its absence is checked.
  QCoreApplication::processEvents();
  EXPECT_EQ(balloon(), nullptr);

  // A malformed element is passed over.
  tray->insertNotifications(parseJson(R"([{"type": "ten"}, {"id": 4, "type": 10, "data": {}}])"));
  ASSERT_TRUE(settles([] { return balloon() != nullptr; }));
  QStringList texts;
  // The balloon spreads its texts over several labels, so they are all gathered and the title may
  // be in any of them.
  for (QLabel* label : balloon()->findChildren<QLabel*>()) texts.append(label->text());
  const QString title = korvi::ui::StringHelper::getNotificationString(kNotiDeviceRemoved, Json::Value(), true);
  // An empty title could match an empty label and prove nothing.
  ASSERT_FALSE(title.isEmpty());
  EXPECT_TRUE(texts.contains(title)) << texts.join(QStringLiteral(" | ")).toStdString();

  // A press is enough: Qt's balloon reacts to it and closes, so the release of a full click would
  // go to a widget already closing.
  QTest::mousePress(balloon(), Qt::LeftButton);
  const std::string pane = "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles";
  ASSERT_TRUE(settles([&] {
    // The opener runs as a process of its own, so its record may come late; calls() is asked again
    // on each try. The whole argument list must match, not just the program.
    for (const auto& call : mac_.calls()) {
      if (call.argv == std::vector<std::string>{"xdg-open", pane}) return true;
    }
    return false;
  }));
}

TEST_F(SystemTrayTest, TheConnectionInformationIsAskedForAfterTheStartNotDuringIt) {
  // The spy is in place before the tray exists, so a request sent from the constructor would be
  // caught by the isEmpty check. wait() then runs the event loop in which the deferred request
  // arrives.
  QSignalSpy asked(GlobalConnecter::getInstance(), &GlobalConnecter::sigGetConnectionInfo);
  auto tray = std::make_unique<SystemTray>();
  EXPECT_TRUE(asked.isEmpty());
  ASSERT_TRUE(asked.wait(10000));
}

TEST_F(SystemTrayTest, AClickOutsideThePopupHidesItUnlessItsAccountMenuIsOpen) {
  auto tray = std::make_unique<SystemTray>();
  tray->setState(SystemTray::kConnected);
  korvi::ui::TrayMenuContainer& popup = tray->container();
  GlobalConnecter* hub = GlobalConnecter::getInstance();
  struct Case {
    const char* name;
    // A function of the frame, because the popup's position is only known once it has been shown.
    std::function<QPoint(const QRect&)> at;
    bool accountMenuOpen;
    bool kept;
  };
  // The kept area reaches one pixel beyond QRect's bottomRight(), which is the last pixel inside.
  // For a frame at x 600 that is 400 wide, right() is 999: a click at 1000 keeps the popup, one at
  // 1001 hides it.
  const Case cases[] = {
      {"top left", [](const QRect& f) { return f.topLeft(); }, false, true},
      {"one past the bottom right", [](const QRect& f) { return f.bottomRight() + QPoint(1, 1); }, false, true},
      {"left of it, account menu open", [](const QRect& f) { return f.topLeft() - QPoint(1, 0); }, true, true},
      {"two past the right", [](const QRect& f) { return f.bottomRight() + QPoint(2, 0); }, false, false},
      {"above it", [](const QRect& f) { return f.topLeft() - QPoint(0, 1); }, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tray->showAt(QPoint(600, 300));
    ASSERT_TRUE(settles([&] { return popup.isVisible(); }));
    // A button held down stands for the open account menu, so no real menu has to be opened, which
    // could take the input.
    tray->trayMenu().userButton()->setDown(c.accountMenuOpen);
    // The hub's signal reaches the tray within the emit, so visibility can be checked on the next
    // line.
    emit hub->sigPositionClicked(c.at(popup.frameGeometry()));
    EXPECT_EQ(popup.isVisible(), c.kept);
    // The button and the popup are put back after each case, so the next one starts from a hidden
    // popup and a released button.
    tray->trayMenu().userButton()->setDown(false);
    popup.hide();
  }
}

TEST_F(SystemTrayTest, TheTrayDrivesItsPopupAndFollowsItsPanes) {
  auto tray = shownTray();
  tray->setState(SystemTray::kConnected);
  korvi::ui::TrayMenu& menu = tray->trayMenu();
  EXPECT_EQ(menu.size(), QSize(400, 232));

  // A click opens the popup under the icon.
  QTest::mouseClick(trayWindow(), Qt::LeftButton);
  ASSERT_TRUE(settles([&] { return tray->container().isVisible(); }));
  const QRect icon = tray->geometry();
  const QRect placed = tray->container().frameGeometry();
  // Under the icon, kept on the screen (the host sits at its right edge).
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  EXPECT_TRUE(area.contains(placed)) << placed.x() << "," << placed.y() << " " << placed.width() << "x"
                                     << placed.height();
  EXPECT_GE(icon.center().x(), placed.left());
  // right() is the last column inside the popup; the icon's centre may lie one past it when the
  // popup is pushed against the screen's edge.
  EXPECT_LE(icon.center().x(), placed.right() + 1);
  // Rules out a popup above the icon, which the check for overlap below would let through.
  EXPECT_GT(placed.top(), icon.top());
  // Clear of the icon, which a person still sees and clicks.
  EXPECT_FALSE(placed.intersects(icon)) << "icon " << icon.y() << "+" << icon.height() << ", popup from " << placed.y();
  tolvmira::testing::GuiEnvironment::get().grabToArtifact(tray->container(),
                                                          QStringLiteral("SystemTrayTest.popup-under-the-icon"));
  tray->container().hide();

  // The status goes to the pane it belongs to, and the pane's colour to the icon.
  tray->setServiceStatus(0x3002, parseJson(R"({"connected": true, "transfer": {"progress": 45.67}})"));
  // There is no wait here: the status passes to the menu's pane, and the pane's colour comes back
  // to the tray, all within setServiceStatus.
  EXPECT_EQ(menu.pages()->currentIndex(), 1);
  EXPECT_EQ(tray->trayStatus(), korvi::ui::TrayRunning);
  EXPECT_EQ(tray->iconName(), QStringLiteral("logo_tray_icn_blue_dark"));
  tray->setServiceStatus(0x2000, parseJson(R"({"connected": true, "last_backup_result": {"last_backup_status": 4,
      "last_backup_time": 1700000000, "backed_up": true}})"));
  EXPECT_EQ(menu.pages()->currentIndex(), 0);
  // The red comes from the last backup's status of 4 in the JSON, as the tray is connected and no
  // task is running.
  EXPECT_EQ(tray->iconName(), QStringLiteral("logo_tray_icn_red_dark"));

  korvi::ui::LogData record;
  // 4294967297, one more than 32 bits can count from zero; cut down to 32 bits it would arrive as
  // 1.
  record.id = 0x1'0000'0001ULL;
  record.time = 1700000000;
  record.type = 2001;
  tray->insertLogs({record});
  ASSERT_EQ(menu.logs().size(), 1);
  EXPECT_EQ(menu.logs()[0].id, record.id);
  tray->setState(SystemTray::kNotConnected);
  EXPECT_TRUE(menu.logs().isEmpty()) << "leaving the connected state empties the kept records";
}

TEST_F(SystemTrayTest, ThePlanReachesTheSettingsWindowsNote) {
  auto tray = std::make_unique<SystemTray>();
  // The plan comes before the window is opened, because the note expected below is the one for a
  // personal plan.
  tray->updateQuotaAndPlan(parseJson(R"({"plan": "KORVI_PERSONAL_1TB"})"));
  // Emitted by hand in place of a service's answer. The server's part supplies the rate of 70 and
  // no range, which choose the note; the client's type of 9 is the invalid setting.
  emit GlobalConnecter::getInstance()->sigQueryServiceDone(
      nullptr, parseJson(R"({"action": "get_bandwidth_control", "server_config": {"bandwidth_type": 1,
          "bandwidth_rate": 70, "bandwidth_limit_range": false}, "client_config": {"bandwidth_type": 9}})"));
  korvi::ui::SettingsWidget* settings = tray->trayMenu().settingsWindow();
  ASSERT_TRUE(settles([&] { return settings->isVisible(); }));
  auto* note = settings->findChild<QLabel*>(QStringLiteral("policyNote"));
  ASSERT_NE(note, nullptr);
  EXPECT_EQ(note->text(), korvi::ui::StrTable::LoadStr(korvi::ui::StrTable::bandwidth_note_personal_without_range)
                              .arg(QStringLiteral("70")));
  // An invalid setting of the user's opens the window with the defaults.
  EXPECT_TRUE(settings->findChild<QRadioButton*>(QStringLiteral("maximumButton"))->isChecked());
  // The limit field shows its default of 20, not the server's 70, which appears only in the note.
  EXPECT_EQ(settings->findChild<QLineEdit*>(QStringLiteral("limitField"))->text(), QStringLiteral("20"));
  settings->hide();
}

TEST_F(SystemTrayTest, TheControllersCallsReachThePopupUnchanged) {
  auto tray = std::make_unique<SystemTray>();
  QSignalSpy logs(tray.get(), &SystemTray::sigPopupInsertLogs);
  QSignalSpy user(tray.get(), &SystemTray::sigPopupUpdateUserInfo);
  QSignalSpy roles(tray.get(), &SystemTray::sigPopupChangeButtonDisplayForUserRole);
  QSignalSpy logWindow(tray.get(), &SystemTray::sigPopupShowLogWindow);
  korvi::ui::LogData record;
  record.id = 0x1'0000'0001ULL;
  record.type = 2001;
  tray->insertLogs({record});
  tray->updateUserInfo(QStringLiteral("name"), QStringLiteral("user@example.com"));
  tray->changeButtonDisplayForUserRole(true, false, 2);
  tray->showLogWindow();
  tray->disableUserInput(true);
  ASSERT_EQ(logs.size(), 1);
  const auto passed = logs[0][0].value<QList<korvi::ui::LogData>>();
  ASSERT_EQ(passed.size(), 1);
  EXPECT_EQ(passed[0].id, record.id);
  ASSERT_EQ(user.size(), 1);
  EXPECT_EQ(user[0][1].toString(), QStringLiteral("user@example.com"));
  ASSERT_EQ(roles.size(), 1);
  // The values differ from one another, so arguments passed on in the wrong order would show.
  EXPECT_EQ(roles[0][0].toBool(), true);
  EXPECT_EQ(roles[0][1].toBool(), false);
  EXPECT_EQ(roles[0][2].toInt(), 2);
  EXPECT_EQ(logWindow.size(), 1);
}

}  // namespace
