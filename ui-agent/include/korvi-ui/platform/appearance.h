// What the system tells the desktop app about its look: the running macOS version, the menu bar's
// appearance and the user's global "AppleInterfaceStyle" default, and a watch that reports when
// the user switches the system appearance. NSCompPlugin (ns_comp_plugin.h) answers the tray's
// questions from these; nothing else in the app asks the system about its appearance.
//
// On macOS these are the status bar's effective appearance, the global defaults domain and the
// distributed "AppleInterfaceThemeChangedNotification". On Linux the menu bar shows the global
// style itself: "AppleInterfaceStyle" is read from the user's global defaults file,
// Platform::systemPath("$HOME/Library/Preferences/.GlobalPreferences.plist") (the stand-in world's
// `defaults` writes it), the menu bar's appearance name is that style's text ("Aqua" without
// one), and the version is what `sw_vers -productVersion` prints (the world's `system` facts).
//
// The queries keep no state and may be called from any thread. A watch belongs to the thread that
// made it, which must run a Qt event loop: its callback runs there.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace korvi::ui {

// Reports appearance changes until destroyed; destroy it on the thread that made it.
class AppearanceWatch {
 public:
  virtual ~AppearanceWatch();
};

class Appearance {
 public:
  virtual ~Appearance();

  // The running macOS version ("14.2.1"); "" when it cannot be read.
  virtual std::string systemVersion() const = 0;
  // The name of the menu bar's effective appearance ("NSAppearanceNameDarkAqua" on macOS).
  virtual std::string menuBarAppearanceName() const = 0;
  // The global default "AppleInterfaceStyle"; absent when it is not set or not a string.
  virtual std::optional<std::string> interfaceStyle() const = 0;
  // Calls `changed` once for every change of the system appearance from now on, on the calling
  // thread's event loop, until the watch is destroyed.
  virtual std::unique_ptr<AppearanceWatch> watch(std::function<void()> changed) const = 0;
};

// The system's implementation. Always available.
const Appearance& systemAppearance();

// The implementation in use: the system's unless a test installed another.
const Appearance& currentAppearance();

// Installs `appearance` for the whole process (nullptr restores the system's) and returns the
// previously installed test object (nullptr when it was the system's). The caller keeps it alive
// while installed. Meant for tests only.
const Appearance* setAppearanceForTesting(const Appearance* appearance);

}  // namespace korvi::ui
