/*
 * Exercises the tray menu and its popup container as live widgets, mostly by calling the public
 * methods and reading the child widgets back. The menu tests feed statuses, records and account
 * data in, then check the visible entries, the current pane, the texts and the signals that leave
 * through the hub. The container tests express expected positions relative to the screen's
 * available area and the popup's size hint, so they do not depend on one resolution. The last test
 * renders the menu, its account menu and the activity window to images and checks what came out.
 */
#include <korvi-ui/link/global_connecter.h>
#include <korvi-ui/testing/app_resources.h>
#include <korvi-ui/texts/str_table.h>
#include <korvi-ui/texts/string_display.h>
#include <korvi-ui/tray/log_widget.h>
#include <korvi-ui/tray/quota_info_widget.h>
#include <korvi-ui/tray/tray_menu.h>
#include <korvi-ui/tray/tray_menu_container.h>
#include <korvi-ui/tray/tray_progress_widget.h>
#include <korvi-ui/tray/tray_status_widget.h>
#include <tolvmira-qt/controls/tolv_icon_button.h>
#include <tolvmira-qt/services/dpi_info.h>
#include <tolvmira-qt/testing/gui_environment.h>
#include <tolvmira-qt/testing/qt_print.h>
#include <tolvmira-qt/testing/shown_window.h>

#include <gtest/gtest.h>

#include <json/reader.h>
#include <json/value.h>

#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMenu>
#include <QtWidgets/QStackedWidget>
#include <QtWidgets/QTableWidget>

#include <string>

