// Log lines of the utilities, under their own component.
#pragma once

#include <tolvkit/log/log.h>

// The formatted text goes out under the fixed "utility_debug" component. `__VA_OPT__` adds its
// comma only when arguments follow, so a call with nothing but a format string still expands to
// valid code.
#define UTILITY_LOG(level, tag, fmt, ...) \
  TOLV_LOG_TO(::Logger::DEFAULT_NAME, level, tag, "utility_debug", fmt __VA_OPT__(, ) __VA_ARGS__)
#define UTILITY_LOG_ERROR(fmt, ...) UTILITY_LOG(::Logger::LEVEL_ERROR, "[ERROR]", fmt __VA_OPT__(, ) __VA_ARGS__)
#define UTILITY_LOG_WARN(fmt, ...) UTILITY_LOG(::Logger::LEVEL_WARNING, "[WARNIN]", fmt __VA_OPT__(, ) __VA_ARGS__)
#define UTILITY_LOG_DEBUG(fmt, ...) UTILITY_LOG(::Logger::LEVEL_DEBUG, "[DEBUG]", fmt __VA_OPT__(, ) __VA_ARGS__)
