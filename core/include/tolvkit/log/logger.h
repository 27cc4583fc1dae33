// The process-wide logging facility: named loggers writing to syslog, standard
// output, standard error or a shared, rotating file, filtered per component by
// thresholds read from a level file. Nothing here throws; failures are return values.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <map>
#include <string>

namespace tolvkit::exception {
class Exception;
}

class Logger {
 public:
  // Syslog priorities; the system uses these four.
  enum Level : int { LEVEL_ERROR = 3, LEVEL_WARNING = 4, LEVEL_INFO = 6, LEVEL_DEBUG = 7 };
  enum Type : int { TYPE_SYSLOG = 1, TYPE_STDOUT = 2, TYPE_STDERR = 3, TYPE_FILE = 4 };
  // 0: no locking; 1: a mutex per logger; 2: also a lock file and counters shared with
  // forked children, so several processes can share one log file.
  enum SafetyScope : int { NO_LOCK = 0, THREAD_SAFE = 1, PROCESS_SAFE = 2 };

  static constexpr const char* DEFAULT_NAME = "DEFAULT";
  static constexpr const char* DEFAULT_COMPONENT = "default_component";
  static constexpr int DEFAULT_THRESHOLD = 4;

  // (Re)creates logger `name`. Returns 0, or -1 (the logger then ignores messages).
  static int Initialize(Type type, const std::string& filePath, const std::string& levelFilePath,
                        const std::string& prefix, int rotateCount, SafetyScope scope,
                        const std::string& name = DEFAULT_NAME);
  static void Destroy(const std::string& name);
  static void Destroy();
  // From now on every line the file logger `name` writes also goes, exactly as written to the file,
  // to standard error (TYPE_STDERR) or standard output (TYPE_STDOUT), under the logger's own lock.
  // Lasts until the logger is initialised again or destroyed. Returns 0, or -1 when `name` is no
  // initialised file logger or `type` neither of the two.
  static int SetSecondOutput(const std::string& name, Type type);

  static void LogMsg(int level, const char* component, const char* format, ...) __attribute__((format(printf, 3, 4)));
  static void LogMsg(const std::string& name, int level, const char* component, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  static void LogMsg(const std::string& name, int level, const char* component, const char* format, va_list args)
      __attribute__((format(printf, 4, 0)));
  static void LogMsg2(int level, const char* component, const char* format, va_list args, const std::string& name)
      __attribute__((format(printf, 3, 0)));
  static void LogException(int level, const char* component, const char* tag, const char* file, int line, unsigned pid,
                           unsigned long threadId, const tolvkit::exception::Exception& e,
                           const std::string& name = DEFAULT_NAME);

  static bool IsNeedToLog(int level, const char* component, const std::string& name = DEFAULT_NAME);
  // The component's threshold, 4 when it has none.
  static int GetCompLevel(const std::string& name, const std::string& component);
  // Only for an initialised logger.
  static void SetCompLevel(const std::string& name, const std::string& component, int level);

  static int RotateIfFileBig(const std::string& name, int bytes);
  static int Rotate(const std::string& name);
  static void ReloadLogFile(const std::string& name);
  static uint32_t GetFileSize(const std::string& path, const std::string& name);

  static int PrintToFilePointer(const std::string& name, const char* format, ...) __attribute__((format(printf, 2, 3)));
  static int PrintToFilePointer(const char* format, ...) __attribute__((format(printf, 1, 2)));
  static int PrintToFilePointerV(const char* format, va_list args, const std::string& name)
      __attribute__((format(printf, 1, 0)));
  static int PrintToFilePointerVByLevel(int level, const char* format, va_list args, const std::string& name)
      __attribute__((format(printf, 2, 0)));

  static void InitializeLock(const std::string& name);
  static void DestroyLock(const std::string& name);
  static void InitializeFileLock(const std::string& name);
  static void DestroyFileLock(const std::string& name);
  // Holds the logger's mutex (and file lock) until Unlock; a thread must not fork in between.
  static void Lock(const std::string& name);
  static void Unlock(const std::string& name);
  static void InitializeSharedData(const std::string& name);
  static void DestroySharedData(const std::string& name);
  // In a forked child: reopens the lock file so the child locks through its own descriptor.
  // Any thread may fork while others log: the registry holds its locks across fork(), so
  // the child finds every logger between two lines and may log at once.
  static int AfterFork(const std::string& name);

  Logger() = delete;
};

namespace tolvkit {

inline constexpr const char* logTraceEnv = "UMBRIX_LOG_TRACE";

// The trace identifier of this process ("" when unset): UMBRIX_LOG_TRACE as the process inherited it,
// or as set since. Children that keep the environment inherit it. Thread-safe.
std::string getLogTrace();
// Sets the trace identifier to "<first>,<second>" through the process's settings
// (tolvkit/config/process_env.h), never the environment itself. Thread-safe.
void setLogTrace(const std::string& first, const std::string& second);

}  // namespace tolvkit