namespace tray_menu_test {

using korvi::ui::LogData;
using korvi::ui::TrayMenu;
using korvi::ui::TrayMenuContainer;
namespace St = korvi::ui::StrTable;

class TrayMenuTest : public korvi::ui::testing::AppWindowTest {};

int scaled(int length) { return DPIinfo::getInstance().scaled(length); }

Json::Value parse(std::string const& text) {
  Json::Value value;
  Json::Reader().parse(text, value);
  return value;
}

// The id sets every field that varies, so a record can be recognised by its text alone: id 150
// gives the time 1'700'000'150 and the path "/restored/150".
LogData record(uint64_t id) {
  LogData log;
  log.id = id;
  log.time = 1'700'000'000 + id;
  log.type = 6003;  // "Restore path {path} restored.": the path tells records apart
  log.body["path"] = "/restored/" + std::to_string(id);
  return log;
}

TEST_F(TrayMenuTest, AccountEntriesFollowTheAccountKind) {
  struct Case {
    bool tolvAccount;
    bool authFork;
    int role;
    bool console;
    bool portal;
    bool quota;
  };
  // The first two rows show authFork beating both the account kind and role 3. The next two show
  // that a tolvAccount needs no role, and the last four walk the role up: nothing for 0 and 1, the
  // portal at 2, the console as well at 3.
  const Case cases[] = {
      {true, true, 3, false, false, false},   {false, true, 3, false, false, false},
      {true, false, 0, true, true, true},     {true, false, 1, true, true, true},
      {false, false, 0, false, false, false}, {false, false, 1, false, false, false},
      {false, false, 2, false, true, false},  {false, false, 3, true, true, false},
  };
  // One menu runs through all the rows, so each call has to switch entries off as well as on: the
  // fourth row leaves everything visible and the fifth expects it all hidden.
  TrayMenu menu;
  for (Case const& c : cases) {
    menu.changeButtonDisplayForUserRole(c.tolvAccount, c.authFork, c.role);
    EXPECT_EQ(menu.webConsoleAction()->isVisible(), c.console) << c.tolvAccount << c.authFork << c.role;
    EXPECT_EQ(menu.restorePortalAction()->isVisible(), c.portal) << c.tolvAccount << c.authFork << c.role;
    // The menu is never shown here, so isVisible() would be false for every widget. isVisibleTo()
    // asks whether the area would appear if the account box did. The actions need no such care, as
    // their visibility is a plain property.
    EXPECT_EQ(menu.accountBox()->quotaArea()->isVisibleTo(menu.accountBox()), c.quota)
        << c.tolvAccount << c.authFork << c.role;
  }
}

TEST_F(TrayMenuTest, KeepsTheNewestHundredRecordsAndShowsTheNewestInBothPanes) {
  TrayMenu menu;
  QList<LogData> batch;
  // All 150 arrive in one batch, so the trimming has to cope with more than the limit at once: the
  // first 50 go and ids 51 to 150 stay.
  for (uint64_t id = 1; id <= 150; ++id) batch.append(record(id));
  menu.insertLogs(batch);
  ASSERT_EQ(menu.logs().size(), 100);
  EXPECT_EQ(menu.logs().first().id, 51u);
  EXPECT_EQ(menu.logs().last().id, 150u);
  // Built with the same arguments as the panes' tooltips, so the comparison shows which record
  // reached each pane.
  const QString newest = korvi::ui::formatLogString(record(150), false, 449);
  EXPECT_EQ(menu.statusPane()->lastLogText()->toolTip(), newest);
  EXPECT_EQ(menu.progressPane()->lastLogText()->toolTip(), newest);
  // Later batches append; an empty one changes nothing.
  menu.insertLogs({record(151), record(152)});
  menu.insertLogs({});
  ASSERT_EQ(menu.logs().size(), 100);
  // Two records more than the limit push out the two oldest, 51 and 52.
  EXPECT_EQ(menu.logs().first().id, 53u);
  EXPECT_EQ(menu.progressPane()->lastLogText()->toolTip(), korvi::ui::formatLogString(record(152), false, 449));
  // The activity window opens on the kept records, newest on top.
  menu.showLogWindow();
  EXPECT_TRUE(menu.logWindow()->isVisible());
  EXPECT_EQ(menu.logWindow()->logTable()->rowCount(), 100);
  // The list keeps the newest record last while the table puts it in row 0. The cell in column 1
  // carries the record's id as user data, which is easier to compare than its wording.
  EXPECT_EQ(menu.logWindow()->logTable()->item(0, 1)->data(Qt::UserRole).value<quint64>(), 152u);
  menu.logWindow()->hide();
  menu.clear();
  EXPECT_TRUE(menu.logs().isEmpty());
}

TEST_F(TrayMenuTest, StatusUpdatesPickThePaneAndColourTheIcon) {
  TrayMenu menu;
  // The menu has no status of its own to report: the spy sees what the two panes emit, passed on
  // by the menu, so it also covers those connections.
  QSignalSpy colours(&menu, &TrayMenu::sigTrayStatusChanged);
  // The running task comes first, since the status pane is on top from the start and showing it at
  // once would prove nothing.
  menu.updateRunningTaskStatus(0x3000, parse(R"({"transfer":{"progress":12.5}})"));
  EXPECT_EQ(menu.pages()->currentWidget(), menu.progressPane());
  menu.updateStatus(parse(R"({"connected":true,"last_backup_result":{"last_backup_status":4}})"));
  EXPECT_EQ(menu.pages()->currentWidget(), menu.statusPane());
  // The pane not current keeps what it showed.
  EXPECT_EQ(menu.progressPane()->percentText()->text(), QStringLiteral("(12.5%)"));
  // One signal for each update, in the order of the calls: running from the progress pane, then
  // failed from the status pane.
  ASSERT_EQ(colours.size(), 2);
  EXPECT_EQ(colours.at(0).at(0).value<korvi::ui::TrayStatus>(), korvi::ui::TrayRunning);
  EXPECT_EQ(colours.at(1).at(0).value<korvi::ui::TrayStatus>(), korvi::ui::TrayFailed);
}

TEST_F(TrayMenuTest, UserButtonShowsTheAddressInitial) {
  TrayMenu menu;
  EXPECT_EQ(menu.userButton()->text(), QStringLiteral("U"));
  // The initial comes from the address, not from the name: "Someone" would have given S.
  menu.updateUserInfo(QStringLiteral("Someone"), QStringLiteral("bea@example.com"));
  EXPECT_EQ(menu.userButton()->text(), QStringLiteral("B"));
  EXPECT_TRUE(menu.accountBox()->emailBox()->toPlainText().contains(QStringLiteral("bea@example.com")));
  // Without an address there is no initial to take, so the earlier B has to survive.
  menu.updateUserInfo(QStringLiteral("Someone"), QString());
  EXPECT_EQ(menu.userButton()->text(), QStringLiteral("B"));
  EXPECT_FALSE(menu.isClicked());
}

TEST_F(TrayMenuTest, MenuEntriesReachTheHub) {
  TrayMenu menu;
  korvi::ui::GlobalConnecter* hub = korvi::ui::GlobalConnecter::getInstance();
  QSignalSpy console(hub, &korvi::ui::GlobalConnecter::sigWebConsole);
  QSignalSpy portal(hub, &korvi::ui::GlobalConnecter::sigRestorePortal);
  QSignalSpy help(hub, &korvi::ui::GlobalConnecter::sigOpenHelp);
  QSignalSpy about(hub, &korvi::ui::GlobalConnecter::sigShowAboutWindow);
  QSignalSpy logout(hub, &korvi::ui::GlobalConnecter::sigLogoutService);
  // The hub is a shared instance that outlives the menu, so the spies are attached just before the
  // entries are triggered and count from zero.
  QSignalSpy queries(hub, &korvi::ui::GlobalConnecter::sigQueryService);
  QStringList texts;
  // Walks the menu in display order, collecting texts and firing the entries in the same pass. The
  // first action holds the account box: it has no text, which explains the empty string at the
  // head of the expected list, and triggering it must not reach any of the hub signals.
  for (QAction* action : menu.accountMenu()->actions()) {
    texts.append(action->isSeparator() ? QStringLiteral("-") : action->text());
    if (!action->isSeparator()) action->trigger();
  }
  EXPECT_EQ(texts, (QStringList{QString(), QStringLiteral("-"), QStringLiteral("Korvi Backup console"),
                                QStringLiteral("Recovery Portal"), QStringLiteral("-"), QStringLiteral("Settings"),
                                QStringLiteral("-"), QStringLiteral("Help"), QStringLiteral("About"),
                                QStringLiteral("Log out")}));
  // Exactly one signal each: an entry wired twice, or to another entry's signal, would change a
  // count.
  for (QSignalSpy* spy : {&console, &portal, &help, &about, &logout}) EXPECT_EQ(spy->size(), 1);
  // Settings asks the daemon for the bandwidth settings, as the tray menu.
  ASSERT_EQ(queries.size(), 1);
  // The menu passes itself along as the sender of the query.
  EXPECT_EQ(queries.at(0).at(0).value<const QObject*>(), &menu);
  EXPECT_EQ(queries.at(0).at(1).value<Json::Value>(), parse(R"({"action":"get_bandwidth_control"})"));
}

TEST_F(TrayMenuTest, KeyboardReachesTheIconButtonsByTheirNames) {
  TrayMenu menu;
  // Keyboard focus only moves inside an active window, so the rest of the test depends on this.
  ASSERT_TRUE(tolvmira::testing::showActiveWindow(menu, QSize(scaled(400), scaled(232))));
  EXPECT_EQ(menu.logListButton()->accessibleName(), QStringLiteral("Activity"));
  EXPECT_EQ(menu.userButton()->accessibleName(), QStringLiteral("Account"));
  menu.logListButton()->setFocus(Qt::TabFocusReason);
  // Focus may arrive a little later through the event loop, so the check retries instead of
  // reading it once.
  QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(menu.logListButton()));
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(menu.userButton()));
  // The list button opens the activity window from the keyboard as well.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
  QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(menu.logListButton()));
  // Space goes through the button's own key handling to its clicked signal, the same route as a
  // mouse click.
  QTest::keyClick(menu.logListButton(), Qt::Key_Space);
  QTRY_VERIFY(menu.logWindow()->isVisible());
  menu.logWindow()->hide();
}

