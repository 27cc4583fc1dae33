/*
 * Translates an operating system name, with an optional bitness suffix, into a 16-bit number. The
 * suffix is cut off first, trailing spaces go next, and what remains must match a table key
 * exactly. The 32-bit marker is then combined with the number found, while 64-bit names and names
 * without a suffix share the plain value.
 */
#include <tolvdedup-engine/util/hot_id.h>

#include <map>

#include <tolvdedup-engine/util/exception.h>

namespace DedupEngine {

namespace {

using HotMap = std::map<std::string, uint16_t>;

// Built once, on first use (thread-safe static initialisation).
const HotMap& _static_hot_map_() {
  // Keys are matched whole, including case and inner spaces, so "Ubuntu 20" does not find "Ubuntu
  // 20.04". The numbers follow no strict order within a family, so a new entry needs its own
  // number and not one derived from its neighbours.
  static const HotMap map = {
      {"Unknown", 0},
      {"Windows", 1},
      {"Linux", 2},
      {"Windows 95", 101},
      {"Windows 98", 102},
      {"Windows NT", 103},
      {"Windows 2000", 104},
      {"Windows XP", 105},
      {"Windows Vista", 106},
      {"Windows 7", 107},
      {"Windows 8", 108},
      {"Windows 10", 109},
      {"Windows Server", 200},
      {"Windows Server 2003", 201},
      {"Windows Server 2003 R2", 202},
      {"Windows Server 2008", 203},
      {"Windows Server 2008 R2", 204},
      {"Windows Server 2012", 205},
      {"Windows Server 2012 R2", 206},
      {"Windows Server 2016", 207},
      {"Windows Server 2019", 208},
      {"Linux 2.x", 300},
      {"Linux 3.x", 400},
      {"Linux 4.x", 2000},
      {"Ubuntu", 500},
      {"Ubuntu 16.04", 501},
      {"Ubuntu 18.04", 502},
      {"Ubuntu 20.04", 503},
      {"RedHat Enterprise", 600},
      {"RedHat Enterprise 2", 601},
      {"RedHat Enterprise 3", 602},
      {"RedHat Enterprise 4", 603},
      {"RedHat Enterprise 5", 604},
      {"RedHat Enterprise 6", 605},
      {"RedHat Enterprise 7", 606},
      {"RedHat Enterprise 8", 607},
      {"RedHat Fedora", 700},
      {"RedHat Fedora 30", 701},
      {"RedHat Fedora 31", 702},
      {"RedHat Fedora 32", 703},
      {"SUSE Enterprise", 800},
      {"SUSE Enterprise 8/9", 801},
      {"SUSE Enterprise 10", 802},
      {"SUSE Enterprise 11", 803},
      {"SUSE Enterprise 12", 804},
      {"SUSE Enterprise 15", 807},
      {"openSUSE", 900},
      {"CentOS", 1000},
      {"CentOS 4/5", 1001},
      {"CentOS 6", 1002},
      {"CentOS 7", 1003},
      {"CentOS 8", 1004},
      {"Debian", 1100},
      {"Debian 4", 1101},
      {"Debian 5", 1102},
      {"Debian 6", 1103},
      {"Debian 7", 1104},
      {"Debian 8", 1105},
      {"Debian 9", 1106},
      {"Debian 10", 1107},
      {"Asianux", 1200},
      {"Asianux 3", 1201},
      {"Asianux 4", 1202},
      {"Asianux 7", 1203},
      {"Asianux 5", 1204},
      {"Asianux 8", 1205},
      {"Oracle", 1300},
      {"Oracle 4", 1301},
      {"Oracle 6", 1302},
      {"Oracle 7", 1303},
      {"Oracle 8", 1304},
      {"VMware", 1400},
      {"VMware Photon", 1401},
      {"ESXi", 1900},
      {"ESXi 4", 1901},
      {"ESXi 5", 1902},
      {"ESXi 6", 1903},
      {"CoreOS", 1500},
      {"Mac OS", 1600},
      {"Mac OS X 10", 1601},
      {"BSD", 1700},
      {"FreeBSD", 1701},
      {"Solaris", 1800},
      {"Solaris 8", 1801},
      {"Solaris 9", 1802},
      {"Solaris 10", 1803},
      {"Solaris 11", 1804},
      {"Saas Image", 2100},
  };
  return map;
}

// Cuts `name` at the last occurrence of `suffix`; true when it occurred.
bool cutAtLast(std::string& name, const char* suffix) {
  const size_t at = name.rfind(suffix);
  if (at == std::string::npos) return false;
  name.erase(at);
  return true;
}

}  // namespace

// "Ubuntu 20.04 (32-bit)" is cut to "Ubuntu 20.04 ", trimmed to "Ubuntu 20.04", found as 503 and
// returned as 503 | HOT_ID_32BIT. An unknown name raises, and does not fall back to "Unknown".
uint16_t getHotID(const std::string& name) {
  std::string key = name;
  uint16_t bits = 0;
  if (cutAtLast(key, "(32-bit)")) {
    bits = HOT_ID_32BIT;
  } else {
    cutAtLast(key, "(64-bit)");
  }
  const size_t last = key.find_last_not_of(' ');
  // A key of nothing but spaces, or an empty one, becomes empty; the table has no such key, so it
  // ends in the exception below.
  key.erase(last == std::string::npos ? 0 : last + 1);
  const HotMap& map = _static_hot_map_();
  const auto found = map.find(key);
  if (found == map.end()) {
    TOLV_THROW(tolvkit::exception::DedupEngine::DedupException, "Invalid OS key[%s]", key.c_str());
  }
  return static_cast<uint16_t>(found->second | bits);
}

}  // namespace DedupEngine
