/*
 * Stores incoming chunks as plain bytes in a backing file and keeps a sorted in-memory list of
 * ranges that maps file offsets to positions in it. Zero ranges live in the list alone and take no
 * stored bytes. A read binary searches the list, cuts the ranges to the request and the data
 * budget, then copies the stored bytes of the chosen pieces into one block. Offsets must grow from
 * push to push. Space is released from the front, and searches start at the first range still
 * kept.
 */
#include <tolvdedup-engine/reader/backup_data_buffer.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include <zstd.h>

#include <tolvdedup-engine/repository/compress_type.h>
#include <tolvdedup-engine/repository/job.h>
#include <tolvdedup-engine/repository/repository.h>
#include <tolvdedup-engine/util/exception.h>
#include <tolvdedup-engine/util/virtual_file.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/fs/dir.h>
#include <tolvkit/log/log.h>

namespace DedupEngine::reader {

namespace {

namespace dex = tolvkit::exception::DedupEngine;
using ull = unsigned long long;
using ll = long long;

constexpr uint64_t kChunkBytes = 4096;

OffsetRange rangeOf(const CBT& cbt) { return {cbt.offset, cbt.offset + cbt.len}; }

}  // namespace

// Drops the head of the entry in place. The cut must fall strictly inside, so the entry never
// becomes empty, and dataOff moves by the same amount to stay on the byte that belongs to the new
// offset.
void CBTProtected::ltrim(uint64_t at) {
  if (at <= offset || at >= offset + len) {
    TOLV_THROW(dex::DedupException, "Range of trim should be in the range of CBT: [%lld],  cbt[%s]", ll(at),
               str().c_str());
  }
  const uint64_t cut = at - offset;
  len -= cut;
  offset = at;
  if (!isZero) dataOff += cut;
}

// Returns a cut copy and leaves this entry as it is; unlike ltrim, both borders may coincide with
// the entry's own. For data at 8192 stored at 100, a piece from 10000 is stored at 10000 - 8192 +
// 100 = 1908.
CBTProtected CBTProtected::trim(uint64_t start, uint64_t length) const {
  if (start < offset || start + length > offset + len) {
    TOLV_THROW(dex::DedupException, "Range of trim [%lld, %lld] should be in the range of CBT[%s]", ll(start),
               ll(length), str().c_str());
  }
  CBT piece(start, length, isZero, Source::None);
  piece.validate();
  return CBTProtected(piece, isZero ? 0 : start - offset + dataOff);
}

// Ranges are half open, so [20, 30) and [30, 40) touch without a hole. An overlap means the list
// has lost its order, and raises.
bool hasHole(const OffsetRange& current, const OffsetRange& next) {
  if (next.first < current.second) {
    TOLV_THROW(dex::DedupException, "Impossible! not incremental range: current[%llu], next[%llu]", ull(current.second),
               ull(next.first));
  }
  return next.first > current.second;
}

// Moves a position that lies before the range up to its start and keeps one inside it. For the
// range [20480, 24576), 16384 gives 20480 and 21000 stays; 24576 is already past the end and
// raises.
uint64_t seekToDataOff(uint64_t at, const OffsetRange& range) {
  if (at >= range.second) {
    TOLV_THROW(dex::DedupException, "offset [%llu], next cbt [%llu][%llu]", ull(at), ull(range.first),
               ull(range.second));
  }
  return std::max(at, range.first);
}

// Finds the range that holds off, or else the first one after it if it starts before off + len.
// The index means something only when the flag is true. The ranges must be sorted and must not
// overlap.
std::pair<bool, uint64_t> BinarySearchRange::search(uint64_t begin, uint64_t end, uint64_t off, uint64_t len) const {
  for (;;) {
    if (begin > end) {
      TOLV_THROW(dex::DedupException,
                 "Impossible! begin shouldn't be larger than end: begin[%llu], end[%llu], offset[%llu], len[%llu]",
                 ull(begin), ull(end), ull(off), ull(len));
    }
    const uint64_t mid = begin + (end - begin) / 2;
    const OffsetRange cur = rangeAt_(mid);
    if (cur.first <= off && off < cur.second) return {true, mid};
    const uint64_t reqEnd = off + len;
    // Neighbours are checked against first_ and last_, the limits of the whole list, and not
    // against the shrinking begin and end, so a hole at the edge of the current window is still
    // seen.
    if (mid != last_) {
      const OffsetRange next = rangeAt_(mid + 1);
      // With ranges [30, 40) and [100, 110), off 40 lies in the hole: len 61 reaches to 101 and
      // finds the second range, while len 60 ends at 100 and finds nothing.
      if (hasHole(cur, next) && cur.second <= off && off < next.first) {
        return next.first < reqEnd ? std::pair<bool, uint64_t>{true, mid + 1} : std::pair<bool, uint64_t>{false, 0};
      }
    }
    if (mid == first_) {
      if (off < cur.first) {
        return cur.first < reqEnd ? std::pair<bool, uint64_t>{true, mid} : std::pair<bool, uint64_t>{false, 0};
      }
    } else {
      const OffsetRange prev = rangeAt_(mid - 1);
      if (hasHole(prev, cur) && prev.second <= off && off < cur.first) {
        return cur.first < reqEnd ? std::pair<bool, uint64_t>{true, mid} : std::pair<bool, uint64_t>{false, 0};
      }
    }
    // The tests on begin and end keep the window from becoming empty, and mid - 1 from wrapping at
    // 0. An offset past the last range ends in the final branch as not found.
    if (off < cur.first && begin < mid) {
      end = mid - 1;
    } else if (off >= cur.second && mid < end) {
      begin = mid + 1;
    } else {
      return {false, 0};
    }
  }
}

DataWrap::DataWrap(uint32_t size) : data(size ? std::make_unique<char[]>(size) : nullptr), len(size) {
  if (size == 0) TOLV_THROW(tolvkit::exception::Exception, "size should NOT be 0: [%d]", 0);
}

DataWrap::DataWrap(std::unique_ptr<char[]> bytes, uint32_t length) : data(std::move(bytes)), len(length) {
  if (length == 0) {
    data.reset();
    TOLV_THROW(tolvkit::exception::Exception, "size should NOT be 0: [%d]", 0);
  }
}

char* DataWrap::get() const {
  if (!data) TOLV_THROW(tolvkit::exception::Exception, "no data");
  return data.get();
}

// Copies both parts into a new block and leaves other unchanged. Pointers taken from get() before
// the call are no longer valid after it.
void DataWrap::append(const std::unique_ptr<DataWrap>& other) {
  if (!other) TOLV_THROW(tolvkit::exception::Exception, "should NOT be nullptr");
  auto joined = std::make_unique<char[]>(uint64_t(len) + other->len);
  // get() raises when there is no data, so an empty target has to skip this copy.
  if (len > 0) std::memcpy(joined.get(), get(), len);
  std::memcpy(joined.get() + len, other->get(), other->len);
  data = std::move(joined);
  len += other->len;
}

struct BackupDataBuffer::Impl {
  // The low byte of id alone picks the directory: 7 and 263 lead to the same one.
  Impl(const tolvkit::Path& root, uint32_t id) : file(root, getBaseDir(static_cast<uint8_t>(id & 0xff))) {}