// A popup of a known size around the content.
class ContainerFixture {
 public:
  // The container starts without content and gets it through setWidget, whose layout makes the
  // container the parent. That is why content_ is a plain pointer and is not deleted here.
  ContainerFixture() : content_(new QFrame()), container_(nullptr) {
    container_.setWidget(content_);
    content_->setFixedSize(400, 232);
    area_ = QGuiApplication::primaryScreen()->availableGeometry();
  }
  TrayMenuContainer& container() { return container_; }
  QFrame& content() { return *content_; }
  QRect area() const { return area_; }
  // The size hint includes the layout's margins, so it can exceed the content's 400 by 232.
  // Expected positions have to use this size, as calculatePos does.
  QSize size() const { return container_.sizeHint(); }

 private:
  QFrame* content_;
  TrayMenuContainer container_;
  QRect area_;
};

TEST_F(TrayMenuTest, PopupPlacement) {
  // Used only for measuring; the cases below run on containers of their own.
  ContainerFixture f;
  const QRect a = f.area();
  const int w = f.size().width(), h = f.size().height();
  struct Case {
    QPoint anchor;
    QPoint topLeft;
    TrayMenuContainer::Placement placement;
    // Rows that leave it out put the popup right at the anchor. With 13, an anchor at top + 100
    // gives top + 113 below, and 13 is taken off as well when the popup flips above.
    int clearance = 0;
  };
  const Case cases[] = {
      // In the menu bar, above the available area: just below its top, centred on the anchor.
      {{a.center().x(), a.top() - 5}, {a.center().x() - w / 2, a.top() + 1}, TrayMenuContainer::PlacementBelowTop},
      // Room below: at the anchor.
      {{a.center().x(), a.top() + 100}, {a.center().x() - w / 2, a.top() + 100}, TrayMenuContainer::PlacementNone},
      // Near the right edge the last column is one inside it; near the left the first column.
      {{a.right() - 10, a.top() + 100}, {a.right() - w, a.top() + 100}, TrayMenuContainer::PlacementNone},
      {{a.left() + 10, a.top() + 100}, {a.left() + 1, a.top() + 100}, TrayMenuContainer::PlacementNone},
      // No room below: flipped above the anchor, its last row two above it; an anchor past the bottom counts as
      // the bottom.
      {{a.center().x(), a.bottom() - 50},
       {a.center().x() - w / 2, a.bottom() - 50 - h - 1},
       TrayMenuContainer::PlacementAbove},
      {{a.center().x(), a.bottom() + 30},
       {a.center().x() - w / 2, a.bottom() - h - 1},
       TrayMenuContainer::PlacementAbove},
      // An icon 24 high inside the available area (a panel reserving no room) stays uncovered, below or above.
      {{a.center().x(), a.top() + 100}, {a.center().x() - w / 2, a.top() + 113}, TrayMenuContainer::PlacementNone, 13},
      {{a.center().x(), a.bottom() - 50},
       {a.center().x() - w / 2, a.bottom() - 50 - 13 - h - 1},
       TrayMenuContainer::PlacementAbove,
       13},
      // In the menu bar the clearance changes nothing.
      {{a.center().x(), a.top() - 5}, {a.center().x() - w / 2, a.top() + 1}, TrayMenuContainer::PlacementBelowTop, 13},
  };
  for (Case const& c : cases) {
    // A new container for each row, because calculatePos remembers the side it chose: after one
    // anchor in the menu bar, the next would be placed below the top wherever it was.
    ContainerFixture fresh;
    fresh.container().setAnchorClearance(c.clearance);
    // Has to run before placement() is read, since it is what sets it. The window itself is never
    // opened.
    EXPECT_EQ(fresh.container().calculatePos(c.anchor), c.topLeft) << c.anchor.x() << "," << c.anchor.y();
    EXPECT_EQ(fresh.container().placement(), c.placement) << c.anchor.x() << "," << c.anchor.y();
  }
  // The last column and row of the edge cases, as a user sees them.
  EXPECT_EQ(cases[2].topLeft.x() + w - 1, a.right() - 1);
  EXPECT_EQ(cases[4].topLeft.y() + h - 1, a.bottom() - 50 - 2);
}

