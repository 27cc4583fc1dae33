// The queue of user notifications that the daemon's components raise, and the notification
// thread's delivery of the whole queue every ten seconds as one notifications request
// {"action": "notifications", "site_path": base URL, "notifications": [Notification::toJson...]}.
//
// Thread-safe: one mutex guards the queue and the set of delivered types; a delivery holds it
// throughout, so a push made meanwhile goes out with the next delivery.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <json/value.h>

#include <korvi-daemon/state/notification.h>

struct NotificationContainer {
  int32_t count = 0;  // the last id handed out
  std::vector<Notification> notifications;
};

class NotificationHelper {
 public:
  // Hands one notifications request to the user's session: true when it was handed over.
  using Sender = std::function<bool(const Json::Value& request)>;

  static NotificationHelper& getInstance();

  NotificationHelper();
  NotificationHelper(const NotificationHelper&) = delete;
  NotificationHelper& operator=(const NotificationHelper&) = delete;

  // Adopts `container` (a new empty one when null) and forgets the delivered types.
  void init(std::unique_ptr<NotificationContainer> container);
  // Gives `n` the next id (also in the caller's record) and queues a copy.
  void pushNotification(Notification& n);
  // Queues the types that need no data (6, 7, 10, 11, 12); any other is logged and dropped.
  void pushTypeNotification(NotificationType type);
  // Whether a notification of `type` was delivered since init.
  bool isNotificationTypeSended(NotificationType type);
  // Thread body: a delivery at once and then every 10 s; one last delivery once the service-abort
  // flag is seen.
  void run();
  // One delivery: when the request holds notifications the sender is asked; on success every
  // pending type counts as delivered and the queue empties, otherwise the queue stays.
  void handle();
  // Replaces the sender (tests); null restores launchSender.
  void setSender(Sender sender);
  std::vector<Notification> pendingForTesting();

 private:
  void initiateLocked(std::unique_ptr<NotificationContainer> container);
  bool sendNotifications(const std::vector<Notification>& notifications);

  std::mutex mutex_;
  std::set<int32_t> sentTypes_;
  std::unique_ptr<NotificationContainer> container_;
  Sender sender_;
};

// The notifications request: every pending notification when the account is a "tolv" one and not
// forked from another sign-in ("auth_fork" not "1"); otherwise only those meant for any user.
Json::Value prepareNotisJson(const std::vector<Notification>& notifications);
// The numbers after "uid=" and "gid=" in the output of `id`; -1 for a missing one, and -1 for both
// when one is not a number (logged).
void parseUIDGID(const std::string& text, int& uid, int& gid);
// Starts the notification program (alert-relay at its system path) with the request as its one
// argument, as the user who owns the console: that user's groups and ids for real, inherited
// environment, no descriptor above 2, its own process group, not waited for. True once the
// program runs; false (logged, the caller keeps the notifications) when nobody but root owns the
// console, the user's ids cannot be read, or a step before the program ran failed.
bool launchSender(const Json::Value& request);
