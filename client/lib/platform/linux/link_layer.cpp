#include <korvi-daemon/platform/link_layer.h>

#include <linux/if_packet.h>
#include <sys/socket.h>

#include <algorithm>

namespace Platform {

bool linkLayerAddress(const struct sockaddr* address, std::vector<unsigned char>& bytes) {
  if (address->sa_family != AF_PACKET) return false;
  const auto* link = reinterpret_cast<const struct sockaddr_ll*>(address);
  const size_t length = std::min<size_t>(link->sll_halen, sizeof(link->sll_addr));
  bytes.assign(link->sll_addr, link->sll_addr + length);
  return true;
}

}  // namespace Platform
