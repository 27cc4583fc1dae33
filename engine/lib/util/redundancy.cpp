/*
 * Builds a trailer for a run of data and uses it to rebuild damage that lies within two
 * neighbouring blocks. The trailer holds a 16-byte head, one cumulative CRC per block and an XOR
 * parity window of up to two blocks, in which even and odd blocks take separate halves. Data goes
 * through scan in order, and flush closes the last block, serializes the trailer and resets the
 * object. dataRecover loads a trailer through Format, finds the first block whose CRC fails, XORs
 * the other blocks out of the window and proves the result against the final CRC.
 */
#include <tolvdedup-engine/util/redundancy.h>

#include <algorithm>
#include <cstring>
#include <exception>

#include <tolvkit/checksum/crc32.h>
#include <tolvkit/log/log.h>

#include <tolvdedup-engine/util/big_endian.h>
#include <tolvdedup-engine/util/exception.h>
#include <tolvdedup-engine/util/file_util.h>

namespace DedupEngine {

namespace ex = tolvkit::exception;

namespace {

constexpr uint8_t REDUNDANCY_MAGIC[2] = {'R', 'D'};
constexpr size_t CRC_PIECE = 8192;
constexpr size_t RECOVER_PIECE = 16384;

// Rounds up without computing value + divisor - 1, which could wrap. 800 / 128 gives 7, and 0
// gives 0.
uint64_t ceilDiv(uint64_t value, uint64_t divisor) { return value / divisor + (value % divisor != 0 ? 1 : 0); }

// Data shorter than two blocks never reaches the upper window positions, so they are not stored:
// 100 bytes with block size 128 need 100. Widening before the doubling keeps large block sizes
// from wrapping.
uint64_t windowBytes(uint64_t dataLength, uint32_t blockSize) {
  return std::min<uint64_t>(uint64_t{blockSize} * 2, dataLength);
}

[[noreturn]] void throwBadFormat(const tolvkit::Path& path) {
  TOLV_THROW(ex::DataCorrupt, "Invalid redundancy format[%s]", path.posix_str().c_str());
}

[[noreturn]] void throwShortData(const tolvkit::Path& path) {
  TOLV_THROW(ex::DataCorrupt, "invalid file size[%s]", path.posix_str().c_str());
}

// Continues `crc` over `length` bytes read from `offset` in 8 KiB pieces.
uint32_t calculate_crc(uint32_t crc, uint64_t length, const RedundancyReader& read, uint64_t offset,
                       const tolvkit::Path& path) {
  char buffer[CRC_PIECE];
  while (length > 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(length, CRC_PIECE));
    if (read(buffer, want, offset) < want) throwShortData(path);
    crc = crc32(crc, buffer, want);
    length -= want;
    offset += want;
  }
  return crc;
}

}  // namespace

// ---- Redundancy::Format ----

Redundancy::Format::Format(uint32_t blockSize) : blockSize_(blockSize) {
  if (blockSize < MIN_BLOCK_SIZE) TOLV_THROW(ex::InvalidArgument, "invalid coverage[%u]", blockSize);
  // The final length is unknown while writing, so the window gets its full two blocks here.
  parity_.assign(size_t{blockSize} * 2, 0);
}

// Loads a trailer; `crc` is the CRC of all the data it covers. Checks run from cheap to costly,
// and the arrays are sized only after the head has passed. A different data length counts as a
// wrong argument, not as corruption.
Redundancy::Format::Format(const RedundancyReader& read, uint64_t offset, uint64_t dataLength, uint32_t crc,
                           const tolvkit::Path& path) {
  uint8_t head[HEAD_SIZE];
  if (read(reinterpret_cast<char*>(head), HEAD_SIZE, offset) < HEAD_SIZE ||
      std::memcmp(head, REDUNDANCY_MAGIC, 2) != 0) {
    throwBadFormat(path);
  }
  if (be::load16(head + 2) != 0) TOLV_THROW(ex::DedupEngine::NotSupportNewerVersion, "[%s]", path.posix_str().c_str());
  if (be::load64(head + 8) != dataLength) {
    TOLV_THROW(ex::InvalidArgument, "invalid data size[%llu][%s]", static_cast<unsigned long long>(dataLength),
               path.posix_str().c_str());
  }
  blockSize_ = be::load32(head + 4);
  // The block size comes from the file: refuse one that cannot be valid, and a trailer
  // the file cannot hold, before sizing anything by it.
  if (blockSize_ < MIN_BLOCK_SIZE) throwBadFormat(path);
  const uint64_t size = Redundancy::getSize(dataLength, blockSize_);
  char last;
  // Reading the last byte proves that the whole trailer is there before memory is allocated for
  // it. The first test keeps offset + size from wrapping.
  if (offset > UINT64_MAX - size || read(&last, 1, offset + size - 1) < 1) throwBadFormat(path);

  const uint64_t count = ceilDiv(dataLength, blockSize_);
  std::vector<uint8_t> stored(static_cast<size_t>(count) * 4);
  if (read(reinterpret_cast<char*>(stored.data()), stored.size(), offset + HEAD_SIZE) < stored.size()) {
    throwBadFormat(path);
  }
  crcs_.resize(static_cast<size_t>(count));
  for (size_t i = 0; i < crcs_.size(); ++i) crcs_[i] = be::load32(stored.data() + 4 * i);
  // The CRCs are cumulative, so the last one covers all the data and must equal the caller's.
  // Empty data has none to compare.
  if (!crcs_.empty() && crcs_.back() != crc) {
    TOLV_THROW(ex::DataCorrupt, "redundancy data crc not match[%u][%u][%s]", crcs_.back(), crc,
               path.posix_str().c_str());
  }
  // Checking and repair touch window positions below min(2B, L) only.
  parity_.assign(static_cast<size_t>(windowBytes(dataLength, blockSize_)), 0);
  if (read(reinterpret_cast<char*>(parity_.data()), parity_.size(), offset + HEAD_SIZE + stored.size()) <
      parity_.size()) {
    throwBadFormat(path);
  }
}