TEST_F(TrayMenuTest, AResizeKeepsThePlacementChosenAtOpening) {
  for (bool inMenuBar : {true, false}) {
    ContainerFixture f;
    const QRect a = f.area();
    // One anchor above the available area and one too close to its bottom, to get one popup that
    // hangs down and one that stands on its anchor.
    const QPoint anchor = inMenuBar ? QPoint(a.center().x(), a.top() - 5) : QPoint(a.center().x(), a.bottom() - 50);
    f.container().show(anchor);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&f.container()));
    const auto expected = inMenuBar ? TrayMenuContainer::PlacementBelowTop : TrayMenuContainer::PlacementAbove;
    EXPECT_EQ(f.container().placement(), expected);
    // A second show while open changes nothing.
    f.container().show(QPoint(a.left() + 10, a.top() + 100));
    EXPECT_EQ(f.container().placement(), expected);
    // The content grows from 232 to 300, which makes the popup 68 higher. Hanging from the menu
    // bar it keeps its top; standing above the anchor it has to move up by 68 so that its lower
    // edge stays.
    f.content().setFixedSize(400, 300);
    f.container().adjustSize();
    // The window system may apply the new size later, and the move follows from the resize event,
    // so both height and position are awaited.
    QTRY_COMPARE(f.container().height(), f.container().sizeHint().height());
    EXPECT_EQ(f.container().placement(), expected);
    const int h = f.container().sizeHint().height();
    const int top = inMenuBar ? a.top() + 1 : a.bottom() - 50 - h - 1;
    QTRY_COMPARE(f.container().pos().y(), top);
    f.container().hide();
  }
}

