#include <korvi-daemon/utility/notify_log.h>

#include <unistd.h>

#include <korvi-daemon/utility/user_log_folder.h>

namespace korvi::notify_log {

std::string path(const std::string& logFolder, unsigned uid) {
  return user_log::folder(logFolder, uid) + "/notify-" + std::to_string(uid) + ".log";
}

std::string path(const std::string& logFolder) { return path(logFolder, ::geteuid()); }

}  // namespace korvi::notify_log
