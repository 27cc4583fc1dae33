// Log lines of the stage queues and job chains: component "engine_parallel".
#pragma once

#include <tolvkit/log/log.h>

#define PARALLEL_LOG(level, tag, fmt, ...) \
  TOLV_LOG_TO(::Logger::DEFAULT_NAME, level, tag, "engine_parallel", fmt __VA_OPT__(, ) __VA_ARGS__)
#define PARALLEL_LOG_ERROR(fmt, ...) PARALLEL_LOG(::Logger::LEVEL_ERROR, "[ERROR]", fmt __VA_OPT__(, ) __VA_ARGS__)
#define PARALLEL_LOG_DEBUG(fmt, ...) PARALLEL_LOG(::Logger::LEVEL_DEBUG, "[DEBUG]", fmt __VA_OPT__(, ) __VA_ARGS__)