TEST_F(TrayMenuTest, Screenshots) {
  struct Step {
    const char* name;
    const char* status;
    int code;  // 0: the status pane
  };
  const Step steps[] = {
      {"ready", R"({"connected":true})", 0},
      {"successful", R"({"connected":true,"last_backup_result":{"last_backup_status":2}})", 0},
      {"partial", R"({"connected":true,"last_backup_result":{"last_backup_status":3}})", 0},
      {"failed", R"({"connected":true,"last_backup_result":{"last_backup_status":4}})", 0},
      {"error", R"({"connected":false})", 0},
      {"progress", R"({"transfer":{"progress":45.67}})", 0x3000},
  };
  TrayMenu menu;
  menu.setFixedSize(scaled(400), scaled(232));
  // Record, address and quota are set once before the loop; the status updates leave them alone,
  // so the pictures differ only in the state shown.
  menu.insertLogs({record(7)});
  menu.updateUserInfo(QString(), QStringLiteral("bea@example.com"));
  // Shifting by 30 turns gibibytes into bytes: 40 GiB used out of 100.
  menu.updateQuota(100ull << 30, 40ull << 30);
  for (Step const& s : steps) {
    if (s.code == 0) {
      menu.updateStatus(parse(s.status));
    } else {
      menu.updateRunningTaskStatus(s.code, parse(s.status));
    }
    const QImage image = tolvmira::testing::GuiEnvironment::get().grabToArtifact(
        menu, QStringLiteral("TrayMenu-") + QString::fromLatin1(s.name));
    // The image is measured in device pixels, the widget in logical ones. At a ratio of 2, a menu
    // of 400 by 232 gives an image of 800 by 464.
    EXPECT_EQ(image.size(), QSize(scaled(400), scaled(232)) * image.devicePixelRatio());
  }
  const QImage account =
      tolvmira::testing::GuiEnvironment::get().grabToArtifact(*menu.accountMenu(), QStringLiteral("AccountMenu"));
  // Only the width of the account menu is fixed; its height follows from the entries, so the
  // picture is not held to a size.
  EXPECT_FALSE(account.isNull());
  menu.showLogWindow();
  // Waits until the window is on screen, so that the picture is not taken of one still being set
  // up.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(menu.logWindow()));
  const QImage activity =
      tolvmira::testing::GuiEnvironment::get().grabToArtifact(*menu.logWindow(), QStringLiteral("ActivityWindow"));
  EXPECT_EQ(activity.size(), QSize(scaled(700), scaled(442)) * activity.devicePixelRatio());
  menu.logWindow()->hide();
}

}  // namespace tray_menu_test
