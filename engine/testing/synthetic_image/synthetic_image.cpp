#include <tolvdedup-engine/testing/synthetic_image.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <random>
#include <vector>

#include <tolvkit/exception/classes.h>

namespace DedupEngine::testing {

namespace ex = tolvkit::exception;

namespace {

// Picks of the run kinds, in percent of all runs.
constexpr uint64_t kZeroPercent = 25;
constexpr uint64_t kRepeatPercent = 30;
constexpr uint64_t kRewritePercent = 2;
// Keeps the rewrite choice and its data apart from the runs drawn with the same seed.
constexpr uint64_t kRewriteSalt = 0x7265777269746532ULL;

uint64_t splitmix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// A block's bytes follow from its seed alone, so a repeat needs only the seed of its original.
void fillBlock(char* out, uint64_t blockSeed, size_t length) {
  for (size_t at = 0; at < length; at += 8) {
    const uint64_t word = splitmix(blockSeed + at);
    std::memcpy(out + at, &word, std::min<size_t>(8, length - at));
  }
}

// Which blocks version 2 rewrites: 2 % of them, drawn without repetition.
std::vector<bool> chooseRewrites(uint64_t blocks, uint64_t seed) {
  std::vector<bool> chosen(blocks, false);
  std::mt19937_64 draw(seed ^ kRewriteSalt);
  for (uint64_t left = blocks * kRewritePercent / 100; left > 0;) {
    const uint64_t block = draw() % blocks;
    if (chosen[block]) continue;
    chosen[block] = true;
    --left;
  }
  return chosen;
}

// The seeds of the latest unique blocks, oldest first.
class BlockPool {
 public:
  bool empty() const { return seeds_.empty(); }
  size_t size() const { return seeds_.size(); }
  uint64_t at(size_t index) const { return seeds_[(oldest_ + index) % seeds_.size()]; }
  void add(uint64_t seed) {
    if (seeds_.size() < SyntheticImage::kPoolBlocks) {
      seeds_.push_back(seed);
      return;
    }
    seeds_[oldest_] = seed;
    oldest_ = (oldest_ + 1) % seeds_.size();
  }

 private:
  std::vector<uint64_t> seeds_;
  size_t oldest_ = 0;
};

}  // namespace

SyntheticImage::SyntheticImage(uint64_t size, uint64_t seed) : size_(size), seed_(seed) {}

SyntheticImage::Counts SyntheticImage::generate(int version, const Sink& sink, size_t pieceSize) const {
  if (version != 1 && version != 2) TOLV_THROW(ex::InvalidArgument, "no version %d of a synthetic image", version);
  if (pieceSize == 0 || pieceSize % kBlockSize != 0) {
    TOLV_THROW(ex::InvalidArgument, "piece size %zu is not a positive multiple of %lu", pieceSize, kBlockSize);
  }
  const uint64_t total = blocks();
  const std::vector<bool> rewrite = version == 2 ? chooseRewrites(total, seed_) : std::vector<bool>(total, false);
  std::mt19937_64 runs(seed_);
  BlockPool pool;
  Counts counts;
  std::vector<char> piece(pieceSize);
  uint64_t pieceOffset = 0;
  size_t filled = 0;
  auto flush = [&] {
    if (filled == 0) return;
    sink(pieceOffset, piece.data(), filled);
    pieceOffset += filled;
    filled = 0;
  };
  enum class Kind { Zero, Repeat, Unique };
  for (uint64_t block = 0; block < total;) {
    const uint64_t runBlocks = std::min(1 + runs() % kMaxRunBlocks, total - block);
    const uint64_t pick = runs() % 100;
    Kind kind = Kind::Unique;
    if (pick < kZeroPercent) {
      kind = Kind::Zero;
    } else if (pick < kZeroPercent + kRepeatPercent && !pool.empty()) {
      kind = Kind::Repeat;
    }
    const uint64_t first = kind == Kind::Repeat ? runs() % pool.size() : 0;
    for (uint64_t i = 0; i < runBlocks; ++i, ++block) {
      char* out = piece.data() + filled;
      const size_t length = static_cast<size_t>(std::min(kBlockSize, size_ - block * kBlockSize));
      uint64_t blockSeed = 0;
      if (kind == Kind::Repeat) {
        blockSeed = pool.at((first + i) % pool.size());
      } else if (kind == Kind::Unique) {
        blockSeed = runs();
        pool.add(blockSeed);
      }
      if (rewrite[block]) {
        fillBlock(out, splitmix(seed_ ^ kRewriteSalt) ^ splitmix(block), length);
        ++counts.rewritten;
      } else if (kind == Kind::Zero) {
        std::memset(out, 0, length);
        ++counts.zero;
      } else {
        fillBlock(out, blockSeed, length);
        ++(kind == Kind::Repeat ? counts.repeated : counts.unique);
      }
      filled += length;
      if (filled == pieceSize) flush();
    }
  }
  flush();
  return counts;
}

bool parseImageNumber(const std::string& text, uint64_t& value, bool allowSuffix) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  size_t used = 0;
  try {
    value = std::stoull(text, &used, 10);
  } catch (const std::exception&) {
    return false;
  }
  const std::string suffix = text.substr(used);
  if (suffix.empty()) return true;
  if (!allowSuffix || suffix.size() != 1) return false;
  const std::string units = "KMG";
  const size_t unit = units.find(suffix[0]);
  if (unit == std::string::npos) return false;
  const unsigned shift = 10 * static_cast<unsigned>(unit + 1);
  if (value > (UINT64_MAX >> shift)) return false;
  value <<= shift;
  return true;
}

}  // namespace DedupEngine::testing
