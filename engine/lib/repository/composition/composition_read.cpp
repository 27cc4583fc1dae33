/*
 * Reads the records of a composition: chunk maps in order or by offset, and the extent attributes
 * behind them. Two file handles are kept, one for the header and attributes and one inside the map
 * reader, so fetching attributes does not move the map position. prepare() must come before maps
 * are read, sought or rewound, while getExtentAttr takes a head offset of its own. Counts and
 * lengths from a record head are checked against the file before they size a read.
 */
#include <tolvdedup-engine/repository/composition_read.h>

#include <memory>
#include <string>

#include <tolvkit/checksum/crc32.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/fmt/json.h>

#include <tolvdedup-engine/repository/composition_file.h>
#include <tolvdedup-engine/repository/composition_header.h>
#include <tolvdedup-engine/repository/record_head.h>
#include <tolvdedup-engine/util/chunk_map.h>
#include <tolvdedup-engine/util/exception.h>

#include "composition_map_reader.h"

namespace DedupEngine {

namespace {

namespace ex = tolvkit::exception;
namespace dex = tolvkit::exception::DedupEngine;

CompMajor readMajor(CompositionFile& file) {
  const CompositionHeader header(file.getHeaderFd(), OpenAction::Read);
  return header.getMajor();
}

// A record's lengths come from its head: `length` bytes at logical `offset` must be in the
// composition before anything is sized by them. Bytes running past the end of a sub-file
// that is not full cannot be there; a full one hands on to the next, whose reads fail
// when it is missing. Leaves the file positioned at `offset`.
void checkRecordBytes(CompositionFile& file, uint64_t offset, uint64_t length, const char* what, uint64_t head) {
  // Written as a subtraction because offset + length could wrap around and pass as a small number.
  if (offset > UINT64_MAX - length) {
    TOLV_THROW(ex::DataCorrupt, "composition record %s beyond the logical space[%s][%llu][%llu]", what,
               file.getPath().posix_str().c_str(), static_cast<unsigned long long>(head),
               static_cast<unsigned long long>(length));
  }
  file.setCurOffset(offset, 0);
  const auto [position, size] = file._getEOFOffset();
  // A position past the end counts as no bytes left; the plain difference would wrap to a huge
  // value.
  const uint64_t here = size > position ? size - position : 0;
  if (length > here && size < SUB_FILE_SIZE) {
    TOLV_THROW(ex::DataCorrupt, "composition record %s beyond the file[%s][%llu][%llu]", what,
               file.getPath().posix_str().c_str(), static_cast<unsigned long long>(head),
               static_cast<unsigned long long>(length));
  }
}

}  // namespace

struct CompositionRead::Impl {
  // `file` is declared before `major`, so it is already set when readMajor uses it; swapping the
  // two members would dereference a null pointer.
  Impl(std::unique_ptr<CompositionFile> opened, bool randomAccess, bool crc)
      : file(std::move(opened)), major(readMajor(*file)), checkCrc(crc) {
    if (major != COMPOSITION_MAJOR) {
      TOLV_THROW(dex::NotSupportOlderVersion, "Not support old composition[%u]", unsigned{major});
    }
    // Created after the major check, so a composition of another format is refused before the map
    // reader exists.
    maps = std::make_unique<MapReader>(*file, randomAccess, checkCrc);
  }

