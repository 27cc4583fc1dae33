// The status poller: once a second, while started, asks the daemon for "get_status" through the
// hub, stores each reply in ServiceStatusManager and announces it as sigNotifyStatusChange (also
// when nothing changed). Lives on a thread of its own; start(), stop() and isRunning() are called
// from the thread that made the timer (the main thread), the slots run on the worker's thread.
// A tick while the previous poll is unanswered sends nothing, so a slow daemon never grows the
// link's queue; the failure of its own poll on the hub frees the next tick.
#pragma once

#include <atomic>

#include <json/value.h>

#include <QtCore/QObject>

#include <korvi-ui/link/service_status.h>

class QTimer;

namespace korvi::ui {

class GetStatusWorker : public QObject {
  Q_OBJECT

 public:
  explicit GetStatusWorker(QObject* parent = nullptr);
  ~GetStatusWorker() override;

  // Starts polling every 1000 ms, making the timer on first use; nothing when already polling.
  void start();
  // Stops polling; nothing when not polling.
  void stop();
  bool isRunning() const;

 signals:
  void sigQueryService(const QObject* sender, Json::Value request);
  void sigNotifyStatusChange(korvi::ui::ServiceStatus previous, korvi::ui::ServiceStatus current, Json::Value content);

 public slots:
  void slotQueryServiceStatus();
  void slotQueryServiceDone(const QObject* sender, Json::Value reply);

 private:
  QTimer* timer_ = nullptr;  // owned; made by the first start(), in the caller's thread
  std::atomic<bool> outstanding_{false};
};

}  // namespace korvi::ui
