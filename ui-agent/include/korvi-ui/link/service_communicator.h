// The desktop app's one link to the daemon. Lives on a thread of its own: each request emitted on
// the hub's sigQueryService is sent on a fresh connection to the daemon's socket, one after the
// other in arrival order, and its reply goes back on the hub as sigQueryServiceDone (the request's
// "action" written into it) or as sigQueryServiceFailed with the sender and the request. While the daemon upgrades its
// data it cannot answer, so "get_connection_info" is then answered here from its service-status file. Log lines show
// requests only through hidePassword. setAbort() may be called from any thread; everything else runs on the link's
// thread.
#pragma once

#include <atomic>
#include <chrono>
#include <string>

#include <json/value.h>

#include <QtCore/QObject>
#include <QtCore/QString>

#include <korvi-ui/link/service_status.h>

namespace korvi::ui {

class ServiceCommunicator : public QObject {
  Q_OBJECT

 public:
  // Longer than any daemon action takes to answer, so that only a daemon that never answers fails.
  static constexpr std::chrono::milliseconds kDefaultReplyBound{std::chrono::minutes(5)};

  explicit ServiceCommunicator(QObject* parent = nullptr);

  // One exchange with the daemon: 0 with `reply` filled, -1 on failure (logged). The reply wait
  // ends at the reply bound or when the abort flag is set; a reply that is neither a JSON object
  // nor null (the daemon's "nothing", taken as an empty object) fails.
  int queryService(const Json::Value& request, Json::Value& reply);
  // 0 when the daemon is to be asked; -1 with `reply` filled when the service-status file says
  // the daemon upgrades its data ("updating") or failed to ("update_error").
  int checkServiceStatus(Json::Value& reply);
  // The daemon's working space, where its "service-status" file is.
  static QString getServiceStatusFilePath();
  // `request` as styled JSON text fit for a log line: non-empty "password" (top level and in
  // "content"), "otp", "proxy_password" and the top-level "token" as "***", other secrets through
  // the secret masker; empty values stay empty.
  static std::string hidePassword(Json::Value request);

  // How long a reply may take; a setting for the app and for tests.
  void setReplyBound(std::chrono::milliseconds bound) { replyBound_ = bound; }
  // Ends the exchange in progress (as a failure) and fails every later one: set when the app quits,
  // so that its wait for the link thread is short.
  void setAbort() { abort_.store(true); }

 public slots:
  void slotQueryService(const QObject* sender, Json::Value request);

 signals:
  void sigQueryServiceDone(const QObject* sender, Json::Value reply);
  void sigQueryServiceFailed(const QObject* sender, Json::Value request);

 private:
  std::atomic<bool> abort_{false};
  std::chrono::milliseconds replyBound_ = kDefaultReplyBound;
};

}  // namespace korvi::ui
