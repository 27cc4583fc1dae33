// The person at the stand-in Mac: an unprivileged user logged in at the world's console, so that the daemon takes
// them for the Mac's user (its notification relay runs as them, its administrative requests admit them), with a
// home of their own. Programs of their session (the app, a launch that hands it an address) start through
// prepare() as that user, in that home, with the app's notification socket there. The world's own folders let them
// pass (DesktopWorld::logIn); the folders above the home and a kept world are the caller's to open.
//
// The home is made (mode 0700, the user's) when missing; one that exists must be a directory of the user's own and
// is left as it is (a person's real home). Root writes nothing in it. Ending the object logs the user out (the
// console is root's again: nobody logged in). Needs root. Main thread only. Failures raise std::runtime_error.
#pragma once

#include <memory>
#include <string>

#include <korvi-ui/testing/run_as_user.h>

namespace tolvkit::process {
class SubProcess;
}
namespace tolvkit::testing {
class TempDir;
}

namespace korvi::ui::testing {

class DesktopWorld;

class ConsoleSession {
 public:
  ConsoleSession(DesktopWorld& world, RunAsUser user, std::string home);
  ~ConsoleSession();
  ConsoleSession(const ConsoleSession&) = delete;
  ConsoleSession& operator=(const ConsoleSession&) = delete;

  const RunAsUser& user() const { return user_; }
  // The account's name, or the uid in decimal where no account has it.
  const std::string& userName() const { return name_; }
  const std::string& home() const { return home_; }
  // Where the app of this session listens for notification requests.
  std::string notificationSocket() const { return home_ + "/ui.sock"; }
  // Has `program` (not yet started) run as the user (their ids, no other group) with HOME, USER and LOGNAME theirs
  // and the session's notification socket, and the harness's font rules where it has its own.
  void prepare(tolvkit::process::SubProcess& program) const;

 private:
  DesktopWorld& world_;
  const RunAsUser user_;
  std::string name_;
  const std::string home_;
  std::unique_ptr<tolvkit::testing::TempDir> fonts_;  // a copy of the font rules the user may read, or null
};

// The user whose session the desktop program gives the app: the one who ran sudo (SUDO_UID, SUDO_GID) when that is
// not root, else nobody.
RunAsUser desktopUser();

}  // namespace korvi::ui::testing
