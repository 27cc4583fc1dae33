// Log lines of the volume copier and its system-log collector, under their component.
#pragma once

#include <tolvkit/log/log.h>

#define ASR_LOG(level, tag, fmt, ...) \
  TOLV_LOG_TO(::Logger::DEFAULT_NAME, level, tag, "asr_cmd_debug", fmt __VA_OPT__(, ) __VA_ARGS__)
#define ASR_LOG_ERROR(fmt, ...) ASR_LOG(::Logger::LEVEL_ERROR, "[ERROR]", fmt __VA_OPT__(, ) __VA_ARGS__)
#define ASR_LOG_INFO(fmt, ...) ASR_LOG(::Logger::LEVEL_INFO, "[INFO]", fmt __VA_OPT__(, ) __VA_ARGS__)
#define ASR_LOG_DEBUG(fmt, ...) ASR_LOG(::Logger::LEVEL_DEBUG, "[DEBUG]", fmt __VA_OPT__(, ) __VA_ARGS__)
