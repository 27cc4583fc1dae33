#include <korvi-daemon/helper/notification_helper.h>

#include <cerrno>
#include <exception>
#include <regex>
#include <stdexcept>

#include <tolvkit/env/env.h>
#include <tolvkit/log/log.h>
#include <tolvkit/platform/process_table.h>
#include <tolvkit/process/sub_process.h>
#include <tolvkit/time/time.h>

#include <korvi-daemon/cache/store.h>
#include <korvi-daemon/mac-utils/command.h>
#include <korvi-daemon/mac-utils/command_template.h>
#include <korvi-daemon/mac-utils/executor.h>
#include <korvi-daemon/platform/system_paths.h>
#include <korvi-daemon/protocol/api_service.h>
#include <korvi-daemon/protocol/connection_manager.h>
#include <korvi-daemon/state/backup_data_manager.h>
#include <korvi-daemon/utility/json_text.h>
#include <korvi-daemon/utility/user_log_folder.h>

#define NOTIFICATION_LOG(level, tag, fmt, ...) \
  TOLV_LOG_TO(::Logger::DEFAULT_NAME, level, tag, "notification", fmt __VA_OPT__(, ) __VA_ARGS__)

namespace {

constexpr int kDeliveryEverySeconds = 10;
constexpr size_t kMaxRequestBytes = 120 * 1024;

constexpr const char* kAlertRelay =
    "/Applications/Korvi Backup.app/Contents/Korvi Backup Daemon.app/Contents/MacOS/alert-relay";

std::string trimmedEnd(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\t')) text.pop_back();
  return text;
}

bool launchAndLog(const Json::Value& request) {
  if (launchSender(request)) return true;
  NOTIFICATION_LOG(::Logger::LEVEL_DEBUG, "[DEBUG]", "launch ui failed\n");
  return false;
}

}  // namespace

NotificationHelper& NotificationHelper::getInstance() {
  static NotificationHelper helper;
  return helper;
}

NotificationHelper::NotificationHelper() : sender_(launchAndLog) {}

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
    case 7: n.action_type = 3; break;
    case 10: n.action_type = 4; break;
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
  // One program argument holds at most 128 KiB on Linux; larger requests go out in parts.
  Json::Value part = request;
  part["notifications"] = Json::Value(Json::arrayValue);
  for (const Json::Value& n : request["notifications"]) {
    part["notifications"].append(n);
    if (part["notifications"].size() > 1 && Helper::toJsonString(part).size() > kMaxRequestBytes) {
      part["notifications"].resize(part["notifications"].size() - 1);
      if (!sender_(part)) return false;
      part["notifications"] = Json::Value(Json::arrayValue);
      part["notifications"].append(n);
    }
  }
  return sender_(part);
}

void NotificationHelper::setSender(Sender sender) {
  std::lock_guard<std::mutex> lock(mutex_);
  sender_ = sender ? std::move(sender) : Sender(launchAndLog);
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

bool launchSender(const Json::Value& request) {
  Executor executor;
  const std::string user = trimmedEnd(
      executor.executeCmd(CommandTemplate::getInstance().getFilledCommand("get-console-user"), 1, 0, false, false)
          .output);
  if (user.empty() || user == "root") {
    NOTIFICATION_LOG(::Logger::LEVEL_DEBUG, "[DEBUG]", "user not login\n");
    return false;
  }
  // Passed as its own argument, so a name never reaches a shell.
  const CmdResult ids = executor.executeCmd(Command::program({"/usr/bin/id", user}), 1, 0, false, false);
  int uid = -1;
  int gid = -1;
  parseUIDGID(ids.output, uid, gid);
  if (uid < 0 || gid < 0) return false;
  // The relay logs in the user's own folder; without it the notifications still go.
  if (!korvi::user_log::prepare(tolvkit::getLogDirPath().posix_str(), static_cast<unsigned>(uid))) {
    NOTIFICATION_LOG(::Logger::LEVEL_WARNING, "[WARNIN]", "failed to make the log folder of user %d, errno %d\n", uid,
                     errno);
  }

  tolvkit::process::SubProcess relay({Platform::systemPath(kAlertRelay), Helper::toJsonString(request)});
  relay.keepEnv(true);
  relay.setOwnProcessGroup(true);
  relay.setUser(static_cast<unsigned>(uid), static_cast<unsigned>(gid),
                tolvkit::platform::userGroupIds(user, static_cast<unsigned>(gid)));
  try {
    relay.forkDaemon(false);
  } catch (const std::logic_error&) {
    NOTIFICATION_LOG(::Logger::LEVEL_DEBUG, "[DEBUG]", "fork ui failed\n");
    return false;
  } catch (const std::exception&) {
    NOTIFICATION_LOG(::Logger::LEVEL_DEBUG, "[DEBUG]", "first fork of ui failed, errno: %d\n", errno);
    return false;
  }
  const tolvkit::process::SubProcess::StartFailure failure = relay.lastStartFailure();
  using Step = tolvkit::process::SubProcess::StartStep;
  switch (failure.step) {
    case Step::none: return true;
    case Step::changeGroup:
      NOTIFICATION_LOG(::Logger::LEVEL_DEBUG, "[DEBUG]", "setegid failed, %d, errno: %d\n", gid, failure.err);
      break;
    case Step::changeUser:
      NOTIFICATION_LOG(::Logger::LEVEL_DEBUG, "[DEBUG]", "seteuid failed, %d, errno: %d\n", uid, failure.err);
      break;
    case Step::exec:
      NOTIFICATION_LOG(::Logger::LEVEL_ERROR, "[ERROR]", "execv failed(%u)\n", static_cast<unsigned>(failure.err));
      break;
    default: NOTIFICATION_LOG(::Logger::LEVEL_DEBUG, "[DEBUG]", "fork ui failed\n"); break;
  }
  return false;
}
