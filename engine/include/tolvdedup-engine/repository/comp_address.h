// Addresses of compositions and of the records inside them.
#pragma once

#include <compare>
#include <cstdint>

namespace DedupEngine {

// One composition: the session of one stream.
struct CompAddrID {
  uint8_t streamId = 0;
  uint64_t sessionId = 0;

  auto operator<=>(const CompAddrID&) const = default;
};

// One composition record: its composition and the logical offset of its head.
struct CompAddress {
  uint8_t streamId = 0;
  uint64_t sessionId = 0;
  uint64_t offset = 0;

  CompAddrID id() const { return {streamId, sessionId}; }
  auto operator<=>(const CompAddress&) const = default;
};

}  // namespace DedupEngine
