// Starting an application by its bundle with arguments, as `open -a BUNDLE --args ARGS...` does on
// macOS. The desktop programs (the notification relay, the app) start the notifier only through this.
//
// launchApplication() hands the arguments over and returns without waiting for the application:
// 0 once it was started, -1 (logged) when it could not be (no program at the bundle's place, the
// start refused). Each element of `args` reaches the application as exactly one argument, byte for
// byte, whatever characters it holds; no shell is involved. The caller's environment is kept.
// Stateless; may be called from any thread.
//
// Off macOS the bundle (a macOS absolute path) is placed by Platform::systemPath; its program is
// "<bundle>/Contents/MacOS/<name>", the name being the bundle's own name without ".app", lower-cased,
// blanks as "-" ("Korvi Backup Notifier.app" runs "korvi-backup-notifier"). It is started detached
// (its own session, standard streams on /dev/null), so it outlives the caller and is never left for
// the caller to reap.
#pragma once

#include <string>
#include <vector>

namespace Platform {

// The program that launchApplication(bundle, ...) runs on this system.
std::string applicationProgram(const std::string& bundle);

int launchApplication(const std::string& bundle, const std::vector<std::string>& args);

}  // namespace Platform