  VirtualFile file;
  std::vector<CBTProtected> cbts;
  // Index of the first entry searches may return. Released entries before it stay in the vector
  // until clean().
  uint64_t firstIdx = 0;

  void append(const CBT& range, uint64_t dataOff) {
    // A merge drops dataOff, since the entry keeps the position of its first byte. This holds
    // because data chunks that are adjacent in the file are also written back to back in the
    // store.
    if (!cbts.empty() && cbts.back().tryExpand(range)) return;
    cbts.emplace_back(range, dataOff);
  }

  std::pair<bool, uint64_t> seek(uint64_t off, uint64_t len) const {
    // Without this check, an empty list would wrap size() - 1, and a firstIdx at the end would
    // make the search raise.
    if (cbts.empty() || firstIdx >= cbts.size()) return {false, 0};
    BinarySearchRange search(firstIdx, cbts.size() - 1, [this](uint64_t i) { return rangeOf(cbts[i]); });
    return search.search(firstIdx, cbts.size() - 1, off, len);
  }

  // Collects the pieces from off onwards into out and returns how many data bytes they hold; no
  // bytes are read yet. It stops at a hole, at the end of the request, or at a data entry when the
  // budget is spent.
  uint32_t readProtectCBT(uint64_t index, uint64_t off, uint64_t len, uint32_t maxDataSize,
                          std::list<CBTProtected>& out) const {
    if (index >= cbts.size()) return 0;
    const uint64_t reqEnd = off + len;
    uint64_t cur = seekToDataOff(off, rangeOf(cbts[index]));
    uint64_t dataSize = 0;
    for (uint64_t i = index; i < cbts.size(); ++i) {
      const CBTProtected& entry = cbts[i];
      // A piece cut by the budget ends before the next entry starts, so this test also ends the
      // read after a cut.
      if (!out.empty() && entry.offset != cur) break;
      if (dataSize > maxDataSize) {
        TOLV_THROW(dex::DedupException, "impossible: current offset [%lld]  dataSize[%lld], maxDataSize[%llu]", ll(cur),
                   ll(dataSize), ull(maxDataSize));
      }
      if (cur > reqEnd)
        TOLV_THROW(dex::DedupException, "impossible: current offset [%lld] > endOff[%lld]", ll(cur), ll(reqEnd));
      if (cur == reqEnd) break;
      // Zero entries need no buffer space, so they still pass here. With a budget of 8192, a read
      // from 8192 takes data up to 16384 and the zero range behind it, then stops at the data
      // after that.
      if (!entry.isZero && dataSize == maxDataSize) break;
      const uint64_t entryEnd = entry.offset + entry.len;
      uint64_t stop = std::min(entryEnd, reqEnd);
      if (!entry.isZero) stop = std::min(stop, cur + (maxDataSize - dataSize));
      if (cur == entry.offset && stop == entryEnd) {
        out.push_back(entry);
      } else {
        out.push_back(entry.trim(cur, stop - cur));
      }
      if (!entry.isZero) dataSize += out.back().len;
      cur = out.back().offset + out.back().len;
    }
    return static_cast<uint32_t>(dataSize);
  }
};

BackupDataBuffer::BackupDataBuffer(const tolvkit::Path& root, uint32_t id) : impl_(std::make_unique<Impl>(root, id)) {}
BackupDataBuffer::~BackupDataBuffer() = default;

tolvkit::Path BackupDataBuffer::getBaseDir(uint8_t id) {
  tolvkit::Path dir(REPO_DIR_BACKUP_BUFFER);
  return dir.join(std::to_string(unsigned{id}));
}

tolvkit::Path BackupDataBuffer::getBaseDir(const tolvkit::Path& root, uint8_t id) {
  tolvkit::Path dir = root;
  return dir.join(getBaseDir(id));
}

// Removes the whole buffer directory first, with the subdirectories of every id, so nothing from
// an earlier run remains under it.
void BackupDataBuffer::createBaseDir(const tolvkit::Path& root) {
  removeBaseDir(root);
  tolvkit::mkdirRecursive(root, REPO_DIR_BACKUP_BUFFER);
}

void BackupDataBuffer::removeBaseDir(const tolvkit::Path& root) {
  tolvkit::Path dir = root;
  dir.join(REPO_DIR_BACKUP_BUFFER);
  TOLV_LOG_ERROR("Clean [%s]", dir.posix_str().c_str());
  tolvkit::rmdir_recursively(dir);
}

void BackupDataBuffer::pushBack(const ChunkInfo& chunk) {
  if (chunk.type == ChunkType::Hole || chunk.type == ChunkType::Zero) {
    TOLV_THROW(dex::DedupException, "invalid chunk type: chunk[%s]", chunk.str().c_str());
  }
  // Each range counts 4096 file bytes and reads copy stored bytes out as they are: a chunk that arrived compressed
  // is kept as its plain bytes, and one of any other size would shift every later read.
  std::unique_ptr<char[]> plain;
  const char* bytes = chunk.data.get();
  if (chunk.encoding == static_cast<uint8_t>(CompressType::ZSTD)) {
    plain = std::make_unique<char[]>(kChunkBytes);
    // The output buffer holds exactly one chunk, so a frame with more content fails in ZSTD, and
    // one with less shows in got. Missing bytes count as 0 and are refused the same way.
    const size_t got = bytes ? ZSTD_decompress(plain.get(), kChunkBytes, bytes, chunk.length) : 0;
    if (ZSTD_isError(got) || got != kChunkBytes) {
      TOLV_THROW(tolvkit::exception::DataCorrupt, "invalid compressed chunk: chunk[%s], stored[%llu], err[%s]",
                 chunk.str().c_str(), ull(chunk.length), ZSTD_isError(got) ? ZSTD_getErrorName(got) : "short chunk");
    }
    bytes = plain.get();
  } else if (!bytes || chunk.length != kChunkBytes) {
    TOLV_THROW(dex::DedupException, "invalid chunk size: chunk[%s]", chunk.str().c_str());
  }
  CBT range(chunk.offset, kChunkBytes, false, CBT::Source::None);
  range.validate();
  // This must happen before the write. Bytes stored for a refused range would sit between two
  // chunks whose ranges later merge, and reads of the second would then return the wrong bytes.
  if (!impl_->cbts.empty() && range.offset < impl_->cbts.back().offset + impl_->cbts.back().len) {
    impl_->cbts.back().tryExpand(range);  // raises: ranges only grow
  }
  const uint64_t dataOff = impl_->file.write(bytes, static_cast<uint32_t>(kChunkBytes));
  impl_->append(range, dataOff);
}

void BackupDataBuffer::pushBack(const CBT& zeroRange) {
  if (!zeroRange.isZero) TOLV_THROW(dex::DedupException, "invalid CBT type: cbt[%s]", zeroRange.str().c_str());
  // The 0 is a filler: zero entries own no stored bytes and their dataOff is not read.
  impl_->append(zeroRange, 0);
}

// Releases what lies before offset. cut gathers the position in the store up to which bytes can
// go; it stays unset when only zero ranges were passed, and the store is then left alone.
void BackupDataBuffer::punchHole(uint64_t offset) {
  Impl& d = *impl_;
  std::optional<uint64_t> cut;
  for (uint64_t i = d.firstIdx; i < d.cbts.size(); ++i) {
    CBTProtected& entry = d.cbts[i];
    if (entry.offset >= offset) {
      d.firstIdx = i;
      break;
    }
    if (offset < entry.offset + entry.len) {
      // With data [0, 16384) stored at 0 and offset 6000, the entry becomes [6000, 16384) and the
      // store is released up to 6000.
      entry.ltrim(offset);
      d.firstIdx = i;
      if (!entry.isZero) cut = entry.dataOff;
      break;
    }
    if (!entry.isZero) cut = entry.dataOff + entry.len;
  }
  if (cut) d.file.punchHole(*cut);
}

// The entries hold positions in the file, so both have to be reset together; afterwards offsets
// may start from 0 again.
void BackupDataBuffer::clean() {
  impl_->file.reset();
  impl_->cbts.clear();
  impl_->firstIdx = 0;
}

std::pair<bool, uint64_t> BackupDataBuffer::getFirstOffset(uint64_t off, uint64_t len) const {
  const auto [found, index] = impl_->seek(off, len);
  if (!found) return {false, 0};
  return {true, seekToDataOff(off, rangeOf(impl_->cbts[index]))};
}

DataReadResult BackupDataBuffer::readUntilHole(uint64_t off, uint64_t len, uint32_t maxDataSize) {
  if (len == 0) TOLV_THROW(dex::DedupException, "len should NOT be zero");
  DataReadResult result;
  const auto [found, index] = impl_->seek(off, len);
  if (!found) {
    result.endOffset = off + len;
    return result;
  }
  std::list<CBTProtected> pieces;
  // Choosing the pieces first gives the exact total, so one allocation holds the data of all of
  // them.
  const uint32_t dataSize = impl_->readProtectCBT(index, off, len, maxDataSize, pieces);
  // A search hit normally yields at least one piece. A maxDataSize of 0 on a data entry yields
  // none and ends here.
  if (pieces.empty()) {
    TOLV_THROW(dex::DedupException, "impossible that no cbt is found: [%lld],[%lld],[%d]", ll(off), ll(len),
               static_cast<int>(maxDataSize));
  }
  // A result made of zero ranges alone keeps data null.
  if (dataSize > 0) result.data = std::make_unique<DataWrap>(dataSize);
  uint32_t done = 0;
  for (const auto& piece : pieces) {
    if (!piece.isZero) {
      if (!result.data || done >= dataSize) {
        TOLV_THROW(dex::DedupException, "impossible, no data alloc but return DATA cbt [%llu], dataSize[%u], done[%u]",
                   ull(piece.offset), dataSize, done);
      }
      if (piece.len > dataSize - done) {
        TOLV_THROW(dex::DedupException, "impossible, buffer size should be enough buf remain[%lld], [%lld]",
                   ll(dataSize - done), ll(piece.len));
      }
      const uint32_t got = impl_->file.read(piece.dataOff, result.data->get() + done, static_cast<uint32_t>(piece.len));
      if (got != piece.len) {
        TOLV_THROW(dex::DedupException, "read size does NOT match [%lld], [%lld]", ll(got), ll(piece.len));
      }
      done += got;
    }
    // Copies just the CBT part, so the position in the store is not handed to the caller.
    result.cbts.push_back(static_cast<const CBT&>(piece));
  }
  result.endOffset = pieces.back().offset + pieces.back().len;
  return result;
}

}  // namespace DedupEngine::reader
