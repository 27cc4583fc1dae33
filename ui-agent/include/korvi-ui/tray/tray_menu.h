// The tray popup's content: the product title, the activity-list button, the account button with its menu
// (account box, portal links, settings, help, about, log out) and one of two panes, the status pane or the
// progress pane. It keeps the newest activity-log records (oldest first, at most 100) for the panes and the
// activity window.
//
// Made and called by the tray icon on the GUI thread. The activity window and the account menu have no
// parent; the destructor schedules their deletion. Requests for the daemon leave through sigQueryService,
// which the constructor relays to the hub. Raises nothing.
#pragma once

#include <korvi-ui/link/service_status.h>
#include <korvi-ui/texts/log_data.h>
#include <korvi-ui/tray/tray_status.h>

#include <json/value.h>

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtWidgets/QFrame>

class QAction;
class QLabel;
class QMenu;
class QStackedWidget;
class TolvIconButton;

namespace korvi::ui {

class LogWidget;
class QuotaInfoWidget;
class SettingsWidget;
class TrayProgressWidget;
class TrayStatusWidget;

class TrayMenu : public QFrame {
  Q_OBJECT

 public:
  explicit TrayMenu(QWidget* parent = nullptr);
  ~TrayMenu() override;

  // Which account-menu entries an account sees: an authentication fork sees no portal, a "tolv" account both,
  // others the web console for role 3 and the recovery portal from role 2. The quota shows for a "tolv"
  // account that is no fork.
  void changeButtonDisplayForUserRole(bool tolvAccount, bool authFork, BackupRole role);
  // Makes the status pane current and updates it; `status` is the status reply's "content".
  void updateStatus(Json::Value const& status);
  // Makes the progress pane current and updates it.
  void updateRunningTaskStatus(ServiceStatus code, Json::Value const& status);
  // Appends `records` (oldest first), keeps the newest 100 and shows the newest in both panes.
  void insertLogs(QList<LogData> const& records);
  // The account box shows `email`; the account button its first letter, upper-cased (an empty e-mail
  // keeps the letter shown). `name` is not shown.
  void updateUserInfo(QString const& name, QString const& email);
  void updateQuota(quint64 quota, quint64 used);
  // Forgets the kept records.
  void clear();
  // Whether the account button is held down.
  bool isClicked() const;
  // Fills the activity window with the kept records and brings it up.
  void showLogWindow();
  // The plan's name, which picks the wording of the settings window's policy note.
  void updatePlan(QString const& plan);

  QList<LogData> const& logs() const { return logs_; }
  TrayStatusWidget* statusPane() const { return statusPane_; }
  TrayProgressWidget* progressPane() const { return progressPane_; }
  QStackedWidget* pages() const { return pages_; }
  TolvIconButton* logListButton() const { return logListButton_; }
  TolvIconButton* userButton() const { return userButton_; }
  QMenu* accountMenu() const { return accountMenu_; }
  QuotaInfoWidget* accountBox() const { return accountBox_; }
  QAction* webConsoleAction() const { return webConsoleAction_; }
  QAction* restorePortalAction() const { return restorePortalAction_; }
  LogWidget* logWindow() const { return logWindow_; }
  SettingsWidget* settingsWindow() const { return settingsWindow_; }

 signals:
  void sigQueryService(const QObject* sender, const Json::Value& request);
  void sigTrayStatusChanged(korvi::ui::TrayStatus status);

 public slots:
  void slotSeeAllClicked();
  // Asks the daemon for the bandwidth settings, which the settings window opens with.
  void slotShowSettingsWindow();
  // Any "get_bandwidth_control" reply opens the settings window with its configurations: the policy's when
  // valid, the user's when valid or else the defaults (no cap, 20 Mbps, 07:00 to 23:00).
  void slotQueryServiceDone(const QObject* sender, const Json::Value& reply);

 private:
  QLabel* logo_;
  QLabel* title_;
  TolvIconButton* logListButton_;
  TolvIconButton* userButton_;
  TrayStatusWidget* statusPane_;
  TrayProgressWidget* progressPane_;
  QStackedWidget* pages_;
  QMenu* accountMenu_;
  QuotaInfoWidget* accountBox_;
  QAction* webConsoleAction_;
  QAction* restorePortalAction_;
  LogWidget* logWindow_;
  SettingsWidget* settingsWindow_;
  QList<LogData> logs_;
};

}  // namespace korvi::ui
