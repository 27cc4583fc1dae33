#include <korvi-daemon/platform/power_source.h>

#include <filesystem>
#include <fstream>

#include "standin_world.h"

namespace Platform {

namespace {

std::string firstLine(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

class LinuxPowerSources : public PowerSources {
 public:
  bool providingPowerSourceType(std::string& type) const override {
    // 0: the world names no source, so sysfs is asked; 1: it names one as a string; -1: it holds
    // something else, such as null, and the call fails without asking sysfs.
    int named = 0;
    detail::withStandinWorld([&](Json::Value& world, bool&) {
      const Json::Value& power = world["power"];
      if (!power.isObject() || !power.isMember("source")) return 0;
      named = power["source"].isString() ? 1 : -1;
      if (named == 1) type = power["source"].asString();
      return 0;
    });
    if (named != 0) return named == 1;
    bool battery = false;
    std::error_code error;
    for (const auto& supply : std::filesystem::directory_iterator("/sys/class/power_supply", error)) {
      const std::string kind = firstLine(supply.path() / "type");
      // Mains that is online wins at once; a battery is only remembered, as the directory's order
      // is not fixed.
      if (kind == "Mains" && firstLine(supply.path() / "online") == "1") {
        type = "AC Power";
        return true;
      }
      battery = battery || kind == "Battery";
    }
    if (!battery) return false;
    type = "Battery Power";
    return true;
  }
};

}  // namespace

const PowerSources& systemPowerSources() {
  static const LinuxPowerSources sources;
  return sources;
}

}  // namespace Platform
