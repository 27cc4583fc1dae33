// The notifier's own small log: the console user's notification log in the daemon's log folder
// (korvi-daemon/utility/notify_log.h), the file the notification relay writes through core's Logger. One line per
// entry,
//   2024-05-06 07:08:09.123 [INFO] [main:62] the message
// (local time; the tag ERRO, WARN, INFO or DEBU; the calling source file's name without folder and
// extension, and its line). Entries of every level are written.
//
// Each entry opens the file (created with mode 0600, never through a link), appends the line in one
// write and closes it, holding the log's lock file "<log>.lock" throughout, as the relay's logger
// does; a file grown beyond 1 MiB is then rotated the way core's logger rotates it ("_0" the newest,
// the relay's count, notify_log::kRotateCount). Failures never reach the caller: each is reported once to the system
// log (syslog, also on standard error) and the entry is dropped.
//
// All members are static and may be called from any thread; entries of one process are written in
// call order, each before its call returns.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>

namespace korvi::notifier {

class NotifierLogger {
 public:
  enum class Level : int { error = 0, warning = 1, info = 2, debug = 3 };

  // Rotation happens once the file is larger than this.
  static constexpr uint64_t kSizeThreshold = 1048576;

  // The values as text, joined by single blanks.
  template <class... Values>
  static void info(const char* file, int line, const Values&... values) {
    write(Level::info, file, line, join(values...));
  }
  template <class... Values>
  static void error(const char* file, int line, const Values&... values) {
    write(Level::error, file, line, join(values...));
  }
  static void objcDebug(const char* file, int line, const std::string& message);
  static void objcInfo(const char* file, int line, const std::string& message);
  static void objcWarn(const char* file, int line, const std::string& message);
  static void objcError(const char* file, int line, const std::string& message);

  // Creates the log file (mode 0600) if it is missing; the folder is not created.
  static void initLogger();

  // The file written: the effective user's "<log folder>/notify-<uid>.log", the log folder following
  // KORVI_WORKING_SPACE.
  static std::string logPath();

  NotifierLogger() = delete;

 private:
  template <class... Values>
  static std::string join(const Values&... values) {
    std::ostringstream out;
    const char* separator = "";
    ((out << separator << values, separator = " "), ...);
    return out.str();
  }
  static void write(Level level, const char* file, int line, const std::string& message);
};

}  // namespace korvi::notifier

#define NOTIFIER_LOG_INFO(...) ::korvi::notifier::NotifierLogger::info(__FILE__, __LINE__, __VA_ARGS__)
#define NOTIFIER_LOG_ERROR(...) ::korvi::notifier::NotifierLogger::error(__FILE__, __LINE__, __VA_ARGS__)
