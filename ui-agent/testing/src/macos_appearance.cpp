#include <korvi-ui/testing/macos_appearance.h>

#include <vector>

#include <json/value.h>

#include <tolvkit/process/sub_process.h>

namespace korvi::ui::testing {

void setMacosVersion(tolvkit::testing::MacosStandin& mac, const std::string& version) {
  Json::Value world = mac.world();
  // Changed in a copy of the whole world and stored back, so the other settings stay.
  world["system"]["os_version"] = version;
  mac.setWorld(world);
}

void setInterfaceStyle(const std::optional<std::string>& style) {
  std::vector<std::string> args = {tolvkit::testing::MacosStandin::binDir() + "/defaults"};
  if (style) {
    args.insert(args.end(), {"write", "-g", "AppleInterfaceStyle", *style});
  } else {
    // The light look has no value of its own: macOS marks it by the key's absence.
    args.insert(args.end(), {"delete", "-g", "AppleInterfaceStyle"});
  }
  tolvkit::process::SubProcess defaults(std::move(args));
  defaults.keepEnv(true);
  defaults.setStdError(tolvkit::Path("/dev/null"), 0644);
  defaults.call();
}

}  // namespace korvi::ui::testing
