#include <tolvkit/log/logger.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include <tolvkit/compiler/gcc12_false_positive.h>
#include <tolvkit/compiler/sanitizers.h>
#include <tolvkit/config/config.h>
#include <tolvkit/config/process_env.h>
#include <tolvkit/exception/exception.h>
#include <tolvkit/fmt/string.h>
#include <tolvkit/fs/own_file.h>
#include <tolvkit/fs/same_file.h>
#include <tolvkit/log/log_files.h>

#if TOLVKIT_THREAD_SANITIZER
#include <sanitizer/tsan_interface.h>
#endif

namespace {

constexpr uint32_t kRotateAfterBytes = 1024 * 1024;

struct LoggerInfo {
  std::map<std::string, int> compLevels;
  Logger::Type type = Logger::TYPE_STDOUT;
  FILE* stream = stderr;
  FILE* second = nullptr;  // standard error or output, never closed here
  uint32_t* sizeCounter = nullptr;
  int rotateCount = 50;
  std::string prefix;
  std::string filePath;
  std::mutex* mutex = nullptr;
  int lockFd = -1;
  Logger::SafetyScope scope = Logger::THREAD_SAFE;
  uint64_t* generation = nullptr;
  uint64_t localGeneration = 0;
  bool initialized = true;
  bool sharedData = false;  // counters live in memory shared with forked children
};

// The registry. Initialize and Destroy change it under the exclusive lock; the logging
// path only finds entries under the shared lock, so a logger is never freed while a
// thread writes through it.
// Writer-preferring, so that a steady stream of log lines cannot starve Initialize.
// Nothing takes it twice on one thread.
class RegistryLock {
 public:
  RegistryLock() { init(); }
  void lock() { ::pthread_rwlock_wrlock(&lock_); }
  void unlock() { ::pthread_rwlock_unlock(&lock_); }
  void lock_shared() { ::pthread_rwlock_rdlock(&lock_); }
  void unlock_shared() { ::pthread_rwlock_unlock(&lock_); }

  // In a forked child only, in place of unlock(): the lock remembers the forking thread by
  // the parent's thread id, so the child's unlock would take the reader's path.
  void resetInChild() {
#if TOLVKIT_THREAD_SANITIZER
    // The race detector would keep counting the hold across the new lock; it ends here for it.
    __tsan_mutex_pre_unlock(&lock_, 0);
    __tsan_mutex_post_unlock(&lock_, 0);
#endif
    init();
  }

 private:
  void init() {
    pthread_rwlockattr_t attr;
    ::pthread_rwlockattr_init(&attr);
    ::pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    ::pthread_rwlock_init(&lock_, &attr);
    ::pthread_rwlockattr_destroy(&attr);
  }

