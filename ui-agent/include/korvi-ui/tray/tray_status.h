// The colour state of the menu-bar icon, as the tray's panes report it, and the schedule kinds the daemon's
// status carries in "schedule_type". Plain values.
#pragma once

#include <cstdint>

#include <QtCore/QMetaType>

namespace korvi::ui {

enum TrayStatus : int32_t {
  TrayReady = 0,
  TraySucceeded = 1,
  TrayRunning = 2,
  TrayFailed = 3,   // also an error or no connection
  TrayPartial = 4,  // canceled or partially successful
};

enum ScheduleSettingType : int32_t {
  ScheduleNone = 1,
  ScheduleTime = 2,  // the daemon then sends "next_backup_time"
  ScheduleEvent = 3,
  ScheduleAutoDaily = 4,
};

}  // namespace korvi::ui

Q_DECLARE_METATYPE(korvi::ui::TrayStatus)
