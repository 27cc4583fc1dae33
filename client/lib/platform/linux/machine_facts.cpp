#include <korvi-daemon/platform/machine_facts.h>

#include <sys/utsname.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

#include <tolvkit/fmt/string.h>
#include <tolvkit/log/log.h>

namespace Platform {

namespace {

std::string firstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return tolvkit::fmt::ltrim(tolvkit::fmt::rtrim(line, " \t\r\n"), " \t\r\n");
}

// The value of `key` in os-release, its quotes taken off; "" when absent.
std::string osReleaseValue(const std::string& text, const std::string& key) {
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = std::min(text.find('\n', at), text.size());
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.compare(0, key.size() + 1, key + "=") != 0) continue;
    std::string value = line.substr(key.size() + 1);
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

std::optional<MachineFacts> readMachineFacts() {
  std::string release = readAll("/etc/os-release");
  if (release.empty()) release = readAll("/usr/lib/os-release");
  const std::string version = osReleaseValue(release, "VERSION_ID");
  if (version.empty()) {
    TOLV_LOG_ERROR("cannot read the system version from os-release");
    return std::nullopt;
  }
  std::string serial = firstLine("/sys/class/dmi/id/product_serial");
  if (serial.empty()) serial = firstLine("/etc/machine-id");
  struct utsname names {};
  const bool arm = ::uname(&names) == 0 && (std::string(names.machine).rfind("aarch64", 0) == 0 ||
                                            std::string(names.machine).rfind("arm", 0) == 0);
  return MachineFacts{std::move(serial), version, osReleaseValue(release, "NAME"), arm};
}

}  // namespace Platform
