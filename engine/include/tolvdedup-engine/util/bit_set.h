// A sparse set of unsigned 64-bit positions: a 1024-way radix tree whose memory
// follows the spread of the members, not their magnitude. Walk it with front(),
// then next() until END. END (all ones) is never a member.
//
// Not thread-safe: a caller that shares a set guards it itself.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace DedupEngine {

// One node: level 0 is a leaf of 1024 bits (16 words, least significant bit first);
// level L >= 1 has 1024 child slots, child i covering positions with (p >> 10L) & 1023 == i.
struct BitNode {
  static constexpr uint32_t FANOUT = 1024;
  static constexpr uint32_t LEAF_WORDS = FANOUT / 64;

  explicit BitNode(uint8_t level);

  uint8_t level;
  std::unique_ptr<uint64_t[]> bits;                // leaves only
  std::vector<std::unique_ptr<BitNode>> children;  // internal nodes only
};

class BitSet {
 public:
  static constexpr uint64_t END = ~uint64_t{0};

  BitSet() = default;
  BitSet(BitSet&& other) noexcept = default;
  BitSet& operator=(BitSet&& other) noexcept = default;
  BitSet(const BitSet&) = delete;
  BitSet& operator=(const BitSet&) = delete;
  ~BitSet();

  // DedupException "Not support bit" for END. Clearing never allocates.
  void set(uint64_t pos, bool value);
  bool test(uint64_t pos) const;
  uint64_t front() const;
  // The lowest member above pos; DedupException "invalid pos(EOS) for next()" for END.
  uint64_t next(uint64_t pos) const;
  uint64_t back() const;
  uint64_t count() const;
  bool any() const { return front() != END; }
  // Frees empty leaves and nodes; true when the set is now empty.
  bool compact();
  // (internal nodes, leaves) allocated.
  std::pair<uint64_t, uint64_t> getNode() const;
  void clear();

  BitSet& operator+=(const BitSet& other);
  // Removes the members of other, then compacts.
  BitSet& operator-=(const BitSet& other);
  // Same members.
  bool compare(const BitSet& other) const;
  // Every member of other is a member of this set.
  bool contain(const BitSet& other) const;

 private:
  std::unique_ptr<BitNode> root_;
};

// Lowest member >= pos under `node` (a root, covering from position 0), or END.
uint64_t lower_bound(const BitNode* node, uint64_t pos);
uint64_t recursive_count(const BitNode* node);
// Compacts the subtree; true when it is gone (the pointer is then null).
bool recursive_compact(std::unique_ptr<BitNode>& node);
std::pair<uint64_t, uint64_t> recursive_get_node(const BitNode* node);

}  // namespace DedupEngine
