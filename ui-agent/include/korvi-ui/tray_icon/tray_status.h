// The colour state of the menu-bar icon, as the status panes produce it and the tray icon draws it.
#pragma once

#include <cstdint>

namespace korvi::ui {

using TrayStatus = int32_t;

inline constexpr TrayStatus kTrayReady = 0;      // no last result to show, or nothing was backed up
inline constexpr TrayStatus kTraySucceeded = 1;  // the last backup was successful
inline constexpr TrayStatus kTrayRunning = 2;    // a task reports transfer progress
inline constexpr TrayStatus kTrayFailed = 3;     // failed, an error, or no connection
inline constexpr TrayStatus kTrayPartial = 4;    // canceled or only partially successful

// The icon's image base name for a status; "logo_tray_icn_connect" for values no pane produces.
const char* trayIconBaseName(TrayStatus status);

}  // namespace korvi::ui
