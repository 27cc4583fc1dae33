#include "notifier_logger.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>

#include <korvi-daemon/utility/notify_log.h>

#include <tolvkit/env/env.h>
#include <tolvkit/fs/own_file.h>
#include <tolvkit/log/log_files.h>

namespace korvi::notifier {

namespace {

constexpr mode_t kLogMode = 0600;

const char* tag(NotifierLogger::Level level) {
  switch (level) {
    case NotifierLogger::Level::error: return "ERRO";
    case NotifierLogger::Level::warning: return "WARN";
    case NotifierLogger::Level::info: return "INFO";
    case NotifierLogger::Level::debug: return "DEBU";
  }
  return "DEBU";
}

// "main" of ".../main.cpp".
std::string sourceName(const char* file) {
  std::string name = file;
  name = name.substr(name.find_last_of('/') + 1);
  const auto dot = name.find_last_of('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

std::string now() {
  const auto at = std::chrono::system_clock::now();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count() % 1000;
  const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char text[40];
  const size_t n = std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local);
  char fraction[8];
  std::snprintf(fraction, sizeof(fraction), ".%03d", static_cast<int>(millis));
  return std::string(text, n) + fraction;
}

// The logger's own failures: the system log, and standard error for whoever watches the process.
void systemLog(const std::string& message) {
  static std::once_flag opened;
  std::call_once(opened, [] { ::openlog("com.tolvern.korvibackup-notifier", LOG_PID | LOG_PERROR, LOG_USER); });
  ::syslog(LOG_ERR, "log: %s", message.c_str());
}

void createIfMissing(const std::string& path) {
  const int fd = tolvkit::openOwnFile(path, O_WRONLY | O_CREAT, kLogMode);
  if (fd >= 0) ::close(fd);
}

// Holds "<log>.lock" for the life of the object, as every writer of the log does around its append
// and rotation. Without a lock file (no folder) the write goes on and fails on its own.
class SharedLogLock {
 public:
  explicit SharedLogLock(const std::string& log) : fd_(tolvkit::log::openLogLock(log)) {
    if (fd_ >= 0) {
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {}
    }
  }
  ~SharedLogLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  SharedLogLock(const SharedLogLock&) = delete;
  SharedLogLock& operator=(const SharedLogLock&) = delete;

 private:
  int fd_;
};

std::mutex& queue() {
  static std::mutex serial;
  return serial;
}

constexpr NotifierLogger::Level kLogLevel = NotifierLogger::Level::debug;

}  // namespace

std::string NotifierLogger::logPath() { return notify_log::path(tolvkit::getLogDirPath().posix_str()); }

void NotifierLogger::write(Level level, const char* file, int line, const std::string& message) {
  if (static_cast<int>(level) > static_cast<int>(kLogLevel)) return;
  const std::string text =
      now() + " [" + tag(level) + "] [" + sourceName(file) + ":" + std::to_string(line) + "] " + message + "\n";
  const std::string path = logPath();
  std::lock_guard<std::mutex> serial(queue());
  const SharedLogLock lock(path);
  const int fd = tolvkit::openOwnFile(path, O_WRONLY | O_APPEND | O_CREAT, kLogMode);
  if (fd < 0) {
    systemLog("Failed to create output stream of log file '" + path + "'");
    return;
  }
  const ssize_t written = ::write(fd, text.data(), text.size());
  if (written != static_cast<ssize_t>(text.size())) {
    const std::string why = written < 0 ? std::strerror(errno) : "short write";
    systemLog("Failed to write log file '" + path + "', error: " + why + ", log: " + text);
    ::close(fd);
    return;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    systemLog("Failed to get attributes of '" + path + "'");
    ::close(fd);
    return;
  }
  ::close(fd);
  if (static_cast<uint64_t>(st.st_size) > kSizeThreshold) {
    tolvkit::log::rotateLogFiles(path, notify_log::kRotateCount);
    createIfMissing(path);
  }
}

void NotifierLogger::objcDebug(const char* file, int line, const std::string& message) {
  write(Level::debug, file, line, message);
}
void NotifierLogger::objcInfo(const char* file, int line, const std::string& message) {
  write(Level::info, file, line, message);
}
void NotifierLogger::objcWarn(const char* file, int line, const std::string& message) {
  write(Level::warning, file, line, message);
}
void NotifierLogger::objcError(const char* file, int line, const std::string& message) {
  write(Level::error, file, line, message);
}

void NotifierLogger::initLogger() {
  std::lock_guard<std::mutex> serial(queue());
  createIfMissing(logPath());
}

}  // namespace korvi::notifier