  std::unique_ptr<CompositionFile> file;  // header, attributes and path
  CompMajor major;
  bool checkCrc;
  std::unique_ptr<MapReader> maps;  // its own handle for the chunk maps
};

namespace {

void checkModes(bool randomAccess, bool checkCrc) {
  // The map CRC runs over the whole record in order, and a random-access reader may skip or repeat
  // blocks.
  if (randomAccess && checkCrc) {
    TOLV_THROW(dex::DedupException, "Not support check chunk map crc in random access mode");
  }
}

}  // namespace

CompositionRead::CompositionRead(const tolvkit::Path& root, uint8_t stream, uint64_t session, bool randomAccess,
                                 bool checkCrc, bool remote) {
  // Refused before the composition is opened.
  checkModes(randomAccess, checkCrc);
  impl_ =
      std::make_unique<Impl>(std::make_unique<CompositionFile>(root, stream, session, remote), randomAccess, checkCrc);
}

// The modes are fixed to random access without the CRC check, a pair that checkModes would accept.
CompositionRead::CompositionRead(const tolvkit::Path& root, uint8_t stream, uint64_t session,
                                 const tolvkit::Path& fallbackRoot)
    : impl_(std::make_unique<Impl>(std::make_unique<CompositionFile>(root, stream, session, 0, 0, fallbackRoot), true,
                                   false)) {}

CompositionRead::~CompositionRead() = default;

uint8_t CompositionRead::getStreamID() const { return impl_->file->getStreamId(); }
uint64_t CompositionRead::getSessID() const { return impl_->file->getSessionId(); }
const tolvkit::Path& CompositionRead::getPath() const { return impl_->file->getPath(); }

std::tuple<uint16_t, uint16_t, uint64_t> CompositionRead::prepare(uint64_t headOffset) {
  // Drops the block of the record read before; otherwise readMap could go on handing out its maps.
  impl_->maps->reset();
  const RecordHead head(impl_->major, headOffset, impl_->maps->file(), 0);
  // Keeps the multiplication below from overflowing. With 32-byte heads and 20-byte maps, a count
  // of UINT64_MAX / 20 is just over the limit, while 2^40 passes here and is left to the check
  // against the file.
  if (head.getCount() > (UINT64_MAX - RecordHead::SIZE) / CHUNK_MAP_RECORD_SIZE) {
    TOLV_THROW(ex::DataCorrupt, "composition record map count beyond the logical space[%s][%llu][%llu]",
               impl_->maps->file().getPath().posix_str().c_str(), static_cast<unsigned long long>(headOffset),
               static_cast<unsigned long long>(head.getCount()));
  }
  checkRecordBytes(impl_->maps->file(), headOffset + RecordHead::SIZE, CHUNK_MAP_RECORD_SIZE * head.getCount(), "maps",
                   headOffset);
  impl_->maps->control().prepare(headOffset, head.getCount(), head.getMapCrc());
  return {head.getRawStatus(), head.getHotId(), head.getCount()};
}

ChunkMapRead CompositionRead::readMap() { return impl_->maps->readMap(); }

ChunkMapRead CompositionRead::seekMap(uint64_t offset) { return impl_->maps->seekMap(offset); }

void CompositionRead::rewind() {
  // The reader's block and the control's position go back together; without the reset the next map
  // would still come from the old block.
  impl_->maps->reset();
  impl_->maps->control().rewind();
}

void CompositionRead::readEndCheckCRC() {
  if (!impl_->checkCrc) {
    TOLV_THROW(dex::DedupException, "try to check composition record CRC in non-check mode");
  }
  // May be called in the middle of a record, since blocks already read are part of the running
  // CRC. A mismatch is thrown as DataCorrupt while the last block is read, not by this method.
  impl_->maps->readToEnd();
}

Json::Value CompositionRead::getExtentAttr(uint64_t headOffset) {
  CompositionFile& file = *impl_->file;
  const RecordHead head(impl_->major, headOffset, file, 0);
  // A suspended record is refused whatever attribute length its head gives.
  if (head.getStatus() == CompositionStatus::Suspended) {
    TOLV_THROW(ex::InvalidArgument, "Try to get extent attribute of a incomplete file[%llu]",
               static_cast<unsigned long long>(headOffset));
  }
  const uint64_t mapLength = get_map_length(impl_->major);
  const uint64_t start = headOffset + RecordHead::getLength(impl_->major);
  // The limit is taken from `start`, so start + mapLength * count, the offset of the attributes,
  // cannot wrap either.
  if (head.getCount() > (UINT64_MAX - start) / mapLength) {
    TOLV_THROW(ex::DataCorrupt, "composition record map count beyond the logical space[%s][%llu][%llu]",
               file.getPath().posix_str().c_str(), static_cast<unsigned long long>(headOffset),
               static_cast<unsigned long long>(head.getCount()));
  }
  checkRecordBytes(file, start, mapLength * head.getCount(), "maps", headOffset);
  // Must stay the last check: it leaves the file positioned at the attributes, where the read
  // below begins.
  checkRecordBytes(file, start + mapLength * head.getCount(), head.getAttrLen(), "attributes", headOffset);
  // No attributes give a null value, without a read or a CRC comparison.
  if (head.getAttrLen() == 0) return Json::Value();
  std::string text(head.getAttrLen(), '\0');
  file.read(text.data(), text.size());
  // Compared before parsing, because damaged text can still be valid JSON.
  if (crc32(0, text.data(), text.size()) != head.getAttrCrc()) {
    TOLV_THROW(ex::DataCorrupt, "Invalid extent attribute[%s][%llu]", file.getPath().posix_str().c_str(),
               static_cast<unsigned long long>(headOffset));
  }
  return tolvkit::fmt::to_json(text);
}

std::pair<uint64_t, bool> CompositionRead::getRecordEndOffset(const tolvkit::Path& root, uint8_t stream,
                                                              uint64_t session, uint64_t headOffset) {
  CompositionFile file(root, stream, session);
  const CompMajor major = readMajor(file);
  const RecordHead head(major, headOffset, file, 0);
  const uint64_t end = head.getRecordEnd(headOffset);
  // isCompositionEnd judges the current position, so the file has to be moved to the record's end
  // first.
  file.setCurOffset(end, 0);
  // A record ending on a sub-file boundary is only the end when no sub-file follows.
  return {end, file.isCompositionEnd()};
}

}  // namespace DedupEngine
