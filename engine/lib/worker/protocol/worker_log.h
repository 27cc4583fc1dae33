// Log lines of the worker's message framing: component "engine_worker".
#pragma once

#include <tolvkit/log/log.h>

// Each level macro pairs a level with its bracketed tag and passes both to the shared macro;
// __VA_OPT__ adds the comma only when arguments follow, so a bare message still compiles.
#define WORKER_WIRE_LOG(level, tag, fmt, ...) \
  TOLV_LOG_TO(::Logger::DEFAULT_NAME, level, tag, "engine_worker", fmt __VA_OPT__(, ) __VA_ARGS__)
#define WORKER_WIRE_LOG_ERROR(fmt, ...) \
  WORKER_WIRE_LOG(::Logger::LEVEL_ERROR, "[ERROR]", fmt __VA_OPT__(, ) __VA_ARGS__)
#define WORKER_WIRE_LOG_INFO(fmt, ...) WORKER_WIRE_LOG(::Logger::LEVEL_INFO, "[INFO]", fmt __VA_OPT__(, ) __VA_ARGS__)
#define WORKER_WIRE_LOG_DEBUG(fmt, ...) \
  WORKER_WIRE_LOG(::Logger::LEVEL_DEBUG, "[DEBUG]", fmt __VA_OPT__(, ) __VA_ARGS__)
