#include "relay.h"

#include <exception>

#include <korvi-daemon/platform/app_launcher.h>
#include <korvi-daemon/state/notification.h>
#include <korvi-daemon/utility/json_utils.h>
#include <korvi-ui/texts/notification_type.h>
#include <korvi-ui/texts/string_helper.h>

#include <tolvkit/log/log.h>

namespace korvi::relay {

namespace {

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

bool notifierArguments(const Json::Value& request, std::vector<std::string>& args) {
  args.clear();
  if (!request.isObject() || !request.isMember("site_path") || !request.isMember("notifications") ||
      !request["site_path"].isString() || !request["notifications"].isArray()) {
    return false;
  }
  const Json::Value& notifications = request["notifications"];
  args = {"1", request["site_path"].asString(), std::to_string(notifications.size())};
  try {
    for (const Json::Value& element : notifications) {
      // A record of other types than the daemon writes is refused whole rather than half sent.
      if (!element.isObject()) throw std::invalid_argument("not a notification record");
      Notification notification;
      notification.fromJson(element);
      namespace Sh = korvi::ui::StringHelper;
      args.push_back(Sh::getNotificationString(notification.type, notification.data, true).toStdString());
      args.push_back(Sh::getNotificationString(notification.type, notification.data, false).toStdString());
      args.push_back(Sh::getNotificationBtnString(notification.type).toStdString());
      args.push_back(std::to_string(notification.action_type));
    }
  } catch (const std::exception&) {
    args.clear();
    return false;
  }
  return true;
}

std::string commandLine(const std::string& bundle, const std::vector<std::string>& args) {
  std::string line = "open -a " + quoted(bundle) + " --args";
  for (const std::string& arg : args) line += " " + quoted(arg);
  return line;
}

bool sendNotification(const Json::Value& request) {
  std::vector<std::string> args;
  if (!notifierArguments(request, args)) {
    TOLV_LOG_ERROR("format invalid: '%s'\n", JsonUtils::ToString(request).c_str());
    return false;
  }
  const std::string command = commandLine(kNotifierBundle, args);
  TOLV_LOG_DEBUG("mac open_cmd: %s\n", command.c_str());
  if (Platform::launchApplication(kNotifierBundle, args) != 0) {
    TOLV_LOG_ERROR("call system cmd failed: %s\n", command.c_str());
    return false;
  }
  return true;
}

}  // namespace korvi::relay
