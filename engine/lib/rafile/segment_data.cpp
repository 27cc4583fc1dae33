/*
 * Keeps one segment of an image in memory together with the ranges of it that hold valid bytes.
 * write() adds ranges, and reads first fill the gaps from a data source, so later reads of the
 * same span need no source. A write segment can be dumped to a spill file; the SegmentDataFile
 * that results remembers offset, length and checksum and verifies them on load.
 */
#include <tolvdedup-engine/rafile/segment_data.h>

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include <tolvkit/checksum/crc32.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/fs/fd_io.h>
#include <tolvkit/scoped_resource/scoped_fd.h>

namespace DedupEngine {

namespace ex = tolvkit::exception;

// Requires [start, start + size) to lie inside the expected span. The end may be touched, so a
// zero-length access there passes; two bytes at 8191 in a segment covering 4096 to 8192 reach 8193
// and are refused.
void check_vaild(uint64_t start, size_t size, uint64_t expectStart, size_t expectSize) {
  if (start < expectStart) {
    TOLV_THROW(ex::InvalidArgument, "[bug] start[%lu] should > expectStart[%lu] size[%lu] expectSize[%lu]", start,
               expectStart, size, expectSize);
  }
  if (expectStart + expectSize < start + size) {
    TOLV_THROW(ex::InvalidArgument, "[bug] over size start[%lu] expectStart[%lu] size[%lu] expectSize[%lu]", start,
               expectStart, size, expectSize);
  }
}

// data_ is initialised from owned_, so owned_ must be declared before it in the class.
SegmentData::SegmentData(uint64_t start, size_t length, DataSrcType type)
    : start_(start), length_(length), owned_(new char[length]()), data_(owned_.get()), type_(type) {}

// Borrows the array: owned_ stays empty, so the destructor does not free it. The caller must keep
// it alive and at least `length` bytes long.
SegmentData::SegmentData(uint64_t start, size_t length, DataSrcType type, char* array)
    : start_(start), length_(length), data_(array), type_(type) {
  if (array == nullptr) TOLV_THROW(ex::InvalidArgument, "[bug] segment at [%lu] without an array", start);
}

SegmentData::~SegmentData() = default;

std::unique_ptr<SegmentDataFile> SegmentData::dump(const tolvkit::Path&, uint64_t) {
  TOLV_THROW(ex::Exception, "[bug] not implemented");
}

void SegmentData::reset(uint64_t start, size_t length) {
  start_ = start;
  // With an equal length the array is kept, old bytes included; only the ranges say what is valid.
  // With another length the segment moves to memory of its own, even if its array was borrowed.
  if (length != length_) {
    owned_.reset(new char[length]());
    data_ = owned_.get();
    length_ = length;
  }
  written_.clear();
}

// Returns the recorded ranges that overlap [offset, end) as a half-open pair of iterators, equal
// when there are none. Ranges that merely touch do not count: with 100 to 200 recorded, a write of
// 200 to 300 finds nothing and becomes a range of its own.
std::pair<std::map<uint64_t, uint64_t>::iterator, std::map<uint64_t, uint64_t>::iterator> SegmentData::overlapping(
    uint64_t offset, uint64_t end) {
  // Ranges never overlap, so at most the one range that begins before `offset` can reach into it.
  auto first = written_.lower_bound(offset);
  if (first != written_.begin() && std::prev(first)->second > offset) --first;
  return {first, written_.lower_bound(end)};
}

void SegmentData::write(uint64_t offset, const char* src, size_t length) {
  check_vaild(offset, length, start_, length_);
  if (length == 0) return;
  const uint64_t end = offset + length;
  auto [first, last] = overlapping(offset, end);
  uint64_t begin = offset;
  uint64_t newEnd = end;
  // The merged bounds are taken before the erase, which invalidates these iterators. With 100 to
  // 200 and 200 to 300 recorded, a write of 150 to 250 leaves the single range 100 to 300.
  if (first != last) {
    begin = std::min(offset, first->first);
    newEnd = std::max(end, std::prev(last)->second);
    written_.erase(first, last);
  }
  std::memcpy(data_ + (offset - start_), src, length);
  written_[begin] = newEnd;
}

// Makes [offset, offset + length) valid and reports where the bytes came from. Bytes already valid
// are not fetched again, so the source cannot overwrite written data. The list covers overlapping
// ranges in full and can therefore reach beyond the request.
DataRangeList SegmentData::_fillup(uint64_t offset, size_t length, const DataSource& source) {
  check_vaild(offset, length, start_, length_);
  if (length == 0) return {};
  const uint64_t end = offset + length;
  auto [first, last] = overlapping(offset, end);
  if (first == last) {
    auto [count, list] = source(offset, data_ + (offset - start_), length);
    // Thrown before the range is recorded, so bytes from a short read do not become valid.
    if (count != length) TOLV_THROW(ex::Exception, "unexpected read ret[%lu] len[%lu]", count, length);
    written_[offset] = offset + count;
    return std::move(list);
  }

  const uint64_t begin = std::min(offset, first->first);
  const uint64_t newEnd = std::max(end, std::prev(last)->second);
  DataRangeList result;
  auto readGap = [&](uint64_t from, uint64_t to) {
    auto [count, list] = source(from, data_ + (from - start_), to - from);
    if (count != to - from) TOLV_THROW(ex::Exception, "unexpected read size[%lu] expect[%lu]", count, to - from);
    result.splice(result.end(), list);
  };
  // Walks the recorded ranges in order and fetches what lies between them. In a segment from 8192
  // to 12288 with 9192 to 10192 written, the source is asked for 1000 bytes at 8192 and, after the
  // loop, 2096 at 10192.
  uint64_t p = begin;
  for (auto it = first; it != last; ++it) {
    if (p < it->first) readGap(p, it->first);
    result.push_back({it->first, it->second - it->first, type_});
    p = it->second;
  }
  if (p < newEnd) readGap(p, newEnd);
  // Recorded only now, so a failing source leaves the valid ranges as they were.
  written_.erase(first, last);
  written_[begin] = newEnd;
  return result;
}

void SegmentData::fillup(const DataSource& source) { _fillup(start_, length_, source); }

std::pair<size_t, DataRangeList> SegmentData::read(uint64_t offset, char* buf, size_t length,
                                                   const DataSource& source) {
  DataRangeList list = _fillup(offset, length, source);
  std::memcpy(buf, data_ + (offset - start_), length);
  return {length, std::move(list)};
}

std::unique_ptr<SegmentDataFile> WriteSegmentData::dump(const tolvkit::Path& path, uint64_t lseekOffset) {
  return std::make_unique<SegmentDataFile>(*this, path, lseekOffset);
}

// The checksum is taken from memory before the write. The offset may equal the file's size, which
// appends, but not exceed it, which would leave a gap. The file must already exist, as it is
// opened without O_CREAT.
SegmentDataFile::SegmentDataFile(const SegmentData& segment, const tolvkit::Path& path, uint64_t lseekOffset)
    : start_(segment.getStart()),
      _lseekOffset(lseekOffset),
      _length(segment.getLength()),
      _crc(crc32(0, segment.getData(), segment.getLength())) {
  tolvkit::ScopedFd fd(path, O_WRONLY);
  const auto fileSize = static_cast<uint64_t>(fd.getSize());
  if (fileSize < lseekOffset) {
    TOLV_THROW(ex::InvalidArgument, "lseekOffset[%lu] > fileSize[%lu]", lseekOffset, fileSize);
  }
  tolvkit::os::pwriteAdv(fd.getFd(), segment.getData(), _length, lseekOffset);
}

SegmentDataFile::~SegmentDataFile() = default;

// The buffer is filled before the checksum is compared, so its content must not be used when this
// throws.
size_t SegmentDataFile::load(const tolvkit::Path& path, char* buffer, size_t length) const {
  if (length != _length) {
    TOLV_THROW(ex::InvalidArgument, "len[%lu] != _length[%lu] please provide same size buffer", length, _length);
  }
  tolvkit::ScopedFd fd(path, O_RDONLY);
  const size_t count = tolvkit::os::preadAdv(fd.getFd(), buffer, length, _lseekOffset);
  if (count != length) {
    TOLV_THROW(ex::DataCorrupt, "unexpected read ret[%lu] len[%lu] _lseekOffset[%lu] path[%s] pathSize[%lu]", count,
               length, _lseekOffset, path.posix_str().c_str(), static_cast<uint64_t>(fd.getSize()));
  }
  const uint32_t crc = crc32(0, buffer, length);
  if (crc != _crc) {
    TOLV_THROW(ex::DataCorrupt, "crc32 check failed _crc[%lu] crc[%lu]", static_cast<unsigned long>(_crc),
               static_cast<unsigned long>(crc));
  }
  return count;
}

// A given array is borrowed and must outlive the segment; with nullptr the segment allocates its
// own.
std::unique_ptr<SegmentData> SegmentDataFactory::createWriteSegmentData(uint64_t start, size_t length, DataSrcType type,
                                                                        char* array) {
  if (array != nullptr) return std::make_unique<WriteSegmentData>(start, length, type, array);
  return std::make_unique<WriteSegmentData>(start, length, type);
}

std::unique_ptr<SegmentData> SegmentDataFactory::createReadSegmentData(uint64_t, size_t) { return nullptr; }

}  // namespace DedupEngine
