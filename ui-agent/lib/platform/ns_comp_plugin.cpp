#include <korvi-ui/platform/ns_comp_plugin.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <utility>

#include <korvi-ui/platform/appearance.h>

namespace korvi::ui {

namespace {

struct Detector {
  DarkModeObserver* observer = nullptr;
  // Read once: the system does not change its version under a running app.
  std::string version;
  std::unique_ptr<AppearanceWatch> watch;
};

// The process-wide detector; GUI thread only.
std::unique_ptr<Detector>& detector() {
  static std::unique_ptr<Detector> instance;
  return instance;
}

std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Major and minor of "14.2.1"; (0, 0) when there is no number.
std::pair<int, int> versionOf(const std::string& text) {
  int major = 0;
  int minor = 0;
  size_t at = 0;
  while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])))
    major = major * 10 + (text[at++] - '0');
  if (at < text.size() && text[at] == '.') {
    ++at;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])))
      minor = minor * 10 + (text[at++] - '0');
  }
  return {std::min(major, 1000), std::min(minor, 1000)};
}

}  // namespace

bool NSCompPlugin::isMacOS14() { return versionOf(currentAppearance().systemVersion()).first >= 14; }

bool NSCompPlugin::isDarkMode() {
  if (!detector()) return false;
  const Appearance& appearance = currentAppearance();
  // 10.16 is how macOS 11 names itself to programs built for older systems.
  if (versionOf(detector()->version) >= std::make_pair(10, 16)) {
    return lowered(appearance.menuBarAppearanceName()).find("dark") != std::string::npos;
  }
  const std::optional<std::string> style = appearance.interfaceStyle();
  return style && lowered(*style) == "dark";
}

void NSCompPlugin::startDarkModeDetection(DarkModeObserver* observer) {
  stopDarkModeDetection();
  auto made = std::make_unique<Detector>();
  made->observer = observer;
  made->version = currentAppearance().systemVersion();
  Detector* raw = made.get();
  made->watch = currentAppearance().watch([raw] {
    if (raw->observer != nullptr) raw->observer->darkModeChangeCallback();
  });
  detector() = std::move(made);
}

void NSCompPlugin::stopDarkModeDetection() {
  if (!detector()) return;
  detector()->observer = nullptr;
  detector()->watch.reset();
  detector().reset();
}

}  // namespace korvi::ui
