#include <korvi-daemon/mac-utils/network.h>

#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include <korvi-daemon/platform/link_layer.h>
#include <tolvkit/log/log.h>

namespace network {

namespace {

constexpr size_t kHostBytes = 1025;
constexpr size_t kMaxIpv6Text = 128;
constexpr size_t kMaxIpv6Run = 64;
constexpr size_t kIpv6Groups = 8;
constexpr size_t kMacBytes = 6;

using Ipv4Values = std::array<unsigned, 4>;
using Ipv6Values = std::array<unsigned, kIpv6Groups>;

// The C locale's blanks, which the address texts may carry around their parts.
bool isBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

unsigned hex_to_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  return static_cast<unsigned>(c - 'A' + 10);
}

void skipBlanks(std::string_view text, size_t& pos) {
  while (pos < text.size() && isBlank(text[pos])) ++pos;
}

// The word (a run of non-blanks) at `pos`.
std::string_view wordAt(std::string_view text, size_t pos) {
  size_t end = pos;
  while (end < text.size() && !isBlank(text[end])) ++end;
  return text.substr(pos, end - pos);
}

// A decimal number as "%u" scans it: blanks, an optional sign, at least one digit. A minus wraps
// the value; a value beyond 32 bits reads as the largest, so that no range test passes it.
bool scanUnsigned(std::string_view text, size_t& pos, unsigned& value) {
  skipBlanks(text, pos);
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) negative = text[pos++] == '-';
  const size_t first = pos;
  uint64_t number = 0;
  for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
    number = std::min<uint64_t>(number * 10 + static_cast<uint64_t>(text[pos] - '0'), UINT32_MAX + uint64_t{1});
  }
  if (pos == first) return false;
  if (number > UINT32_MAX) {
    value = UINT32_MAX;
  } else {
    value = negative ? 0u - static_cast<unsigned>(number) : static_cast<unsigned>(number);
  }
  return true;
}

bool is_ipv4_value(const Ipv4Values& values) {
  for (unsigned value : values) {
    if (value > 255) return false;
  }
  return true;
}

// ":" then an optionally signed decimal integer from 0 to 65535, and nothing else.
bool parse_port_string(std::string_view word, int& port) {
  if (word.empty() || word[0] != ':') return false;
  size_t pos = 1;
  bool negative = false;
  if (pos < word.size() && (word[pos] == '+' || word[pos] == '-')) negative = word[pos++] == '-';
  if (pos == word.size()) return false;
  long number = 0;
  for (; pos < word.size(); ++pos) {
    if (word[pos] < '0' || word[pos] > '9') return false;
    number = std::min(number * 10 + (word[pos] - '0'), 65536L);
  }
  if (negative) number = -number;
  if (number < 0 || number > 65535) return false;
  port = static_cast<int>(number);
  return true;
}

// Four dotted numbers, each at most 255, then optionally blanks and a ":port" word; what follows a
// blank after that word is not looked at.
bool parseIPv4(std::string_view text, Ipv4Values& values, int& port) {
  size_t pos = 0;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) {
      if (pos >= text.size() || text[pos] != '.') return false;
      ++pos;
    }
    if (!scanUnsigned(text, pos, values[i])) return false;
  }
  if (!is_ipv4_value(values)) return false;
  skipBlanks(text, pos);
  port = -1;
  return pos == text.size() || parse_port_string(wordAt(text, pos), port);
}

bool isIPv4(std::string_view text) {
  Ipv4Values values{};
  int port = -1;
  return parseIPv4(text, values, port);
}

// Rewrites a dotted IPv4 part after the last colon (before a closing bracket) as two groups.
std::string translateIpv4MappedIpv6(std::string_view text) {
  size_t end = text.rfind(']');
  if (end == std::string_view::npos) end = text.size();
  const size_t colon = text.substr(0, end).rfind(':');
  const size_t start = colon == std::string_view::npos ? 0 : colon + 1;
  Ipv4Values v{};
  int port = -1;
  if (!parseIPv4(text.substr(start, end - start), v, port)) return std::string(text);
  char groups[32];
  std::snprintf(groups, sizeof(groups), "%x%02x:%x%02x", v[0], v[1], v[2], v[3]);
  std::string result(text.substr(0, start));
  result += groups;
  result += text.substr(end);
  return result;
}

// One group of one to four hexadecimal digits at `pos`.
bool parse_ipv6_value(std::string_view text, size_t& pos, unsigned& value) {
  size_t digits = 0;
  value = 0;
  while (pos + digits < text.size() && isHexDigit(text[pos + digits])) {
    if (++digits > 4) return false;
    value = value * 16 + hex_to_value(text[pos + digits - 1]);
  }
  pos += digits;
  return digits > 0;
}

// Up to eight groups, each followed by one colon or the end; stops at the end, at an empty group
// (`pos` then on its colon) or after eight groups.
bool parse_ipv6_ip_partial(std::string_view text, size_t& pos, Ipv6Values& groups, size_t& count) {
  count = 0;
  while (count < kIpv6Groups && pos < text.size() && text[pos] != ':') {
    if (!parse_ipv6_value(text, pos, groups[count])) return false;
    ++count;
    if (pos == text.size()) break;
    if (text[pos] != ':') return false;
    ++pos;
  }
  return true;
}

void merge_ip(const Ipv6Values& head, size_t headCount, const Ipv6Values& tail, size_t tailCount, Ipv6Values& value) {
  value.fill(0);
  for (size_t i = 0; i < headCount; ++i) value[i] = head[i];
  for (size_t i = 0; i < tailCount; ++i) value[kIpv6Groups - tailCount + i] = tail[i];
}

