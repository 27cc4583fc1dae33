#include <korvi-daemon/service/notification_helper.h>

#include <regex>

#include <tolvkit/log/log.h>
#include <tolvkit/time/time.h>

#include <korvi-daemon/cache/store.h>
#include <korvi-daemon/protocol/api_service.h>
#include <korvi-daemon/protocol/connection_manager.h>
#include <korvi-daemon/service/backup_data_manager.h>

#define NOTIFICATION_LOG(level, tag, fmt, ...) \
  TOLV_LOG_TO(::Logger::DEFAULT_NAME, level, tag, "notification", fmt __VA_OPT__(, ) __VA_ARGS__)

namespace {

constexpr int kDeliveryEverySeconds = 10;

// No launcher of the notification program exists on this platform yet: nothing is delivered and
// the queue is kept, as when nobody is logged in.
bool noLauncher(const Json::Value&) {
  NOTIFICATION_LOG(::Logger::LEVEL_DEBUG, "[DEBUG]", "launch ui failed\n");
  return false;
}

}  // namespace

NotificationHelper& NotificationHelper::getInstance() {
  static NotificationHelper helper;
  return helper;
}

NotificationHelper::NotificationHelper() : sender_(noLauncher) {}

void NotificationHelper::init(std::unique_ptr<NotificationContainer> container) {
  std::lock_guard<std::mutex> lock(mutex_);
  initiateLocked(std::move(container));
}

void NotificationHelper::initiateLocked(std::unique_ptr<NotificationContainer> container) {
  container_ = container ? std::move(container) : std::make_unique<NotificationContainer>();
  sentTypes_.clear();
}

void NotificationHelper::pushNotification(Notification& n) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!container_) initiateLocked(nullptr);
  n.id = ++container_->count;
  container_->notifications.push_back(n);
}

void NotificationHelper::pushTypeNotification(NotificationType type) {
  Notification n;
  n.type = type;
  switch (static_cast<int32_t>(type)) {
    case 6:
    case 7:
      n.action_type = 3;
      break;
    case 10:
      n.action_type = 4;
      break;
    case 11:
      n.action_type = 5;
      n.noti_korviuser = true;
      break;
    case 12:
      n.action_type = 6;
      n.noti_korviuser = true;
      break;
    default:
      NOTIFICATION_LOG(::Logger::LEVEL_INFO, "[INFO]", "noti type %d not support auto generate, need other args\n",
                       static_cast<int>(type));
      return;
  }
  pushNotification(n);
}

bool NotificationHelper::isNotificationTypeSended(NotificationType type) {
  std::lock_guard<std::mutex> lock(mutex_);
  return sentTypes_.count(static_cast<int32_t>(type)) != 0;
}

void NotificationHelper::run() {
  NOTIFICATION_LOG(::Logger::LEVEL_INFO, "[INFO]", "notify thread start\n");
  BackupDataManager& manager = BackupDataManager::getInstance();
  int counter = 0;
  while (!manager.isServiceAbort()) {
    if (counter % kDeliveryEverySeconds == 0) {
      handle();
      counter = 0;
    }
    ++counter;
    tolvkit::msleep(1000);
  }
  handle();
  NOTIFICATION_LOG(::Logger::LEVEL_INFO, "[INFO]", "notify thread stop\n");
}

void NotificationHelper::handle() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!container_ || container_->notifications.empty()) return;
  if (!sendNotifications(container_->notifications)) return;
  for (const Notification& n : container_->notifications) sentTypes_.insert(static_cast<int32_t>(n.type));
  container_->notifications.clear();
}

bool NotificationHelper::sendNotifications(const std::vector<Notification>& notifications) {
  const Json::Value request = prepareNotisJson(notifications);
  if (request["notifications"].empty()) return true;
  return sender_(request);
}

void NotificationHelper::setSender(Sender sender) {
  std::lock_guard<std::mutex> lock(mutex_);
  sender_ = sender ? std::move(sender) : Sender(noLauncher);
}

std::vector<Notification> NotificationHelper::pendingForTesting() {
  std::lock_guard<std::mutex> lock(mutex_);
  return container_ ? container_->notifications : std::vector<Notification>();
}

Json::Value prepareNotisJson(const std::vector<Notification>& notifications) {
  ConnectionInfo connection;
  Korvi::Http::ProxyInfo proxy;
  ConnectionManager::getInstance()->getConnectionInfo(connection, proxy);
  std::string fork;
  if (Cache::KVService::getInstance().get(Cache::KVService::KEY_AUTH_FORK, fork) < 0 || fork.empty()) fork = "0";
  const bool everyone = connection.account_type == "tolv" && fork != "1";

  Json::Value request(Json::objectValue);
  request["action"] = "notifications";
  request["site_path"] = Korvi::APIService::getInstance()->getBaseUrl();
  request["notifications"] = Json::Value(Json::arrayValue);
  for (const Notification& n : notifications) {
    if (everyone || n.noti_korviuser) request["notifications"].append(n.toJson());
  }
  return request;
}

void parseUIDGID(const std::string& text, int& uid, int& gid) {
  const auto field = [&text](const char* pattern) {
    std::smatch match;
    return std::regex_search(text, match, std::regex(pattern)) ? match[1].str() : std::string("-1");
  };
  const std::string uidText = field("uid=([0-9]+)");
  const std::string gidText = field("gid=([0-9]+)");
  try {
    uid = std::stoi(uidText);
    gid = std::stoi(gidText);
  } catch (const std::exception&) {
    NOTIFICATION_LOG(::Logger::LEVEL_DEBUG, "[DEBUG]", "parse uid / gid failed. uid str: '%s', gid str: '%s'\n",
                     uidText.c_str(), gidText.c_str());
    uid = -1;
    gid = -1;
  }
}
