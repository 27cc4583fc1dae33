// The stand-in Mac's facts that the app's appearance detection reads: the macOS version and the user's
// global "AppleInterfaceStyle", changed the way a user or an update would.
#pragma once

#include <optional>
#include <string>

#include <tolvkit/testing/macos_standin.h>

namespace korvi::ui::testing {

// The version `sw_vers -productVersion` prints in `mac`'s world.
void setMacosVersion(tolvkit::testing::MacosStandin& mac, const std::string& version);
// Through the world's `defaults`, in the global domain of $HOME: writes the style, or deletes it for nullopt.
void setInterfaceStyle(const std::optional<std::string>& style);

}  // namespace korvi::ui::testing
