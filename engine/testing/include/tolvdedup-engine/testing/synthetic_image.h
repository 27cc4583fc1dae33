// A disk image made up for backup round trips and benchmarks, the same bytes for the same size
// and seed on every machine. Its 4 KiB blocks come in runs of 1 to 64 blocks; a run is all zero
// (about a quarter of them), repeats consecutive blocks of a pool holding the last 4096 unique
// blocks (about 30 %, as a copied file would), or is unique random data. The second version is
// the first with 2 % of its blocks, chosen at random, rewritten with new random data.
//
// Value type, no shared state: one object may generate from several threads at once. The last
// block of a size that is not a multiple of 4 KiB is cut short.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace DedupEngine::testing {

class SyntheticImage {
 public:
  static constexpr uint64_t kBlockSize = 4096;
  static constexpr uint64_t kMaxRunBlocks = 64;
  static constexpr size_t kPoolBlocks = 4096;

  // Blocks of each kind in one version; a block rewritten in version 2 counts as rewritten only.
  struct Counts {
    uint64_t zero = 0;
    uint64_t repeated = 0;
    uint64_t unique = 0;
    uint64_t rewritten = 0;
  };

  // Consecutive pieces of the image, from offset 0 on, each at most `pieceSize` bytes.
  using Sink = std::function<void(uint64_t offset, const char* data, size_t length)>;

  SyntheticImage(uint64_t size, uint64_t seed);

  uint64_t size() const { return size_; }
  uint64_t blocks() const { return (size_ + kBlockSize - 1) / kBlockSize; }

  // Hands the whole of version 1 or 2 to `sink`. InvalidArgument for another version or a
  // `pieceSize` that is not a positive multiple of kBlockSize; exceptions of the sink pass on.
  Counts generate(int version, const Sink& sink, size_t pieceSize = 1u << 20) const;

 private:
  uint64_t size_;
  uint64_t seed_;
};

// A decimal number, with `allowSuffix` also followed by K, M or G (powers of 1024), as the image tools take sizes,
// seeds and versions on their command lines; false for anything else or a value past 64 bits.
bool parseImageNumber(const std::string& text, uint64_t& value, bool allowSuffix);

}  // namespace DedupEngine::testing
