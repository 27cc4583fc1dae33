// Log lines of the repository state files, creation and commit: component "engine_repo".
#pragma once

#include <tolvkit/log/log.h>

// The level macros below expand to this one. __VA_OPT__ adds the comma only when arguments follow,
// so a call with a bare message compiles too.
#define REPO_LOG(level, tag, fmt, ...) \
  TOLV_LOG_TO(::Logger::DEFAULT_NAME, level, tag, "engine_repo", fmt __VA_OPT__(, ) __VA_ARGS__)
#define REPO_LOG_ERROR(fmt, ...) REPO_LOG(::Logger::LEVEL_ERROR, "[ERROR]", fmt __VA_OPT__(, ) __VA_ARGS__)
#define REPO_LOG_WARN(fmt, ...) REPO_LOG(::Logger::LEVEL_WARNING, "[WARNIN]", fmt __VA_OPT__(, ) __VA_ARGS__)
#define REPO_LOG_INFO(fmt, ...) REPO_LOG(::Logger::LEVEL_INFO, "[INFO]", fmt __VA_OPT__(, ) __VA_ARGS__)
#define REPO_LOG_DEBUG(fmt, ...) REPO_LOG(::Logger::LEVEL_DEBUG, "[DEBUG]", fmt __VA_OPT__(, ) __VA_ARGS__)
// Takes an exception in place of a format. It has to be a macro: __FILE__ and __LINE__ then name
// the place of use.
#define REPO_LOG_EXCEPTION(level, tag, e)                                                                  \
  ::Logger::LogException((level), "engine_repo", tag, ::tolvkit::log_detail::baseName(__FILE__), __LINE__, \
                         static_cast<unsigned>(::getpid()), static_cast<unsigned long>(::pthread_self()), (e))
