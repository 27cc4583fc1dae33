// Log lines of the snapshot steps, under the component "snapshot".
#pragma once

#include <tolvkit/log/log.h>

#define SNAPSHOT_LOG(level, tag, fmt, ...) \
  TOLV_LOG_TO(::Logger::DEFAULT_NAME, level, tag, "snapshot", fmt __VA_OPT__(, ) __VA_ARGS__)
#define SNAPSHOT_LOG_ERROR(fmt, ...) SNAPSHOT_LOG(::Logger::LEVEL_ERROR, "[ERROR]", fmt __VA_OPT__(, ) __VA_ARGS__)
#define SNAPSHOT_LOG_WARN(fmt, ...) SNAPSHOT_LOG(::Logger::LEVEL_WARNING, "[WARNIN]", fmt __VA_OPT__(, ) __VA_ARGS__)
#define SNAPSHOT_LOG_INFO(fmt, ...) SNAPSHOT_LOG(::Logger::LEVEL_INFO, "[INFO]", fmt __VA_OPT__(, ) __VA_ARGS__)
