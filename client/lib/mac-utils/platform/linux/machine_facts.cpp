/*
 * Collects a Linux machine's serial, MAC addresses, system version, distribution name and
 * processor family, and serves them through the DeviceInfo interface. readMachineFacts reads the
 * sources once and moves the results into an object that never changes, so its getters do no I/O
 * and show nothing that changed later. A missing version yields no object at all, while a missing
 * serial or name stays an empty string.
 */
#include <korvi-daemon/mac-utils/machine_facts.h>

#include <sys/utsname.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <tolvkit/log/log.h>

#include <korvi-daemon/mac-utils/device_info.h>
#include <korvi-daemon/mac-utils/network.h>
#include <korvi-daemon/utility/utility.h>

namespace Platform {

namespace {

class MachineFacts : public DeviceInfo {
 public:
  MachineFacts(std::string serial, std::vector<std::string> macs, std::string version, std::string distro, bool arm)
      : serial_(std::move(serial)),
        macs_(std::move(macs)),
        version_(std::move(version)),
        distro_(std::move(distro)),
        arm_(arm) {}

  std::string getUuid() const override { return serial_; }
  std::vector<std::string> getMAC() const override { return macs_; }
  std::string getOsVersion() const override { return version_; }
  std::string getOsDistro() const override { return distro_; }
  bool isArm() const override { return arm_; }

 private:
  std::string serial_;
  std::vector<std::string> macs_;
  std::string version_;
  std::string distro_;
  bool arm_;
};

// A file that can't be opened leaves the line empty, so callers see unreadable and empty files
// alike.
std::string firstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return AgentBackup::trim(line, " \t\r\n");
}

// The value of `key` in os-release, its quotes taken off; "" when absent.
std::string osReleaseValue(const std::string& text, const std::string& key) {
  size_t at = 0;
  while (at < text.size()) {
    // On a last line without a newline, find gives npos and min cuts it to the text's length; `at`
    // then passes the end and the loop stops.
    const size_t end = std::min(text.find('\n', at), text.size());
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    // Matching from the line's start with the "=" included keeps NAME from matching PRETTY_NAME=
    // or NAME_X=.
    if (line.compare(0, key.size() + 1, key + "=") != 0) continue;
    std::string value = line.substr(key.size() + 1);
    // Only a matching pair comes off: "12" in quotes gives 12, but a lone quote character stays.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    return value;
  }
  return "";
}

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

std::unique_ptr<DeviceInfo> readMachineFacts() {
  std::string release = readAll("/etc/os-release");
  // The fallback depends on the first file being empty or unreadable, not on a key missing from
  // it.
  if (release.empty()) release = readAll("/usr/lib/os-release");
  const std::string version = osReleaseValue(release, "VERSION_ID");
  // Callers must expect null, also on distributions whose os-release has no VERSION_ID.
  if (version.empty()) {
    TOLV_LOG_ERROR("cannot read the system version from os-release");
    return nullptr;
  }
  std::string serial = firstLine("/sys/class/dmi/id/product_serial");
  if (serial.empty()) serial = firstLine("/etc/machine-id");
  struct utsname names {};
  // rfind at position 0 is a prefix test: armv7l matches, x86_64 doesn't. If uname fails, the
  // answer is false.
  const bool arm = ::uname(&names) == 0 && (std::string(names.machine).rfind("aarch64", 0) == 0 ||
                                            std::string(names.machine).rfind("arm", 0) == 0);
  std::string distro = osReleaseValue(release, "NAME");
  return std::make_unique<MachineFacts>(std::move(serial), network::getMAC(), version, std::move(distro), arm);
}

}  // namespace Platform
