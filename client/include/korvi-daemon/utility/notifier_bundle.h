// Where the notifier is installed, as macOS names it: the relay and the desktop app start it there and the
// notifier finds its own resources there. Platform::systemPath and Platform::applicationProgram place it on this
// system.
#pragma once

namespace korvi {

inline constexpr const char* kNotifierBundle = "/Applications/Korvi Backup.app/Contents/Korvi Backup Notifier.app";

}  // namespace korvi
