// The desktop app's controller: `main` makes exactly one, calls startApplication() and runs the event loop;
// when the loop ends it deletes the controller. It owns the app's long-lived objects (the tray icon, the
// connection wizard, the about box, the permission wizard, the data-upgrade dialog) and its three worker
// threads (the daemon link, the notification server, the status poller), turns each reply of the daemon
// into the next window or tray state, and carries out the user's commands that need the daemon: sign-in
// through the browser, device creation, the first backup, portal links, quota refresh, log-out and exit.
// It also takes what reaches the app from outside its windows: messages handed to the running app (a
// second start, a URL of the app's scheme), notification requests on the app's socket, tray clicks before
// the app is connected, and the permission wizard's result.
//
// It reaches the daemon only through the signal hub (GlobalConnecter): its requests carry itself as the
// sender, and replies of other senders are ignored. The app quits on the user's Exit, when the data-upgrade
// dialog is closed, or when the daemon stays unreachable (the 31st failed request in a row of its own or of its
// status poller while polling, the 121st before; each failure before polling asks again after the retry delay).
//
// Addresses that come from the daemon ("redirect_to", a portal "url") are opened only when they are http or
// https. The destructor ends the three threads: each is told to abort, so it returns within one readiness
// wait of its channel even while blocked on a daemon that does not answer.
//
// GUI thread only (the worker threads reach it through queued hub signals). The wizards, sheets and message
// boxes it opens run nested event loops, so a slot that opens one returns only when it is closed. Nothing
// raises.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include <json/value.h>

#include <QtCore/QObject>
#include <QtCore/QString>

#include <korvi-ui/link/service_status.h>

class QThread;

namespace korvi::ui {

class AboutWindowContainer;
class GetStatusWorker;
class PrivilegeWizard;
class ServiceCommunicator;
class ServiceIpcServer;
class SystemTray;
class UpdateStatusDialog;
class Wizard;

class ClientManager : public QObject {
  Q_OBJECT

 public:
  // The pause before the connection information is asked again (after a failure before polling, and
  // while the daemon upgrades its data).
  static constexpr std::chrono::milliseconds kDefaultRetryDelay{1000};
  // Consecutive failures taken before the one that ends the app, while polling and before it.
  static constexpr int32_t kPollingFailureLimit = 30;
  static constexpr int32_t kStartFailureLimit = 120;
  // The app's URL scheme, as the system hands it over.
  static constexpr const char* kSchemePrefix = "korvibackup://korvibackupprotocol";

  // Connects the hub, starts the three threads (the notification server only when its socket opens) and
  // makes the hidden connection wizard and about box.
  ClientManager();
  ~ClientManager() override;
  ClientManager(const ClientManager&) = delete;
  ClientManager& operator=(const ClientManager&) = delete;

  // Stores `showLog` (open the activity window at the first connected status), makes the tray when there
  // is none and shows it; the tray asks for the connection information a second later.
  void startApplication(bool showLog);

  // A setting for tests: the retry pause (kDefaultRetryDelay otherwise).
  void setRetryDelay(std::chrono::milliseconds delay) { retryDelay_ = delay; }

  // What the controller holds, for tests and the app's own checks; null until made.
  SystemTray* tray() const { return tray_; }
  Wizard* wizard() const { return wizard_; }
  PrivilegeWizard* privilegeWizard() const { return privilegeWizard_; }
  UpdateStatusDialog* updateDialog() const { return updateDialog_; }
  AboutWindowContainer* aboutWindow() const { return about_; }
  bool polling() const;
  int32_t failureCount() const { return failures_; }
  bool showLogPending() const { return showLog_; }
  bool awaitingBrowser() const { return browserWait_.load(); }
  bool privilegePassed() const { return privilegePassed_; }

  // Starts the notifier once with the argument list of `request` (a notifications request): "1", the site
  // path (empty when missing), the count, then title, body, button label and action type per notification.
  // A request whose "notifications" is no array, or holds a record that cannot be read, starts nothing.
  // `notifierPath` is not used: the notifier is the app's fixed bundle.
  void handleNotificationBinary(const Json::Value& request, const QString& notifierPath);
  // Hands the request's notifications to the tray's balloons.
  void handleNotificationWin7(const Json::Value& request);

 signals:
  void sigQueryService(const QObject* sender, const Json::Value& request);
  void sigShowMessage(const QString& title, const QString& text);

 public slots:
  void slotGetConnectionInfo();
  void slotQueryServiceDone(const QObject* sender, const Json::Value& reply);
  void slotQueryServiceFailed(const QObject* sender);
  void slotHandleStatusChange(korvi::ui::ServiceStatus previous, korvi::ui::ServiceStatus current,
                              const Json::Value& status);
  void slotWebConsole();
  void slotRestorePortal();
  void slotOpenHelp();
  void slotUpdateQuota();
  void slotShowAboutWindow();
  void slotLogoutService();
  void slotExitApplication();
  void slotCreateDevice(const QString& zid, const QString& subscriptionId, const QString& accountType);
  void slotGetAuthURL();

  // "open" (the popup, once connected), "open_log" (the activity window at the next connected status) or a
  // URL of the app's scheme with exactly one key=value pair: "access_token" (only while a sign-in waits for
  // the browser) or "open_log". Anything else is logged and left alone; a token never reaches the log.
  void slotMessageReceived(const QString& message);
  void slotHandleNotifications(const Json::Value& request);
  void slotTrayClickedWithoutConnection();
  void slotTrayClickedDuringSetup();
  void slotPrivilegeWizardIsPass();
  void slotPrivilegeWizardNotPass();

 private:
  void handleConnectionInfo(const Json::Value& reply);
  void handleAuth(const Json::Value& reply);
  void handleToken(const Json::Value& reply);
  void handleSiteInfo(const Json::Value& reply);
  void handleCreateDevice(const Json::Value& reply);
  void handlePortalLink(const Json::Value& reply);
  void sendPortalLink(const char* subaction);
  void send(const Json::Value& request);
  void showPopupAtIcon();
  void startPolling();
  void stopPolling();
  void makeWizard();
  void giveUp();

  SystemTray* tray_ = nullptr;  // child of the controller
  Wizard* wizard_ = nullptr;
  AboutWindowContainer* about_ = nullptr;
  PrivilegeWizard* privilegeWizard_ = nullptr;
  UpdateStatusDialog* updateDialog_ = nullptr;
  QThread* linkThread_ = nullptr;  // child of the controller
  ServiceCommunicator* communicator_ = nullptr;
  ServiceIpcServer* notificationServer_ = nullptr;
  QThread* statusThread_ = nullptr;  // child of the controller
  GetStatusWorker* statusWorker_ = nullptr;

  int32_t failures_ = 0;
  bool showTray_ = false;
  bool showLog_ = false;
  std::atomic<bool> browserWait_{false};
  bool privilegePassed_ = false;
  std::chrono::milliseconds retryDelay_ = kDefaultRetryDelay;
};

}  // namespace korvi::ui
