// Log lines of the event lists, under their own component.
#pragma once

#include <tolvkit/log/log.h>

#define EVENT_LIST_LOG(level, tag, fmt, ...) \
  TOLV_LOG_TO(::Logger::DEFAULT_NAME, level, tag, "event_list", fmt __VA_OPT__(, ) __VA_ARGS__)
#define EVENT_LIST_LOG_ERROR(fmt, ...) EVENT_LIST_LOG(::Logger::LEVEL_ERROR, "[ERROR]", fmt __VA_OPT__(, ) __VA_ARGS__)
#define EVENT_LIST_LOG_WARN(fmt, ...) \
  EVENT_LIST_LOG(::Logger::LEVEL_WARNING, "[WARNIN]", fmt __VA_OPT__(, ) __VA_ARGS__)
#define EVENT_LIST_LOG_INFO(fmt, ...) EVENT_LIST_LOG(::Logger::LEVEL_INFO, "[INFO]", fmt __VA_OPT__(, ) __VA_ARGS__)
#define EVENT_LIST_LOG_DEBUG(fmt, ...) EVENT_LIST_LOG(::Logger::LEVEL_DEBUG, "[DEBUG]", fmt __VA_OPT__(, ) __VA_ARGS__)
