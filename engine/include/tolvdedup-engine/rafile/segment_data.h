// One 4096-byte segment of a random-access image buffered on the caller's side, with
// the record of which byte ranges inside it are valid, and its spill record.
//
// A segment accepts writes anywhere inside it, fills the bytes nobody wrote from a
// data source (asking only for those), answers reads with the source of every byte,
// and spills itself into a file and comes back with a CRC-32 check.
//
// Not thread-safe: a segment belongs to one buffer, used by one thread at a time.
// Errors: InvalidArgument for ranges outside the segment, Exception when a source
// delivers a wrong count (the valid ranges are then unchanged), DataCorrupt when a
// spilled segment comes back short or with another CRC; file errors by errno.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>

#include <tolvdedup-engine/rafile/data_range.h>
#include <tolvkit/path/path.h>

namespace DedupEngine {

class SegmentDataFile;

// Throws InvalidArgument unless [start, start + size) lies inside [expectStart, expectStart + expectSize).
void check_vaild(uint64_t start, size_t size, uint64_t expectStart, size_t expectSize);

class SegmentData {
 public:
  // A zero-filled segment with no valid range; its ranges report `type`.
  SegmentData(uint64_t start, size_t length, DataSrcType type);
  // The same on `array` (`length` zero bytes), which the segment borrows: it must outlive the segment.
  SegmentData(uint64_t start, size_t length, DataSrcType type, char* array);
  SegmentData(const SegmentData&) = delete;
  SegmentData& operator=(const SegmentData&) = delete;
  virtual ~SegmentData();

  // Writes the whole segment (valid or not) at `lseekOffset` of an existing file and
  // returns the record to load it back. Only segments that writers create can spill.
  virtual std::unique_ptr<SegmentDataFile> dump(const tolvkit::Path& path, uint64_t lseekOffset);

  // Moves the segment to `start` with no valid range; the array is kept when the
  // length is unchanged (otherwise the segment owns a new zero-filled one).
  void reset(uint64_t start, size_t length);
  // Copies the bytes in and merges the range with every valid range it overlaps
  // (ranges that only touch stay apart).
  void write(uint64_t offset, const char* src, size_t length);
  // Fills the gaps of [offset, offset + length) from `source` and copies the span out.
  // Returns length and the ranges of the filled span, which may reach beyond the span
  // where a valid range did.
  std::pair<size_t, DataRangeList> read(uint64_t offset, char* buf, size_t length, const DataSource& source);
  // Makes the whole segment valid, asking `source` for the gaps.
  void fillup(const DataSource& source);

  uint64_t getStart() const { return start_; }
  size_t getLength() const { return length_; }
  DataSrcType getType() const { return type_; }
  const char* getData() const { return data_; }
  // Valid ranges, begin -> end (half-open), as image offsets.
  const std::map<uint64_t, uint64_t>& getWrittenRanges() const { return written_; }

 protected:
  DataRangeList _fillup(uint64_t offset, size_t length, const DataSource& source);

 private:
  // The valid ranges that overlap [offset, end), as a half-open iterator range.
  std::pair<std::map<uint64_t, uint64_t>::iterator, std::map<uint64_t, uint64_t>::iterator> overlapping(uint64_t offset,
                                                                                                        uint64_t end);

  uint64_t start_;
  size_t length_;
  std::unique_ptr<char[]> owned_;  // null while the array is borrowed
  char* data_;
  std::map<uint64_t, uint64_t> written_;
  DataSrcType type_;
};

class WriteSegmentData : public SegmentData {
 public:
  using SegmentData::SegmentData;
  std::unique_ptr<SegmentDataFile> dump(const tolvkit::Path& path, uint64_t lseekOffset) override;
};

// A segment spilled into a file: where its bytes lie and their CRC-32. The spill file
// has no framing; this record is the only description of a slot.
class SegmentDataFile {
 public:
  // Writes the segment's whole array at `lseekOffset` of `path`, which must exist and
  // be at least that long (InvalidArgument "lseekOffset[..] > fileSize[..]").
  SegmentDataFile(const SegmentData& segment, const tolvkit::Path& path, uint64_t lseekOffset);
  virtual ~SegmentDataFile();

  // Reads the slot back into `buffer` (exactly the spilled length) and verifies its CRC.
  virtual size_t load(const tolvkit::Path& path, char* buffer, size_t length) const;

  uint64_t getStart() const { return start_; }
  uint64_t getLseekOffset() const { return _lseekOffset; }
  uint64_t getLength() const { return _length; }
  uint32_t getCrc() const { return _crc; }

 private:
  uint64_t start_;
  uint64_t _lseekOffset;
  uint64_t _length;
  uint32_t _crc;
};

struct SegmentDataFactory {
  // `array`: as SegmentData's borrowing constructor; null for an array of the segment's own.
  static std::unique_ptr<SegmentData> createWriteSegmentData(uint64_t start, size_t length, DataSrcType type,
                                                             char* array = nullptr);
  // No read-only kind of segment exists: always empty.
  static std::unique_ptr<SegmentData> createReadSegmentData(uint64_t start, size_t length);
};

}  // namespace DedupEngine
