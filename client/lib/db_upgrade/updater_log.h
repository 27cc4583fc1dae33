// Log lines of the start-up schema upgrade, under their own component.
#pragma once

#include <tolvkit/log/log.h>

#define UPDATER_LOG(level, tag, fmt, ...) \
  TOLV_LOG_TO(::Logger::DEFAULT_NAME, level, tag, "updater", fmt __VA_OPT__(, ) __VA_ARGS__)
#define UPDATER_LOG_ERROR(fmt, ...) UPDATER_LOG(::Logger::LEVEL_ERROR, "[ERROR]", fmt __VA_OPT__(, ) __VA_ARGS__)
#define UPDATER_LOG_INFO(fmt, ...) UPDATER_LOG(::Logger::LEVEL_INFO, "[INFO]", fmt __VA_OPT__(, ) __VA_ARGS__)
#define UPDATER_LOG_DEBUG(fmt, ...) UPDATER_LOG(::Logger::LEVEL_DEBUG, "[DEBUG]", fmt __VA_OPT__(, ) __VA_ARGS__)
