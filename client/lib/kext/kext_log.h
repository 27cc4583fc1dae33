// Log lines of the extension's connection and controller, under the component "running_task_backup".
#pragma once

#include <tolvkit/log/log.h>

#define KEXT_LOG(level, tag, fmt, ...) \
  TOLV_LOG_TO(::Logger::DEFAULT_NAME, level, tag, "running_task_backup", fmt __VA_OPT__(, ) __VA_ARGS__)
#define KEXT_LOG_ERROR(fmt, ...) KEXT_LOG(::Logger::LEVEL_ERROR, "[ERROR]", fmt __VA_OPT__(, ) __VA_ARGS__)
#define KEXT_LOG_WARN(fmt, ...) KEXT_LOG(::Logger::LEVEL_WARNING, "[WARNIN]", fmt __VA_OPT__(, ) __VA_ARGS__)
#define KEXT_LOG_INFO(fmt, ...) KEXT_LOG(::Logger::LEVEL_INFO, "[INFO]", fmt __VA_OPT__(, ) __VA_ARGS__)
