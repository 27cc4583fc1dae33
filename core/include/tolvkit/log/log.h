// Call-site logging macros. Each line carries the level tag and
// "[<file base name>:<line>](<pid>,<thread id>){<trace>} " before the message.
#pragma once

#include <pthread.h>
#include <unistd.h>

#include <tolvkit/log/logger.h>

namespace tolvkit::log_detail {
// The part of a source path after its last "/", computed at compile time.
constexpr const char* baseName(const char* path) {
  const char* base = path;
  for (const char* p = path; *p; ++p) {
    if (*p == '/') base = p + 1;
  }
  return base;
}
}  // namespace tolvkit::log_detail

// Logs to logger `name` under `component`; the message is formatted only when it passes
// the component's threshold.
#define TOLV_LOG_TO(name, level, tag, component, fmt, ...)                                                     \
  do {                                                                                                         \
    if (::Logger::IsNeedToLog((level), (component), (name))) {                                                 \
      ::Logger::LogMsg((name), (level), (component), tag "[%s:%d](%u,%lu){%s} " fmt,                           \
                       ::tolvkit::log_detail::baseName(__FILE__), __LINE__, static_cast<unsigned>(::getpid()), \
                       static_cast<unsigned long>(::pthread_self()),                                           \
                       ::tolvkit::getLogTrace().c_str() __VA_OPT__(, ) __VA_ARGS__);                           \
    }                                                                                                          \
  } while (0)

#define TOLV_LOG(level, tag, fmt, ...) \
  TOLV_LOG_TO(::Logger::DEFAULT_NAME, level, tag, ::Logger::DEFAULT_COMPONENT, fmt __VA_OPT__(, ) __VA_ARGS__)

#define TOLV_LOG_ERROR(fmt, ...) TOLV_LOG(::Logger::LEVEL_ERROR, "[ERROR]", fmt __VA_OPT__(, ) __VA_ARGS__)
#define TOLV_LOG_WARN(fmt, ...) TOLV_LOG(::Logger::LEVEL_WARNING, "[WARNIN]", fmt __VA_OPT__(, ) __VA_ARGS__)
#define TOLV_LOG_INFO(fmt, ...) TOLV_LOG(::Logger::LEVEL_INFO, "[INFO]", fmt __VA_OPT__(, ) __VA_ARGS__)
#define TOLV_LOG_DEBUG(fmt, ...) TOLV_LOG(::Logger::LEVEL_DEBUG, "[DEBUG]", fmt __VA_OPT__(, ) __VA_ARGS__)

// Logs an exception report (class, code, message, back-trace) at `level`.
#define TOLV_LOG_EXCEPTION(level, tag, e)                                                                           \
  ::Logger::LogException((level), ::Logger::DEFAULT_COMPONENT, tag, ::tolvkit::log_detail::baseName(__FILE__),      \
                         __LINE__, static_cast<unsigned>(::getpid()), static_cast<unsigned long>(::pthread_self()), \
                         (e))
