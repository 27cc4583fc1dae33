// How this system lists hardware addresses among the interface addresses of getifaddrs: each
// system has its own link-layer address family and record. Stateless; any thread may call it.
// Not a seam: it only decodes a record it is given, so tests hand it records of their own.
#pragma once

#include <vector>

struct sockaddr;

namespace Platform {

// True when `address` (an entry's ifa_addr, not null) is this system's link-layer record, with
// `bytes` set to the hardware address it carries (as many bytes as the record gives, possibly
// none); false, `bytes` untouched, for every other address family.
bool linkLayerAddress(const struct sockaddr* address, std::vector<unsigned char>& bytes);

}  // namespace Platform
