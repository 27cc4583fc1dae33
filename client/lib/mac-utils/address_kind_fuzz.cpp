// The address classifier on any text: one kind, the same through every predicate, and never
// IPv6 for a text beyond 128 characters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <korvi-daemon/mac-utils/network.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const int kind = network::getIPKind(text);
  if (kind != network::kNotIp && kind != network::kIpv4 && kind != network::kIpv6) std::abort();
  if (network::isIpv4(text) != (kind == network::kIpv4)) std::abort();
  if (network::isIpv6(text) != (kind == network::kIpv6)) std::abort();
  if (kind == network::kIpv6 && std::strlen(text.c_str()) > 128) std::abort();
  return 0;
}
