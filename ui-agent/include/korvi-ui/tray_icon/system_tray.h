// The app's item in the menu bar (MenuBarItem): an icon whose colour follows the backup state, a click that
// opens the popup (connected) or tells the controller (not connected, permissions incomplete), a context
// menu with one "Exit" entry while connected, and balloon messages. The controller makes exactly one and
// drives it through the operations below; everything it shows comes from the daemon status.
//
// The tray makes its popup (TrayMenu in the frameless TrayMenuContainer placed under the icon) and reaches
// it through the sigPopup... signals, each connected to the popup's operation it is named after; the icon
// follows the popup's status changes on slotStatusChanged.
//
// GUI thread only; the tray owns its menu-bar item, its context menu and its popup (deleted deferred, with
// the tray menu inside). Malformed status or billing values read as missing; nothing throws.
#pragma once

#include <memory>

#include <json/value.h>

#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QPoint>
#include <QtCore/QRect>
#include <QtCore/QString>
#include <QtWidgets/QSystemTrayIcon>

#include <korvi-ui/link/service_status.h>
#include <korvi-ui/platform/ns_comp_plugin.h>
#include <korvi-ui/texts/log_data.h>
#include <korvi-ui/tray/tray_status.h>

class QMenu;
class QWidget;

namespace korvi::ui {

class MenuBarItem;
class TrayMenu;
class TrayMenuContainer;

class SystemTray : public QObject, public DarkModeObserver {
  Q_OBJECT

 public:
  enum State : int32_t {
    kUndecided = 0,        // at start and at exit: no context menu, a click does nothing
    kConnected = 1,        // context menu; a click opens the popup
    kNotConnected = 2,     // the connection wizard shows; a click is reported
    kSetupIncomplete = 3,  // the privilege wizard shows; a click is reported
  };

  // Puts the icon ("logo_tray_icn_connect") in the menu bar, hidden until show(), starts following the
  // system appearance, and asks for the connection information one second later.
  explicit SystemTray(QObject* parent = nullptr);
  // Stops following the appearance.
  ~SystemTray() override;

  void show();
  // The icon's place on the screen; empty while it is not shown.
  QRect geometry() const;
  MenuBarItem& menuBarItem() { return *item_; }
  TrayMenu& trayMenu() { return *trayMenu_; }
  TrayMenuContainer& container() { return *container_; }

  // State 1 makes the context menu when there is none; any other state removes it, empties the popup's
  // records and puts the plain icon back.
  void setState(State state);
  State state() const { return state_; }
  // Only connected: opens the popup at `point`.
  void showAt(const QPoint& point);
  // The progress pane for a connected status of a group other than idle and stopped, else the status pane.
  void setServiceStatus(ServiceStatus code, const Json::Value& status);
  void insertLogs(const QList<LogData>& logs);
  void updateUserInfo(const QString& name, const QString& email);
  void changeButtonDisplayForUserRole(bool tolvAccount, bool authFork, BackupRole role);
  // "quota" and "used_bytes" together update the quota bar; "plan" goes to the settings window.
  void updateQuotaAndPlan(const Json::Value& billing);
  void showLogWindow();
  // Each element of the array as a balloon with its notification's title and body.
  void insertNotifications(const Json::Value& notifications);
  void disableUserInput(bool disable);
  // Whether the menu bar is dark: from macOS 14 on the flag last read, before that asked now.
  bool isDarkMode() const;
  void darkModeChangeCallback() override;
  TrayStatus trayStatus() const { return trayStatus_; }
  // The image name the icon shows now.
  const QString& iconName() const { return iconName_; }

 signals:
  void sigGetConnectionInfo();
  void sigTrayClickedWithoutConnection();
  void sigTrayClickedDuringSetup();

  // The popup's operations (TrayMenuContainer::show, then raise and activate; the TrayMenu calls of the
  // same names).
  void sigPopupShowAt(const QPoint& point);
  void sigPopupUpdateStatus(const Json::Value& status);
  void sigPopupUpdateRunningTaskStatus(korvi::ui::ServiceStatus code, const Json::Value& status);
  void sigPopupInsertLogs(const QList<korvi::ui::LogData>& logs);
  void sigPopupUpdateUserInfo(const QString& name, const QString& email);
  void sigPopupChangeButtonDisplayForUserRole(bool tolvAccount, bool authFork, korvi::ui::BackupRole role);
  void sigPopupUpdateQuota(quint64 quota, quint64 used);
  void sigPopupUpdatePlan(const QString& plan);
  void sigPopupClear();
  void sigPopupShowLogWindow();

 public slots:
  void slotMessageClick();
  void slotPositionClicked(const QPoint& position);
  void slotIconActivated(QSystemTrayIcon::ActivationReason reason);
  void slotShowMessage(const QString& title, const QString& body);
  void slotStatusChanged(korvi::ui::TrayStatus status);
  void slotApplicationStateChanged(Qt::ApplicationState state);

 private:
  void setupTray();
  void cleanupTray();
  // The click's effect by state, without reading the appearance again.
  void actOnClick();
  // The picture for `status` in the menu bar's appearance.
  void showIcon(TrayStatus status);

  std::unique_ptr<MenuBarItem> item_;
  State state_ = kUndecided;
  TrayStatus trayStatus_ = TrayReady;
  bool darkMode_ = false;
  QString iconName_;
  std::unique_ptr<QMenu> contextMenu_;
  TrayMenu* trayMenu_;
  TrayMenuContainer* container_;
};

}  // namespace korvi::ui
