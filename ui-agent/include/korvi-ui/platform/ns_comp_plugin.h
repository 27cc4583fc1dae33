// The tray icon's questions about the system's look: whether the menu bar is dark and whether the
// system is macOS 14 or later, and a call back when the user switches the appearance. Answered
// from currentAppearance() (appearance.h).
//
// GUI thread only: detection is started and stopped there, and the observer is called there.
#pragma once

namespace korvi::ui {

// What the tray implements to hear of appearance changes.
class DarkModeObserver {
 public:
  virtual ~DarkModeObserver() = default;
  // The system appearance changed; ask NSCompPlugin::isDarkMode() again.
  virtual void darkModeChangeCallback() = 0;
};

class NSCompPlugin {
 public:
  // The running system is macOS 14.0 or later; false when its version cannot be read.
  static bool isMacOS14();
  // False unless detection runs. On macOS 11 (10.16) and later: the menu bar's appearance name
  // holds "dark" in any case; before: "AppleInterfaceStyle" is a string equal to "dark" ignoring case.
  static bool isDarkMode();
  // Makes a new process-wide detector that calls `observer` (not owned; kept alive until
  // stopDarkModeDetection) once per appearance change. A detector made earlier is stopped first,
  // so that it calls nobody afterwards.
  static void startDarkModeDetection(DarkModeObserver* observer);
  // Stops and forgets the detector; no change reaches its observer afterwards. Nothing without one.
  static void stopDarkModeDetection();
};

}  // namespace korvi::ui
