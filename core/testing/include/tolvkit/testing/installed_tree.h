// Programs and resources as the installation lays them out, for tests that need them there: a program run as
// another user, who cannot enter the folder the build tree sits in, or an app reading the resources a person's
// installation ships. One way to put them there: this build's own install rules (cmake/KorviInstall.cmake).
#pragma once

#include <string>
#include <vector>

namespace tolvkit::testing {

// Installs `components` of this build ("app", "app-resources", "daemon", "relay", "notifier", "kext", "markers")
// below `root`, a platform root, with `cmake --install`; the installed programs load the installed libraries,
// whatever folder the build tree lies in. The components' programs must be built: the test program depends on
// them. The folders it creates are open to every user (0755); `root` itself keeps its mode. Throws
// std::runtime_error with cmake's output when an install fails.
void installComponents(const std::string& root, const std::vector<std::string>& components);

}  // namespace tolvkit::testing
