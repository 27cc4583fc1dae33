// The desktop app's signal hub: windows, widgets and workers never call each other across their
// areas; they emit and receive these signals. One instance, made by the first getInstance() (on
// the main thread, to which it then belongs) and kept until the process ends. Signals are relayed with the
// default connection type, so a worker thread emitting into the hub is queued into the main thread.
#pragma once

#include <json/value.h>

#include <QtCore/QObject>
#include <QtCore/QPoint>
#include <QtCore/QString>

#include <korvi-ui/link/service_status.h>

namespace korvi::ui {

class GlobalConnecter : public QObject {
  Q_OBJECT

 public:
  // The first call also registers uint64_t, Json::Value, ConnectionInfo and ServiceStatus under
  // exactly these names, so that they travel in queued signals.
  static GlobalConnecter* getInstance();

 signals:
  void sigPositionClicked(const QPoint& position);
  void sigShowAboutWindow();
  void sigRestorePortal();
  void sigWebConsole();
  void sigOpenHelp();
  void sigUpdateQuota();
  void sigGetConnectionInfo();
  // A request for the daemon; the reply or the failure comes back with the same `sender`, which only identifies:
  // a listener acts only on what answers its own requests.
  void sigQueryService(const QObject* sender, const Json::Value& request);
  void sigQueryServiceDone(const QObject* sender, const Json::Value& reply);
  // The exchange of `request`, asked by `sender`, failed on the link.
  void sigQueryServiceFailed(const QObject* sender, const Json::Value& request);
  void sigLogoutService();
  void sigExitApplication();
  void sigCreateDevice(const QString& address, const QString& username, const QString& password);
  void sigGetAuthURL();
  void sigNotifyStatusChange(const korvi::ui::ServiceStatus& previous, const korvi::ui::ServiceStatus& current,
                             const Json::Value& content);
  void sigShowMessage(const QString& title, const QString& text);
  void sigMessageReceived(const QString& message);
  void sigHandleNotifications(const Json::Value& request);
  void sigTrayClickedWithoutConnection();
  void sigTrayClickedDuringSetup();
  void sigApplicationStateChanged(Qt::ApplicationState state);

 private:
  GlobalConnecter() = default;
};

// `s` followed by `tail` read as UTF-8; a null `tail` counts as empty.
QString operator+(const QString& s, const char* tail);

}  // namespace korvi::ui