  pthread_rwlock_t lock_;
};

void beforeFork();
void afterForkInParent();
void afterForkInChild();

RegistryLock& registryLock() {
  static RegistryLock lock;
  // A child forked at any moment must find the registry and every logger free: the
  // handlers hold them all across fork().
  [[maybe_unused]] static const int forkHandlers = ::pthread_atfork(beforeFork, afterForkInParent, afterForkInChild);
  return lock;
}
std::map<std::string, std::unique_ptr<LoggerInfo>>& registry() {
  static std::map<std::string, std::unique_ptr<LoggerInfo>> loggers;
  return loggers;
}
std::mutex& settingLock() {
  static std::mutex lock;
  return lock;
}

// What a name that was never initialised writes through: standard error, default thresholds.
LoggerInfo& fallback() {
  static std::mutex mutex;
  static LoggerInfo info = [] {
    LoggerInfo i;
    i.mutex = &mutex;
    return i;
  }();
  return info;
}

// Lock order: the setting lock, the registry, then the loggers' mutexes in registry order
// and the fallback's last. Holding them all means no thread is inside Initialize, between
// a stream's close and reopen, or half-way through a line. The registry is held exclusively:
// every other thread's use of it is then ordered before the fork, and none holds it there.
void beforeFork() {
  settingLock().lock();
  registryLock().lock();
  for (auto& [name, info] : registry()) {
    if (info->mutex) info->mutex->lock();
  }
  fallback().mutex->lock();
}

void releaseLoggers() {
  fallback().mutex->unlock();
  for (auto it = registry().rbegin(); it != registry().rend(); ++it) {
    if (it->second->mutex) it->second->mutex->unlock();
  }
}

void afterForkInParent() {
  releaseLoggers();
  registryLock().unlock();
  settingLock().unlock();
}

void afterForkInChild() {
  releaseLoggers();
  registryLock().resetInChild();
  settingLock().unlock();
}

// Callers hold registryLock (shared or exclusive).
LoggerInfo* find(const std::string& name) {
  auto& loggers = registry();
  const auto it = loggers.find(name);
  return it == loggers.end() ? nullptr : it->second.get();
}

LoggerInfo& findOrFallback(const std::string& name) {
  LoggerInfo* info = find(name);
  return info ? *info : fallback();
}

int threshold(const LoggerInfo& info, const std::string& component) {
  const auto it = info.compLevels.find(component);
  return it == info.compLevels.end() ? Logger::DEFAULT_THRESHOLD : it->second;
}

// GCC 12's false -Wstringop-overflow on a literal joined to a temporary string.
TOLVKIT_GCC12_FALSE_POSITIVE_BEGIN("-Wstringop-overflow")
std::string stamp(int level) {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  const time_t seconds = now.tv_sec;
  struct tm local;
  ::localtime_r(&seconds, &local);
  char text[64];
  const size_t n = std::strftime(text, sizeof(text), "%Y/%m/%d %H:%M:%S %z ", &local);
  std::string out(text, n);
  if (level == Logger::LEVEL_DEBUG) out += ":" + std::to_string(now.tv_nsec / 1000000) + " ";
  return out;
}
TOLVKIT_GCC12_FALSE_POSITIVE_END

// Writes one whole line (time stamp + text) with a single flush; returns the characters written.
int writeStamped(LoggerInfo& info, int level, const std::string& text) {
  if (!info.stream) return 0;
  const std::string head = level > Logger::LEVEL_DEBUG ? std::string() : stamp(level);
  const std::string line = head + text;
  const size_t written = std::fwrite(line.data(), 1, line.size(), info.stream);
  std::fflush(info.stream);
  if (info.second) {
    std::fwrite(line.data(), 1, line.size(), info.second);
    std::fflush(info.second);
  }
  return static_cast<int>(written);
}

void lock(LoggerInfo& info) {
  if (info.mutex) info.mutex->lock();
  if (info.lockFd >= 0) {
    while (::flock(info.lockFd, LOCK_EX) != 0 && errno == EINTR) {}
  }
}

void unlock(LoggerInfo& info) {
  if (info.lockFd >= 0) ::flock(info.lockFd, LOCK_UN);
  if (info.mutex) info.mutex->unlock();
}

template <class T>
T* allocateCounter(bool shared) {
  if (!shared) return new T(0);
  void* p = ::mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  return new (p) T(0);
}

template <class T>
void freeCounter(T*& p, bool shared) {
  if (!p) return;
  if (shared) {
    ::munmap(p, sizeof(T));
  } else {
    delete p;
  }
  p = nullptr;
}

// Log folders may be writable by others, and a privileged logger must never write through a name
// someone else planted there. The files are the writer's alone: it is also their only reader (the
// debug bundle is packed by the same process), and lines may hold what peers sent.
constexpr mode_t kLogFileMode = 0600;

int openLockFile(const std::string& filePath) { return tolvkit::log::openLogLock(filePath); }

FILE* openForAppend(const std::string& path) {
  return tolvkit::openOwnStream(path, O_WRONLY | O_APPEND | O_CREAT, kLogFileMode);
}

uint32_t fileSize(const std::string& path, LoggerInfo& reportTo) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    writeStamped(reportTo, Logger::LEVEL_ERROR,
                 tolvkit::fmt::sprintf("stat(%s): %s (%d)\n", path.c_str(), std::strerror(err), err));
    return 0;
  }
  return static_cast<uint32_t>(st.st_size);
}

void destroyInfo(LoggerInfo& info) {
  info.initialized = false;
  if (info.type == Logger::TYPE_FILE && info.stream) std::fclose(info.stream);
  info.stream = nullptr;
  info.second = nullptr;
  freeCounter(info.sizeCounter, info.sharedData);
  freeCounter(info.generation, info.sharedData);
  delete info.mutex;
  info.mutex = nullptr;
  if (info.lockFd >= 0) ::close(info.lockFd);
  info.lockFd = -1;
}

