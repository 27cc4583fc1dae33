// The installed-or-system selection of the app's appearance interface.
#include <korvi-ui/platform/appearance.h>

#include <tolvkit/platform/installed.h>

namespace korvi::ui {

AppearanceWatch::~AppearanceWatch() = default;
Appearance::~Appearance() = default;

namespace {

tolvkit::platform::detail::Installed<const Appearance> g_appearance;

}  // namespace

const Appearance& currentAppearance() { return g_appearance.current(systemAppearance()); }

const Appearance* setAppearanceForTesting(const Appearance* appearance) {
  return g_appearance.install(appearance, systemAppearance());
}

}  // namespace korvi::ui