bool parse_ipv6_ip(std::string_view run, Ipv6Values& value) {
  Ipv6Values head{};
  Ipv6Values tail{};
  size_t headCount = 0;
  size_t tailCount = 0;
  size_t pos = 0;
  if (!parse_ipv6_ip_partial(run, pos, head, headCount)) return false;
  if (headCount == kIpv6Groups) {
    if (pos != run.size()) return false;
    merge_ip(head, headCount, tail, 0, value);
    return true;
  }
  if (pos == run.size()) return false;
  ++pos;  // the second colon of "::"
  if (headCount == 0 && pos < run.size() && run[pos] == ':') ++pos;
  if (!parse_ipv6_ip_partial(run, pos, tail, tailCount)) return false;
  if (pos != run.size()) return false;
  const size_t total = headCount + tailCount;
  if (total < 1 || total > kIpv6Groups - 1) return false;
  merge_ip(head, headCount, tail, tailCount, value);
  return true;
}

size_t ipv6RunLength(std::string_view text, size_t pos) {
  size_t end = pos;
  while (end < text.size() && (isHexDigit(text[end]) || text[end] == ':')) ++end;
  return end - pos;
}

bool onlyBlanksFrom(std::string_view text, size_t pos) {
  skipBlanks(text, pos);
  return pos == text.size();
}

// A bare run of hexadecimal digits and colons, or one in brackets optionally followed by a ":port"
// word. Only the first 128 characters of the rewritten text would ever be examined, so a longer
// text is not an address.
bool parseIPv6(std::string_view text, Ipv6Values& value, int& port) {
  if (text.size() > kMaxIpv6Text) return false;
  const std::string rewritten = translateIpv4MappedIpv6(text);
  if (rewritten.size() > kMaxIpv6Text) return false;
  const std::string_view r(rewritten);
  port = -1;
  std::string_view run;
  if (!r.empty() && r[0] == '[') {
    const size_t length = ipv6RunLength(r, 1);
    if (length == 0 || length > kMaxIpv6Run || 1 + length >= r.size() || r[1 + length] != ']') return false;
    run = r.substr(1, length);
    size_t pos = 2 + length;
    skipBlanks(r, pos);
    if (pos < r.size() && !parse_port_string(wordAt(r, pos), port)) return false;
  } else {
    const size_t length = ipv6RunLength(r, 0);
    if (length == 0 || length > kMaxIpv6Run || !onlyBlanksFrom(r, length)) return false;
    run = r.substr(0, length);
  }
  return parse_ipv6_ip(run, value);
}

bool isIPv6(std::string_view text) {
  Ipv6Values value{};
  int port = -1;
  return parseIPv6(text, value, port);
}

// Vendor prefixes of virtual machines' network adapters, whose addresses identify no computer.
bool hasVirtualMachinePrefix(const std::string& mac) {
  static const std::array<std::string, 8> kPrefixes = {"00:05:69", "00:0C:29", "00:50:56", "00:1C:42",
                                                       "00:03:FF", "00:0F:4B", "00:16:3E", "08:00:27"};
  for (const std::string& prefix : kPrefixes) {
    if (mac.compare(0, prefix.size(), prefix) == 0) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> getIps() {
  std::vector<std::string> ips;
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    TOLV_LOG_ERROR("Fail to get network interfaces with errno %d", errno);
    return ips;
  }
  for (const struct ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr) continue;
    const int family = entry->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    const socklen_t length = family == AF_INET ? sizeof(struct sockaddr_in) : sizeof(struct sockaddr_in6);
    char host[kHostBytes];
    const int rc = ::getnameinfo(entry->ifa_addr, length, host, sizeof(host), nullptr, 0, NI_NUMERICHOST);
    if (rc != 0) {
      TOLV_LOG_ERROR("getnameinfo() failed: %s\n", ::gai_strerror(rc));
      continue;
    }
    if (std::strncmp(host, "127.0.0.1", 9) == 0) continue;
    ips.emplace_back(host);
  }
  ::freeifaddrs(list);
  return ips;
}

std::vector<std::string> getMAC() {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    TOLV_LOG_ERROR("Fail to get network interfaces with errno %d", errno);
    return {"getMAC error"};
  }
  std::vector<std::string> macs;
  std::vector<unsigned char> bytes;
  for (const struct ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || !Platform::linkLayerAddress(entry->ifa_addr, bytes)) continue;
    if (bytes.size() < kMacBytes || is_all_zero(bytes.data(), static_cast<int>(kMacBytes))) continue;
    char text[32];
    std::snprintf(text, sizeof(text), "%02X:%02X:%02X:%02X:%02X:%02X", bytes[0], bytes[1], bytes[2], bytes[3], bytes[4],
                  bytes[5]);
    TOLV_LOG_INFO("found MAC: %s", text);
    if (!hasVirtualMachinePrefix(text)) macs.emplace_back(text);
  }
  ::freeifaddrs(list);
  return macs;
}

int getIPKind(const std::string& text) {
  // As C text: nothing after a NUL counts.
  const std::string_view view(text.c_str());
  if (isIPv4(view)) return kIpv4;
  if (isIPv6(view)) return kIpv6;
  return kNotIp;
}

bool isIpv4(const std::string& text) { return getIPKind(text) == kIpv4; }

bool isIpv6(const std::string& text) { return getIPKind(text) == kIpv6; }

bool is_all_zero(const unsigned char* bytes, int count) {
  for (int i = 0; i < count; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

}  // namespace network