bool Redundancy::Format::isSameCrc(size_t index, uint32_t crc) const {
  if (index >= crcs_.size()) {
    TOLV_THROW(ex::DedupEngine::DedupException, "invalid step crc idx[%zu][%zu]", index, crcs_.size());
  }
  return crcs_[index] == crc;
}

// Needs one CRC for each started block, so flush must add the CRC of a partial last block before
// calling this.
std::pair<std::unique_ptr<char[]>, size_t> Redundancy::Format::output(uint64_t dataLength) const {
  if (crcs_.size() != ceilDiv(dataLength, blockSize_)) {
    TOLV_THROW(ex::DedupEngine::DedupException, "invalid workflow[%u][%llu][%zu]", blockSize_,
               static_cast<unsigned long long>(dataLength), crcs_.size());
  }
  const size_t size = static_cast<size_t>(Redundancy::getSize(dataLength, blockSize_));
  auto bytes = std::make_unique<char[]>(size);  // zeroed
  auto* out = reinterpret_cast<uint8_t*>(bytes.get());
  std::memcpy(out, REDUNDANCY_MAGIC, 2);
  be::store16(out + 2, 0);
  be::store32(out + 4, blockSize_);
  be::store64(out + 8, dataLength);
  for (size_t i = 0; i < crcs_.size(); ++i) be::store32(out + HEAD_SIZE + 4 * i, crcs_[i]);
  // A trailer read back for no data holds no parity window at all.
  const auto window = static_cast<size_t>(windowBytes(dataLength, blockSize_));
  if (window > 0) std::memcpy(out + HEAD_SIZE + 4 * crcs_.size(), parity_.data(), window);
  return {std::move(bytes), size};
}

// ---- Redundancy ----

Redundancy::Redundancy(uint32_t blockSize) : format_(std::make_unique<Format>(blockSize)) {}

// Resumes a trailer so that more data can be scanned behind dataLength bytes. The loaded length
// and CRC become the running state.
Redundancy::Redundancy(uint32_t blockSize, const RedundancyReader& read, uint64_t offset, uint64_t dataLength,
                       uint32_t crc, const tolvkit::Path& path)
    : format_(std::make_unique<Format>(read, offset, dataLength, crc, path)), length_(dataLength), crc_(crc) {
  if (format_->blockSize_ != blockSize) TOLV_THROW(ex::InvalidArgument, "Mismatch resume coverage[%u]", blockSize);
  // The CRC of a partial last block is appended again when that block completes or the trailer closes.
  if (dataLength % blockSize != 0) format_->crcs_.pop_back();
  // Positions the data never reached have had nothing XORed in, so zero is their correct parity.
  format_->parity_.resize(size_t{blockSize} * 2, 0);
}

// Warns when covered data was never flushed; flush and reset set length_ to 0 and so prevent it. A
// resumed object starts with its loaded length and therefore warns even if nothing was added.
Redundancy::~Redundancy() {
  if (length_ > 0 && std::uncaught_exceptions() == 0) TOLV_LOG_WARN("destruct Redundancy flush to disk");
}

uint64_t Redundancy::scan(const void* data, size_t length) {
  const uint64_t block = format_->blockSize_;
  const auto* bytes = static_cast<const uint8_t*>(data);
  uint64_t pos = length_;
  while (length > 0) {
    // A piece ends at the block border at the latest, so the CRC is taken exactly there and the
    // parity never runs past the window. With block size 128 and length_ 100, 200 bytes split into
    // 28, 128 and 44, at window positions 100, 128 and 0.
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(length, block - pos % block));
    calculateParity(bytes, piece, format_->parity_.data() + pos % (block * 2));
    crc_ = crc32(crc_, bytes, piece);
    bytes += piece;
    length -= piece;
    pos += piece;
    if (pos % block == 0) format_->addCrc(crc_);
  }
  length_ = pos;
  return length_;
}

