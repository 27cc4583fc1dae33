#include <tolvdedup-engine/util/bit_set.h>

#include <bit>

#include <tolvdedup-engine/util/exception.h>

namespace DedupEngine {

namespace {

constexpr unsigned BITS_PER_LEVEL = 10;
constexpr uint64_t SLOT_MASK = BitNode::FANOUT - 1;

// Bits of position that a node of `level` and everything below it resolve: 10 (L + 1).
constexpr unsigned spanBits(unsigned level) { return BITS_PER_LEVEL * (level + 1); }

// The smallest level whose node range from 0 holds pos. Level 6 resolves bits 60-63;
// shifts of 64 or more are never evaluated.
uint8_t levelOf(uint64_t pos) {
  uint8_t level = 0;
  while (spanBits(level) < 64 && (pos >> spanBits(level)) != 0) ++level;
  return level;
}

unsigned childSlot(uint64_t pos, unsigned level) {
  return static_cast<unsigned>((pos >> (BITS_PER_LEVEL * level)) & SLOT_MASK);
}

// The first position after the range of a node of `level` that starts at `base`, or END
// when that range reaches the top of the 64-bit space.
uint64_t afterRange(uint64_t base, unsigned level) {
  const unsigned span = spanBits(level);
  if (span >= 64) return BitSet::END;
  const uint64_t next = base + (uint64_t{1} << span);
  return next == 0 ? BitSet::END : next;
}

// First set bit of a leaf at or above `from`, or FANOUT.
unsigned scanLeaf(const uint64_t* words, unsigned from) {
  for (unsigned w = from / 64; w < BitNode::LEAF_WORDS; ++w) {
    uint64_t word = words[w];
    if (w == from / 64) word &= ~uint64_t{0} << (from % 64);
    if (word != 0) return w * 64 + static_cast<unsigned>(std::countr_zero(word));
  }
  return BitNode::FANOUT;
}

}  // namespace

BitNode::BitNode(uint8_t lvl) : level(lvl) {
  if (level == 0) {
    bits = std::make_unique<uint64_t[]>(LEAF_WORDS);  // value-initialised: all zero
  } else {
    children.resize(FANOUT);
  }
}

uint64_t lower_bound(const BitNode* root, uint64_t pos) {
  while (root != nullptr && levelOf(pos) <= root->level) {
    const BitNode* node = root;
    uint64_t base = 0;      // first position of node's range
    bool fromZero = false;  // an upper level already moved right of pos's path
    uint64_t restart = BitSet::END;
    while (true) {
      if (node->level == 0) {
        const unsigned bit = scanLeaf(node->bits.get(), fromZero ? 0 : static_cast<unsigned>(pos & SLOT_MASK));
        if (bit < BitNode::FANOUT) return base + bit;
        restart = afterRange(base, 0);
        break;
      }
      const unsigned level = node->level;
      const unsigned first = fromZero ? 0 : childSlot(pos, level);
      unsigned slot = first;
      while (slot < BitNode::FANOUT && !node->children[slot]) ++slot;
      if (slot == BitNode::FANOUT) {
        restart = afterRange(base, level);
        break;
      }
      if (slot != first) fromZero = true;
      base += uint64_t{slot} << (BITS_PER_LEVEL * level);
      node = node->children[slot].get();
    }
    // Nothing at or after the candidate within that node: go on after its range.
    if (restart == BitSet::END) return BitSet::END;
    pos = restart;
  }
  return BitSet::END;
}

uint64_t recursive_count(const BitNode* node) {
  if (node == nullptr) return 0;
  uint64_t total = 0;
  if (node->level == 0) {
    for (unsigned w = 0; w < BitNode::LEAF_WORDS; ++w) total += std::popcount(node->bits[w]);
    return total;
  }
  for (const auto& child : node->children) total += recursive_count(child.get());
  return total;
}

bool recursive_compact(std::unique_ptr<BitNode>& node) {
  if (!node) return true;
  bool empty = true;
  if (node->level == 0) {
    for (unsigned w = 0; w < BitNode::LEAF_WORDS && empty; ++w) empty = node->bits[w] == 0;
  } else {
    for (auto& child : node->children) {
      if (!recursive_compact(child)) empty = false;
    }
  }
  if (empty) node.reset();
  return empty;
}

std::pair<uint64_t, uint64_t> recursive_get_node(const BitNode* node) {
  if (node == nullptr) return {0, 0};
  if (node->level == 0) return {0, 1};
  std::pair<uint64_t, uint64_t> counts{1, 0};
  for (const auto& child : node->children) {
    const auto sub = recursive_get_node(child.get());
    counts.first += sub.first;
    counts.second += sub.second;
  }
  return counts;
}

BitSet::~BitSet() = default;

void BitSet::set(uint64_t pos, bool value) {
  if (pos == END) TOLV_THROW(tolvkit::exception::DedupEngine::DedupException, "Not support bit");
  const uint8_t needed = levelOf(pos);
  if (!root_) {
    if (!value) return;
    root_ = std::make_unique<BitNode>(needed);
  }
  if (root_->level < needed) {
    if (!value) return;
    while (root_->level < needed) {
      auto grown = std::make_unique<BitNode>(static_cast<uint8_t>(root_->level + 1));
      grown->children[0] = std::move(root_);
      root_ = std::move(grown);
    }
  }
  BitNode* node = root_.get();
  while (node->level > 0) {
    auto& child = node->children[childSlot(pos, node->level)];
    if (!child) {
      if (!value) return;
      child = std::make_unique<BitNode>(static_cast<uint8_t>(node->level - 1));
    }
    node = child.get();
  }
  uint64_t& word = node->bits[(pos >> 6) & (BitNode::LEAF_WORDS - 1)];
  const uint64_t mask = uint64_t{1} << (pos & 63);
  word = value ? (word | mask) : (word & ~mask);
}

bool BitSet::test(uint64_t pos) const {
  if (!root_ || levelOf(pos) > root_->level) return false;
  const BitNode* node = root_.get();
  while (node->level > 0) {
    node = node->children[childSlot(pos, node->level)].get();
    if (node == nullptr) return false;
  }
  return (node->bits[(pos >> 6) & (BitNode::LEAF_WORDS - 1)] >> (pos & 63) & 1) != 0;
}

uint64_t BitSet::front() const { return lower_bound(root_.get(), 0); }

uint64_t BitSet::next(uint64_t pos) const {
  if (pos == END) TOLV_THROW(tolvkit::exception::DedupEngine::DedupException, "invalid pos(EOS) for next()");
  return lower_bound(root_.get(), pos + 1);
}

uint64_t BitSet::back() const {
  uint64_t last = END;
  for (uint64_t p = front(); p != END; p = next(p)) last = p;
  return last;
}

uint64_t BitSet::count() const { return recursive_count(root_.get()); }

bool BitSet::compact() { return recursive_compact(root_); }

std::pair<uint64_t, uint64_t> BitSet::getNode() const { return recursive_get_node(root_.get()); }

void BitSet::clear() { root_.reset(); }

BitSet& BitSet::operator+=(const BitSet& other) {
  for (uint64_t p = other.front(); p != END; p = other.next(p)) set(p, true);
  return *this;
}

BitSet& BitSet::operator-=(const BitSet& other) {
  for (uint64_t p = other.front(); p != END; p = other.next(p)) set(p, false);
  compact();
  return *this;
}

bool BitSet::compare(const BitSet& other) const {
  uint64_t a = front();
  uint64_t b = other.front();
  while (a != END && b != END && a == b) {
    a = next(a);
    b = other.next(b);
  }
  return a == END && b == END;
}

bool BitSet::contain(const BitSet& other) const {
  uint64_t c = other.front();
  for (uint64_t p = front(); p != END && c != END; p = next(p)) {
    if (p > c) return false;
    if (p == c) c = other.next(c);
  }
  return c == END;
}

}  // namespace DedupEngine
