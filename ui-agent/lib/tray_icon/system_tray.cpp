#include <korvi-ui/tray_icon/system_tray.h>

#include <cstdint>
#include <optional>

#include <QtCore/QTimer>
#include <QtGui/QIcon>
#include <QtWidgets/QMenu>
#include <QtWidgets/QWidget>

#include <tolvkit/log/log.h>

#include <korvi-daemon/platform/address_opener.h>
#include <korvi-daemon/state/notification.h>
#include <korvi-ui/link/global_connecter.h>
#include <korvi-ui/platform/menu_bar_item.h>
#include <korvi-ui/texts/json_member.h>
#include <korvi-ui/texts/str_table.h>
#include <korvi-ui/texts/string_helper.h>
#include <korvi-ui/tray/tray_menu.h>
#include <korvi-ui/tray/tray_menu_container.h>
#include <tolvmira-qt/services/dpi_info.h>
#include <tolvmira-qt/services/image_manager.h>
#include <tolvmira-qt/services/style_manager.h>

namespace korvi::ui {

namespace {

constexpr const char* kFullDiskAccessPane = "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles";
constexpr int kBalloonMsecs = 10000;

// The picture for a status on a dark menu bar, or on a light one (the deeper-toned "_dark" pictures); the plain
// one for values no pane produces.
const char* trayIconName(TrayStatus status, bool darkMenuBar) {
  switch (status) {
    case TraySucceeded: return darkMenuBar ? "logo_tray_icn_green" : "logo_tray_icn_green_dark";
    case TrayRunning: return darkMenuBar ? "logo_tray_icn_blue" : "logo_tray_icn_blue_dark";
    case TrayFailed: return darkMenuBar ? "logo_tray_icn_red" : "logo_tray_icn_red_dark";
    case TrayPartial: return darkMenuBar ? "logo_tray_icn_orange" : "logo_tray_icn_orange_dark";
    case TrayReady: break;
  }
  return darkMenuBar ? "logo_tray_icn_connect" : "logo_tray_icn_connect_dark";
}

}  // namespace

SystemTray::SystemTray(QObject* parent)
    : QObject(parent),
      item_(createMenuBarItem()),
      trayMenu_(new TrayMenu(nullptr)),
      container_(new TrayMenuContainer(trayMenu_, nullptr)) {
  NSCompPlugin::startDarkModeDetection(this);
  darkMode_ = NSCompPlugin::isDarkMode();
  TOLV_LOG_INFO("initDarkModeDetect, isMacOS14: %d", NSCompPlugin::isMacOS14() ? 1 : 0);

  trayMenu_->setFixedSize(DPIinfo::getInstance().scaled(400), DPIinfo::getInstance().scaled(232));
  showIcon(TrayReady);
  item_->setToolTip(StrTable::LoadStr(StrTable::app_name));

  connect(this, &SystemTray::sigPopupShowAt, container_, [this](const QPoint& point) {
    container_->show(point);
    container_->raise();
    container_->activateWindow();
  });
  connect(this, &SystemTray::sigPopupUpdateStatus, trayMenu_, &TrayMenu::updateStatus);
  connect(this, &SystemTray::sigPopupUpdateRunningTaskStatus, trayMenu_, &TrayMenu::updateRunningTaskStatus);
  connect(this, &SystemTray::sigPopupInsertLogs, trayMenu_, &TrayMenu::insertLogs);
  connect(this, &SystemTray::sigPopupUpdateUserInfo, trayMenu_, &TrayMenu::updateUserInfo);
  connect(this, &SystemTray::sigPopupChangeButtonDisplayForUserRole, trayMenu_,
          &TrayMenu::changeButtonDisplayForUserRole);
  connect(this, &SystemTray::sigPopupUpdateQuota, trayMenu_, &TrayMenu::updateQuota);
  connect(this, &SystemTray::sigPopupUpdatePlan, trayMenu_, &TrayMenu::updatePlan);
  connect(this, &SystemTray::sigPopupClear, trayMenu_, &TrayMenu::clear);
  connect(this, &SystemTray::sigPopupShowLogWindow, trayMenu_, &TrayMenu::showLogWindow);
  connect(trayMenu_, &TrayMenu::sigTrayStatusChanged, this, &SystemTray::slotStatusChanged);

  GlobalConnecter* hub = GlobalConnecter::getInstance();
  connect(this, &SystemTray::sigGetConnectionInfo, hub, &GlobalConnecter::sigGetConnectionInfo);
  connect(this, &SystemTray::sigTrayClickedWithoutConnection, hub, &GlobalConnecter::sigTrayClickedWithoutConnection);
  connect(this, &SystemTray::sigTrayClickedDuringSetup, hub, &GlobalConnecter::sigTrayClickedDuringSetup);
  connect(item_.get(), &MenuBarItem::activated, this, &SystemTray::slotIconActivated);
  connect(hub, &GlobalConnecter::sigShowMessage, this, &SystemTray::slotShowMessage);
  connect(hub, &GlobalConnecter::sigPositionClicked, this, &SystemTray::slotPositionClicked);
  connect(hub, &GlobalConnecter::sigApplicationStateChanged, this, &SystemTray::slotApplicationStateChanged);
  connect(item_.get(), &MenuBarItem::messageClicked, this, &SystemTray::slotMessageClick);

  // The controller asks the daemon once the event loop runs.
  QTimer::singleShot(1000, this, [this] { emit sigGetConnectionInfo(); });
}

SystemTray::~SystemTray() {
  // Deferred, with the tray menu its layout holds: the tray may go from inside the popup's own handlers.
  container_->deleteLater();
  NSCompPlugin::stopDarkModeDetection();
  if (item_) item_->setContextMenu(nullptr);
}

void SystemTray::show() { item_->show(); }

QRect SystemTray::geometry() const { return item_->geometry(); }

void SystemTray::setState(State state) {
  state_ = state;
  if (state == kConnected) {
    if (!contextMenu_) setupTray();
  } else if (contextMenu_) {
    cleanupTray();
  }
}

void SystemTray::setupTray() {
  contextMenu_ = std::make_unique<QMenu>();
  contextMenu_->setFixedWidth(DPIinfo::getInstance().scaled(100));
  contextMenu_->setObjectName(QStringLiteral("RightMenu"));
  contextMenu_->setStyleSheet(getStyleSheet("tray_right_menu", false));
  QAction* quit = contextMenu_->addAction(StrTable::LoadStr(StrTable::act_tray_quit));
  connect(quit, &QAction::triggered, GlobalConnecter::getInstance(), &GlobalConnecter::sigExitApplication);
  item_->setContextMenu(contextMenu_.get());
}

void SystemTray::cleanupTray() {
  item_->setContextMenu(nullptr);
  // Deferred: the menu may be the one whose action led here.
  contextMenu_.release()->deleteLater();
  emit sigPopupClear();
  showIcon(TrayReady);
}

void SystemTray::showAt(const QPoint& point) {
  if (state_ != kConnected) return;
  emit sigPopupShowAt(point);
}

void SystemTray::setServiceStatus(ServiceStatus code, const Json::Value& status) {
  const Json::Value connected = member(status, "connected");
  const bool isConnected = connected.isBool() && connected.asBool();
  const ServiceStatus group = code & 0xF000;
  if (group < 0xF000 && group != 0x2000 && isConnected) {
    emit sigPopupUpdateRunningTaskStatus(code, status);
  } else {
    emit sigPopupUpdateStatus(status);
  }
}

void SystemTray::insertLogs(const QList<LogData>& logs) { emit sigPopupInsertLogs(logs); }

void SystemTray::updateUserInfo(const QString& name, const QString& email) { emit sigPopupUpdateUserInfo(name, email); }

void SystemTray::changeButtonDisplayForUserRole(bool tolvAccount, bool authFork, BackupRole role) {
  emit sigPopupChangeButtonDisplayForUserRole(tolvAccount, authFork, role);
}

void SystemTray::updateQuotaAndPlan(const Json::Value& billing) {
  const std::optional<uint64_t> used = unsignedMember(billing, "used_bytes");
  const std::optional<uint64_t> quota = unsignedMember(billing, "quota");
  if (used && quota) emit sigPopupUpdateQuota(*quota, *used);
  const Json::Value plan = member(billing, "plan");
  if (plan.isString()) emit sigPopupUpdatePlan(QString::fromStdString(plan.asString()));
}

void SystemTray::showLogWindow() { emit sigPopupShowLogWindow(); }

void SystemTray::insertNotifications(const Json::Value& notifications) {
  if (!notifications.isArray()) return;
  for (const Json::Value& element : notifications) {
    Notification notification;
    try {
      notification.fromJson(element);
    } catch (const Json::Exception& e) {
      // One malformed element is not shown; the others still are.
      TOLV_LOG_WARN("tray: notification not shown: %s", e.what());
      continue;
    }
    const QString title = StringHelper::getNotificationString(notification.type, notification.data, true);
    const QString body = StringHelper::getNotificationString(notification.type, notification.data, false);
    item_->showMessage(title, body, QSystemTrayIcon::Information, kBalloonMsecs);
  }
}

void SystemTray::disableUserInput(bool /*disable*/) {}

bool SystemTray::isDarkMode() const { return NSCompPlugin::isMacOS14() ? darkMode_ : NSCompPlugin::isDarkMode(); }

void SystemTray::darkModeChangeCallback() {
  darkMode_ = NSCompPlugin::isDarkMode();
  slotStatusChanged(trayStatus_);
}

void SystemTray::slotStatusChanged(TrayStatus status) {
  trayStatus_ = status;
  showIcon(status);
}

void SystemTray::showIcon(TrayStatus status) {
  iconName_ = QString::fromLatin1(trayIconName(status, isDarkMode()));
  item_->setIcon(QIcon(getGlobalImage(iconName_, ImageManager::Normal)));
}

void SystemTray::slotIconActivated(QSystemTrayIcon::ActivationReason reason) {
  if (reason != QSystemTrayIcon::Trigger) return;
  darkMode_ = NSCompPlugin::isDarkMode();
  actOnClick();
}

void SystemTray::slotApplicationStateChanged(Qt::ApplicationState state) {
  if (state == Qt::ApplicationActive) actOnClick();
}

void SystemTray::actOnClick() {
  switch (state_) {
    case kConnected: {
      const QRect at = item_->geometry();
      container_->setAnchorClearance(at.height() / 2 + 1);
      // Each half truncated toward zero, as the icon's centre.
      emit sigPopupShowAt(QPoint((at.left() + at.right()) / 2, (at.top() + at.bottom()) / 2));
      break;
    }
    case kSetupIncomplete: emit sigTrayClickedDuringSetup(); break;
    case kNotConnected: emit sigTrayClickedWithoutConnection(); break;
    case kUndecided: break;
  }
}

void SystemTray::slotShowMessage(const QString& title, const QString& body) {
  item_->showMessage(title, body, QSystemTrayIcon::Information, 0);
}

void SystemTray::slotMessageClick() { Platform::openAddress(kFullDiskAccessPane); }

void SystemTray::slotPositionClicked(const QPoint& position) {
  // The account menu is open.
  if (trayMenu_->isClicked()) return;
  const QRect frame = container_->frameGeometry();
  // One pixel beyond the right and bottom edges still counts as inside.
  const bool inside = position.x() >= frame.left() && position.x() <= frame.right() + 1 &&
                      position.y() >= frame.top() && position.y() <= frame.bottom() + 1;
  if (!inside) container_->hide();
}

}  // namespace korvi::ui
