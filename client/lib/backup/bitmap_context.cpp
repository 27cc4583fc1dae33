#include <korvi-daemon/backup/bitmap_context.h>

#include <bit>
#include <cstddef>
#include <fstream>
#include <utility>

#include <korvi-daemon/backup/system_error.h>

#include <korvi-daemon/backup/backup_log.h>

int BitmapContext::initialize(std::vector<uint8_t> bitmap, uint64_t blockSize) {
  bitmap_ = std::move(bitmap);
  blockSize_ = blockSize;
  return 0;
}

void BitmapContext::andBitmap(const BitmapContext& other) {
  // A byte only one side has keeps its value: the missing side counts as all ones.
  if (bitmap_.size() < other.bitmap_.size()) {
    bitmap_.insert(bitmap_.end(), other.bitmap_.begin() + static_cast<std::ptrdiff_t>(bitmap_.size()),
                   other.bitmap_.end());
  }
  for (size_t i = 0; i < other.bitmap_.size(); ++i) bitmap_[i] &= other.bitmap_[i];
}

void BitmapContext::orBitmap(const BitmapContext& other) {
  if (bitmap_.size() < other.bitmap_.size()) bitmap_.resize(other.bitmap_.size(), 0);
  for (size_t i = 0; i < other.bitmap_.size(); ++i) bitmap_[i] |= other.bitmap_[i];
}

void BitmapContext::resizeBlockSize(uint64_t newBlockSize) {
  if (newBlockSize == 0 || blockSize_ == 0) {
    BACKUP_LOG_ERROR(backup_log::kBitmapComponent, "cannot resize bitmap from block size %llu to %llu\n",
                     static_cast<unsigned long long>(blockSize_), static_cast<unsigned long long>(newBlockSize));
    return;
  }
  const uint64_t covered = bitmap_.size() * blockSize_;
  const uint64_t newLength = covered / newBlockSize + (covered % newBlockSize != 0 ? 1 : 0);
  std::vector<uint8_t> resized(newLength, 0);
  for (uint64_t k = 0; k < newLength * 8; ++k) {
    if (isIntervalMeaningful(k * newBlockSize, newBlockSize)) resized[k / 8] |= static_cast<uint8_t>(1u << (k % 8));
  }
  bitmap_ = std::move(resized);
  blockSize_ = newBlockSize;
}

bool BitmapContext::isIntervalMeaningful(uint64_t offset, uint64_t length) const {
  if (blockSize_ == 0) {
    BACKUP_LOG_ERROR(backup_log::kBitmapComponent, "bitmap has no block size, request block %llu %llu\n",
                     static_cast<unsigned long long>(offset), static_cast<unsigned long long>(length));
    return true;
  }
  if (length == 0) return false;
  const uint64_t first = offset / blockSize_;
  const uint64_t end = (offset + length) / blockSize_ + ((offset + length) % blockSize_ != 0 ? 1 : 0);
  if (end > bitmap_.size() * 8) {
    BACKUP_LOG_INFO(backup_log::kBitmapComponent,
                    "request block %llu %llu is greater than that in bitmap (length %d)\n",
                    static_cast<unsigned long long>(offset), static_cast<unsigned long long>(length),
                    static_cast<int>(bitmap_.size()));
    return true;
  }
  for (uint64_t block = first; block < end; ++block) {
    if ((bitmap_[block / 8] >> (block % 8)) & 1u) return true;
  }
  return false;
}

double BitmapContext::getMeaningfulPercentage() const {
  if (bitmap_.empty()) return 1.0;
  uint64_t marked = 0;
  for (uint8_t byte : bitmap_) marked += static_cast<uint64_t>(std::popcount(byte));
  return static_cast<double>(marked) / static_cast<double>(bitmap_.size() * 8);
}

int BitmapContext::dumpToFile(const std::string& path) const {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out.is_open()) {
    BACKUP_LOG_ERROR(backup_log::kBitmapComponent, "Failed to open file '%s', %d\n", path.c_str(),
                     getSystemErrorCode());
    return -1;
  }
  out.write(reinterpret_cast<const char*>(bitmap_.data()), static_cast<std::streamsize>(bitmap_.size()));
  return 0;
}
