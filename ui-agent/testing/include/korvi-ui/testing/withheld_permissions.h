// A stand-in Mac on which the daemon has none of the user's permissions yet, and the ways the user grants
// them, for tests that walk the permission chain against the real daemon: the privacy database holds no Full
// Disk Access row; the hidden backup user exists but has no password file (no secure token), and the
// service-control program (the test-support stand-in) makes one when given the hidden user's password; the
// kernel extension's bundle holds the built device host. Call these from a DesktopWorld's `beforeDaemon`;
// the daemon must keep KORVI_SERVICECTRL_DIR = `controlFolder` in its environment. Failures raise.
#pragma once

#include <memory>
#include <string>

namespace korvi::kext::testing {
class StandinExtension;
}

namespace korvi::ui::testing {

class DesktopWorld;

// The hidden user's password, which the password sheet must be given.
inline constexpr const char* kHiddenUserPassword = "right pass";

// Withholds Full Disk Access and the secure token, also on a world an earlier run kept and granted them; the
// service-control program's settings go to `controlFolder` (made here).
void withholdPermissions(DesktopWorld& world, const std::string& controlFolder);
// The privacy database's row that grants the app Full Disk Access.
void grantFullDiskAccess(DesktopWorld& world);
// The built device host in the extension's bundle, where the daemon's kextload finds it; `folder` holds the
// tools' output. Null, with `whyNot` set to the skip text (hostCannotRunReason), where the host cannot run here.
// Keep it no longer than the world.
std::shared_ptr<korvi::kext::testing::StandinExtension> installExtension(DesktopWorld& world, const std::string& folder,
                                                                         std::string& whyNot);

}  // namespace korvi::ui::testing