// Caller holds the logger's locks.
int rotate(LoggerInfo& info) {
  if (info.stream) std::fclose(info.stream);
  info.stream = nullptr;
  if (tolvkit::log::rotateLogFiles(info.filePath, info.rotateCount) != 0) return -1;
  info.stream = openForAppend(info.filePath);
  if (!info.stream) return -1;
  if (info.generation) ++*info.generation;
  ++info.localGeneration;
  return 0;
}

// Another process sharing the file rotated it: reopen. A forked child shares the counters; any other
// writer holding the lock file (another program, a second logger of the same file) is seen only in
// the file itself: the name now leads to another file, and the size grew by its lines. Caller holds
// the logger's locks.
void reload(LoggerInfo& info) {
  if (info.type != Logger::TYPE_FILE || info.scope < Logger::PROCESS_SAFE || !info.generation) return;
  struct stat open = {};
  const bool same = info.stream && tolvkit::nameLeadsTo(info.filePath, ::fileno(info.stream)) &&
                    ::fstat(::fileno(info.stream), &open) == 0;
  if (same && info.localGeneration == *info.generation) {
    if (info.sizeCounter) *info.sizeCounter = static_cast<uint32_t>(open.st_size);
    return;
  }
  if (info.stream) std::fclose(info.stream);
  info.stream = openForAppend(info.filePath);
  if (!info.stream) return;
  if (info.sizeCounter) *info.sizeCounter = fileSize(info.filePath, findOrFallback(Logger::DEFAULT_NAME));
  info.localGeneration = *info.generation;
}

void logText(LoggerInfo& info, int level, const std::string& message) {
  lock(info);
  reload(info);
  // Only under the lock: a rotation on another thread leaves the stream null for a moment.
  if (info.type != Logger::TYPE_SYSLOG && !info.stream) {
    unlock(info);
    return;
  }
  int count = 0;
  switch (info.type) {
    case Logger::TYPE_STDOUT:
    case Logger::TYPE_STDERR:
    case Logger::TYPE_FILE: {
      // The prefix is data: it is never handed to printf as a format.
      std::string line = info.prefix + message;
      if (line.empty() || line.back() != '\n') line += '\n';
      count = writeStamped(info, level, line);
      break;
    }
    case Logger::TYPE_SYSLOG: ::syslog(LOG_ERR, "%s%s", info.prefix.c_str(), message.c_str()); break;
    default: std::fputs(message.c_str(), stderr); break;
  }
  if (info.type == Logger::TYPE_FILE && count >= 0 && info.sizeCounter) {
    *info.sizeCounter += static_cast<uint32_t>(count);
    if (*info.sizeCounter > kRotateAfterBytes) {
      rotate(info);
      *info.sizeCounter = 0;
    }
  }
  unlock(info);
}

}  // namespace

int Logger::Initialize(Type type, const std::string& filePath, const std::string& levelFilePath,
                       const std::string& prefix, int rotateCount, SafetyScope scope, const std::string& name) {
  std::lock_guard<std::mutex> setting(settingLock());
  std::unique_lock<RegistryLock> guard(registryLock());
  if (LoggerInfo* old = find(name)) {
    destroyInfo(*old);
    registry().erase(name);
  }
  auto owned = std::make_unique<LoggerInfo>();
  LoggerInfo& info = *owned;
  registry()[name] = std::move(owned);
  info.initialized = false;
  info.stream = nullptr;

  info.filePath = filePath;
  info.scope = type == TYPE_FILE ? scope : NO_LOCK;
  if (info.scope >= PROCESS_SAFE) info.lockFd = openLockFile(filePath);
  if (info.scope >= THREAD_SAFE) info.mutex = new std::mutex;
  info.sharedData = info.scope >= PROCESS_SAFE;
  info.sizeCounter = allocateCounter<uint32_t>(info.sharedData);
  info.generation = allocateCounter<uint64_t>(info.sharedData);
  if (!info.sizeCounter || !info.generation) return -1;

  info.compLevels[DEFAULT_COMPONENT] = DEFAULT_THRESHOLD;
  if (!levelFilePath.empty()) {
    Config levels;
    levels.read(levelFilePath);
    for (const auto& [component, value] : levels) {
      Config one;
      one[component] = value;
      info.compLevels[component] = one.get_int(component);
    }
  }
  info.type = type;
  info.prefix = prefix;

  if (type != TYPE_FILE) {
    info.stream = type == TYPE_STDERR ? stderr : type == TYPE_STDOUT ? stdout : nullptr;
    info.filePath.clear();
    *info.sizeCounter = UINT32_MAX;
    *info.generation = 0;
    info.localGeneration = 0;
    info.initialized = true;
    return 0;
  }
  if (filePath.empty()) return -1;
  info.stream = openForAppend(filePath);
  if (!info.stream) return -1;
  info.rotateCount = rotateCount;
  *info.generation = 0;
  info.localGeneration = 0;
  *info.sizeCounter = fileSize(filePath, fallback());
  info.initialized = true;
  return 0;
}