Redundancy::Trailer Redundancy::flush() {
  // A length that is a multiple of the block size already had its last CRC added by scan; adding
  // it again would make output refuse the count.
  if (length_ % format_->blockSize_ != 0) format_->addCrc(crc_);
  auto [bytes, size] = format_->output(length_);
  // length_ and crc_ must be copied out before reset clears them.
  Trailer trailer{std::move(bytes), size, length_, crc_};
  reset();
  return trailer;
}

void Redundancy::reset() {
  std::fill(format_->parity_.begin(), format_->parity_.end(), 0);
  format_->crcs_.clear();
  length_ = 0;
  crc_ = 0;
}

uint64_t Redundancy::getSize(uint64_t dataLength, uint32_t blockSize) {
  // At most 16 + L/32 + 4 + L: only a length near 2^64 overflows, and no file holds that.
  return HEAD_SIZE + 4 * ceilDiv(dataLength, blockSize) + windowBytes(dataLength, blockSize);
}

// ---- recovery ----

RecoveredData dataRecover(uint64_t dataLength, uint32_t crc, const RedundancyReader& readData, uint64_t dataOffset,
                          const RedundancyReader& readTrailer, uint64_t trailerOffset, const tolvkit::Path& path) {
  Redundancy::Format format(readTrailer, trailerOffset, dataLength, crc, path);
  const uint64_t block = format.blockSize_;
  uint8_t* window = format.parity_.data();
  // The block size comes from the file: a piece never exceeds the data it checks.
  const uint64_t wholePiece = block <= RECOVER_PIECE - 1 ? block * (RECOVER_PIECE / block) : block;
  const auto pieceSize = static_cast<size_t>(std::max<uint64_t>(std::min(wholePiece, dataLength), 1));
  std::vector<char> piece(pieceSize);

  // Pass 1: find the first block whose cumulative CRC fails, and XOR every other
  // block out of the parity so that the window holds that block and the next.
  bool damaged = false;
  uint64_t bad = 0;
  uint32_t running = 0;
  uint64_t index = 0;
  for (uint64_t pos = 0; pos < dataLength;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(pieceSize, dataLength - pos));
    if (readData(piece.data(), want, dataOffset + pos) < want) throwShortData(path);
    for (size_t at = 0; at < want; at += static_cast<size_t>(block), ++index) {
      const size_t length = static_cast<size_t>(std::min<uint64_t>(block, want - at));
      // The CRC is cumulative, so after the first failure it says nothing about later blocks.
      // Damage beyond bad + 1 shows only in the final check.
      if (!damaged) {
        running = crc32(running, piece.data() + at, length);
        if (!format.isSameCrc(static_cast<size_t>(index), running)) {
          damaged = true;
          bad = index;
        }
      }
      // XORing a block in again cancels it. If block 3 fails, 3 and 4 are skipped, leaving block 3
      // in the odd half and block 4 in the even half.
      if (!damaged || (index != bad && index != bad + 1)) {
        calculateParity(piece.data() + at, length, window + (index % 2) * block);
      }
    }
    pos += want;
  }
  if (!damaged) return {};

  // Pass 2: rebuild blocks bad and bad + 1 and prove them against the final CRC.
  const uint64_t first = bad * block;
  const size_t count = static_cast<size_t>(std::min<uint64_t>(dataLength - first, block * 2));
  std::vector<char> stored(count);
  if (readData(stored.data(), count, dataOffset + first) < count) throwShortData(path);
  std::vector<char> rebuilt(count);
  for (size_t s = 0; s < count; ++s) rebuilt[s] = static_cast<char>(window[(first + s) % (block * 2)]);
  // Computes the CRC as if the rebuilt bytes were in place: stored data before them, the rebuilt
  // blocks, then the stored rest. Damage elsewhere or in the parity makes it differ.
  uint32_t check = calculate_crc(0, first, readData, dataOffset, path);
  check = crc32(check, rebuilt.data(), count);
  if (first + count < dataLength) {
    check = calculate_crc(check, dataLength - first - count, readData, dataOffset + first + count, path);
  }
  if (check != crc) {
    TOLV_THROW(ex::DataCorrupt, "failed to recover[%s], dataSize[%llu], crc[%u][%u]", path.posix_str().c_str(),
               static_cast<unsigned long long>(dataLength), crc, check);
  }

  size_t from = 0;
  while (from < count && rebuilt[from] == stored[from]) ++from;
  RecoveredData result;
  result.offset = first + from;
  // The rebuilt bytes match the stored ones when a CRC entry in the trailer was damaged and the
  // data was not, so there is nothing to write back.
  if (from == count) return result;
  // Trims equal bytes at the end too: differences at 5 and 9 give a length of 5, including the
  // equal bytes between them.
  size_t last = count - 1;
  while (last > from && rebuilt[last] == stored[last]) --last;
  result.length = static_cast<uint32_t>(last - from + 1);
  result.bytes = std::make_unique<char[]>(result.length);
  std::memcpy(result.bytes.get(), rebuilt.data() + from, result.length);
  return result;
}

}  // namespace DedupEngine
