// Asking macOS for its shut-down dialog: the login window is sent the "restart/shut down" Apple event
// through osascript (at its system path, Platform::systemPath), started detached with no shell, so that
// the request outlives the app. Whether it started is not reported: the user sees the dialog or not. Any
// thread; never throws.
#pragma once

namespace korvi::ui {

void requestShutDownDialog();

}  // namespace korvi::ui
