// Log lines of the backup run, each under the component its caller names ("running_task_backup",
// "error_handler", "bitmap_context", "running_task_file_restore", "default_component").
#pragma once

#include <tolvkit/log/log.h>

#define BACKUP_LOG(component, level, tag, fmt, ...) \
  TOLV_LOG_TO(::Logger::DEFAULT_NAME, level, tag, component, fmt __VA_OPT__(, ) __VA_ARGS__)
#define BACKUP_LOG_ERROR(component, fmt, ...) \
  BACKUP_LOG(component, ::Logger::LEVEL_ERROR, "[ERROR]", fmt __VA_OPT__(, ) __VA_ARGS__)
#define BACKUP_LOG_WARN(component, fmt, ...) \
  BACKUP_LOG(component, ::Logger::LEVEL_WARNING, "[WARNIN]", fmt __VA_OPT__(, ) __VA_ARGS__)
#define BACKUP_LOG_INFO(component, fmt, ...) \
  BACKUP_LOG(component, ::Logger::LEVEL_INFO, "[INFO]", fmt __VA_OPT__(, ) __VA_ARGS__)
#define BACKUP_LOG_DEBUG(component, fmt, ...) \
  BACKUP_LOG(component, ::Logger::LEVEL_DEBUG, "[DEBUG]", fmt __VA_OPT__(, ) __VA_ARGS__)

namespace backup_log {
inline constexpr const char* kRunComponent = "running_task_backup";
inline constexpr const char* kErrorComponent = "error_handler";
inline constexpr const char* kDefaultComponent = "default_component";
inline constexpr const char* kBitmapComponent = "bitmap_context";
inline constexpr const char* kRestoreComponent = "running_task_file_restore";
}  // namespace backup_log