void Logger::Destroy(const std::string& name) {
  std::unique_lock<RegistryLock> guard(registryLock());
  if (LoggerInfo* info = find(name)) {
    destroyInfo(*info);
    registry().erase(name);
  }
}

void Logger::Destroy() {
  std::unique_lock<RegistryLock> guard(registryLock());
  for (auto& [name, info] : registry()) destroyInfo(*info);
  registry().clear();
}

int Logger::SetSecondOutput(const std::string& name, Type type) {
  if (type != TYPE_STDERR && type != TYPE_STDOUT) return -1;
  std::unique_lock<RegistryLock> guard(registryLock());
  LoggerInfo* info = find(name);
  if (!info || !info->initialized || info->type != TYPE_FILE) return -1;
  info->second = type == TYPE_STDERR ? stderr : stdout;
  return 0;
}

void Logger::LogMsg(const std::string& name, int level, const char* component, const char* format, va_list args) {
  std::shared_lock<RegistryLock> guard(registryLock());
  LoggerInfo& info = findOrFallback(name);
  if (!info.initialized) return;
  if (level > threshold(info, component ? component : "")) return;
  logText(info, level, tolvkit::fmt::vsprintf(format, args));
}

void Logger::LogMsg(int level, const char* component, const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogMsg(DEFAULT_NAME, level, component, format, args);
  va_end(args);
}

void Logger::LogMsg(const std::string& name, int level, const char* component, const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogMsg(name, level, component, format, args);
  va_end(args);
}

void Logger::LogMsg2(int level, const char* component, const char* format, va_list args, const std::string& name) {
  LogMsg(name, level, component, format, args);
}

void Logger::LogException(int level, const char* component, const char* tag, const char* file, int line, unsigned pid,
                          unsigned long threadId, const tolvkit::exception::Exception& e, const std::string& name) {
  const std::string trace = tolvkit::getLogTrace();
  LogMsg(name, level, component, "========== Exception Class [%s] ==========", e.getExceptionName().c_str());
  LogMsg(name, level, component, "%s %s:%d(%u,%lu){%s} Code: [%d] What: [%s]", tag, file, line, pid, threadId,
         trace.c_str(), e.getErrorCode(), e.what());
  for (const auto& frame : e.getBacktrace()) {
    LogMsg(name, level, component, "%s(%u,%lu){%s} %s", file, pid, threadId, trace.c_str(), frame.c_str());
  }
}

bool Logger::IsNeedToLog(int level, const char* component, const std::string& name) {
  std::shared_lock<RegistryLock> guard(registryLock());
  const LoggerInfo& info = findOrFallback(name);
  return info.initialized && level <= threshold(info, component ? component : "");
}

int Logger::GetCompLevel(const std::string& name, const std::string& component) {
  std::shared_lock<RegistryLock> guard(registryLock());
  return threshold(findOrFallback(name), component);
}

void Logger::SetCompLevel(const std::string& name, const std::string& component, int level) {
  std::unique_lock<RegistryLock> guard(registryLock());
  LoggerInfo* info = find(name);
  if (info && info->initialized) info->compLevels[component] = level;
}

int Logger::RotateIfFileBig(const std::string& name, int bytes) {
  std::shared_lock<RegistryLock> guard(registryLock());
  LoggerInfo* info = find(name);
  if (!info || !info->sizeCounter) return 0;
  lock(*info);
  int result = 0;
  *info->sizeCounter += static_cast<uint32_t>(bytes);
  if (*info->sizeCounter > kRotateAfterBytes) {
    result = rotate(*info);
    *info->sizeCounter = 0;
  }
  unlock(*info);
  return result;
}

