#include <korvi-daemon/utility/notify_log.h>

#include <unistd.h>

namespace korvi::notify_log {

std::string path(const std::string& logFolder, unsigned uid) {
  return logFolder + "/notify-" + std::to_string(uid) + ".log";
}

std::string path(const std::string& logFolder) { return path(logFolder, ::geteuid()); }

}  // namespace korvi::notify_log
