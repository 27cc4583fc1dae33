// A bitmap of the blocks of a disk or image: bit j of byte i marks block 8 * i + j, each block
// `getBlockSize()` bytes long; a set bit marks a block whose contents matter. A plain value: copies
// share nothing, and it has no lock (one thread at a time, or the owner serialises). Nothing throws
// of its own; only dumpToFile reports a failure.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class BitmapContext {
 public:
  BitmapContext() = default;

  // Replaces bitmap and block size. Returns 0.
  int initialize(std::vector<uint8_t> bitmap, uint64_t blockSize);

  size_t getBitmapLength() const { return bitmap_.size(); }
  // Valid until the bitmap changes; null for an empty bitmap.
  const uint8_t* getBitmap() const { return bitmap_.empty() ? nullptr : bitmap_.data(); }
  // 0 until initialize sets it.
  uint64_t getBlockSize() const { return blockSize_; }

  // Bytewise AND / OR with `other`; the longer bitmap's tail is kept. Block sizes are not
  // compared: both are expected to use the same one.
  void andBitmap(const BitmapContext& other);
  void orBitmap(const BitmapContext& other);

  // Re-expresses the bitmap at `newBlockSize`: a new block is marked when any old block it
  // overlaps is, or when it reaches past the old bitmap. A zero size on either side changes
  // nothing (ERROR line).
  void resizeBlockSize(uint64_t newBlockSize);

  // Whether [offset, offset + length) touches a marked block. A range reaching past the bitmap
  // counts as meaningful (INFO line), as does any range while the block size is 0 (ERROR line);
  // an empty range touches nothing.
  bool isIntervalMeaningful(uint64_t offset, uint64_t length) const;

  // Fraction of marked bits; 1.0 for an empty bitmap.
  double getMeaningfulPercentage() const;

  // Writes the raw bitmap bytes to `path`, created or truncated. 0, or -1 with an ERROR line
  // naming the system error when the file cannot be opened.
  int dumpToFile(const std::string& path) const;

 private:
  std::vector<uint8_t> bitmap_;
  uint64_t blockSize_ = 0;
};