int Logger::Rotate(const std::string& name) {
  std::shared_lock<RegistryLock> guard(registryLock());
  LoggerInfo* info = find(name);
  if (!info || info->type != TYPE_FILE) return -1;
  lock(*info);
  const int result = rotate(*info);
  unlock(*info);
  return result;
}

void Logger::ReloadLogFile(const std::string& name) {
  std::shared_lock<RegistryLock> guard(registryLock());
  if (LoggerInfo* info = find(name)) {
    lock(*info);
    reload(*info);
    unlock(*info);
  }
}

uint32_t Logger::GetFileSize(const std::string& path, const std::string& name) {
  std::shared_lock<RegistryLock> guard(registryLock());
  return fileSize(path, findOrFallback(name));
}

int Logger::PrintToFilePointerVByLevel(int level, const char* format, va_list args, const std::string& name) {
  std::shared_lock<RegistryLock> guard(registryLock());
  return writeStamped(findOrFallback(name), level, tolvkit::fmt::vsprintf(format, args));
}

int Logger::PrintToFilePointerV(const char* format, va_list args, const std::string& name) {
  return PrintToFilePointerVByLevel(LEVEL_INFO, format, args, name);
}

int Logger::PrintToFilePointer(const std::string& name, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = PrintToFilePointerV(format, args, name);
  va_end(args);
  return n;
}

int Logger::PrintToFilePointer(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = PrintToFilePointerV(format, args, DEFAULT_NAME);
  va_end(args);
  return n;
}

void Logger::InitializeLock(const std::string& name) {
  std::unique_lock<RegistryLock> guard(registryLock());
  LoggerInfo* info = find(name);
  if (!info) return;
  if (!info->mutex) info->mutex = new std::mutex;
  if (info->scope >= PROCESS_SAFE && info->lockFd < 0) info->lockFd = openLockFile(info->filePath);
}

void Logger::DestroyLock(const std::string& name) {
  std::unique_lock<RegistryLock> guard(registryLock());
  LoggerInfo* info = find(name);
  if (!info) return;
  delete info->mutex;
  info->mutex = nullptr;
  if (info->lockFd >= 0) ::close(info->lockFd);
  info->lockFd = -1;
}

void Logger::InitializeFileLock(const std::string& name) {
  std::unique_lock<RegistryLock> guard(registryLock());
  LoggerInfo* info = find(name);
  if (info && info->lockFd < 0) info->lockFd = openLockFile(info->filePath);
}

void Logger::DestroyFileLock(const std::string& name) {
  std::unique_lock<RegistryLock> guard(registryLock());
  LoggerInfo* info = find(name);
  if (info && info->lockFd >= 0) {
    ::close(info->lockFd);
    info->lockFd = -1;
  }
}

void Logger::Lock(const std::string& name) {
  std::shared_lock<RegistryLock> guard(registryLock());
  if (LoggerInfo* info = find(name)) lock(*info);
}

void Logger::Unlock(const std::string& name) {
  std::shared_lock<RegistryLock> guard(registryLock());
  if (LoggerInfo* info = find(name)) unlock(*info);
}

void Logger::InitializeSharedData(const std::string& name) {
  std::unique_lock<RegistryLock> guard(registryLock());
  LoggerInfo* info = find(name);
  if (!info || info->sizeCounter) return;
  info->sharedData = info->scope >= PROCESS_SAFE;
  info->sizeCounter = allocateCounter<uint32_t>(info->sharedData);
  info->generation = allocateCounter<uint64_t>(info->sharedData);
}

void Logger::DestroySharedData(const std::string& name) {
  std::unique_lock<RegistryLock> guard(registryLock());
  if (LoggerInfo* info = find(name)) {
    freeCounter(info->sizeCounter, info->sharedData);
    freeCounter(info->generation, info->sharedData);
  }
}

int Logger::AfterFork(const std::string& name) {
  std::unique_lock<RegistryLock> guard(registryLock());
  LoggerInfo* info = find(name);
  if (info && info->lockFd >= 0) {
    // flock belongs to the open file description: the child needs one of its own.
    ::close(info->lockFd);
    info->lockFd = openLockFile(info->filePath);
  }
  return 0;
}

namespace tolvkit {

std::string getLogTrace() { return getProcessEnv(logTraceEnv).value_or(std::string()); }

void setLogTrace(const std::string& first, const std::string& second) {
  setProcessEnv(logTraceEnv, first + "," + second);
}

}  // namespace tolvkit
