// The numeric addresses and hardware addresses of the computer's network interfaces, and a
// classifier of address text. No shared state beyond one constant list: any thread may call them.
// Nothing throws; failures are logged (component "default_component").
#pragma once

#include <string>
#include <vector>

namespace network {

// Address kinds of getIPKind.
constexpr int kNotIp = 0;
constexpr int kIpv4 = 1;
constexpr int kIpv6 = 2;

// Numeric texts of every IPv4 and IPv6 interface address in the system's order, duplicates
// included, except a text that begins with "127.0.0.1"; IPv6 loopback and link-local addresses
// (with their zone suffix) stay. Empty, after an error line, when the interfaces cannot be listed;
// an address that cannot be rendered is logged and left out.
std::vector<std::string> getIps();

// Hardware addresses ("%02X:..." six bytes) of the real network interfaces, in the system's order:
// link-layer entries of at least six bytes that are not all zero (each logged as "found MAC: %s"),
// without those of the eight virtual-machine vendor prefixes. ["getMAC error"] when the interfaces
// cannot be listed.
std::vector<std::string> getMAC();

// kIpv4 when the text is a dotted quad with an optional ":port" (0 to 65535) word, kIpv6 when it
// is an IPv6 address, bare or in brackets with an optional ":port" after them, else kNotIp. A text
// that is both is IPv4. IPv6 text longer than 128 characters is never IPv6.
int getIPKind(const std::string& text);
bool isIpv4(const std::string& text);
bool isIpv6(const std::string& text);

// True when all `count` bytes are zero, and for a count of 0 or less.
bool is_all_zero(const unsigned char* bytes, int count);

}  // namespace network
