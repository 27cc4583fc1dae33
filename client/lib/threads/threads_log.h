// Log lines of the worker threads that have a component of their own.
#pragma once

#include <tolvkit/log/log.h>

#define THREADS_LOG(component, level, tag, fmt, ...) \
  TOLV_LOG_TO(::Logger::DEFAULT_NAME, level, tag, component, fmt __VA_OPT__(, ) __VA_ARGS__)
