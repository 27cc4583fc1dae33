/*
 * Reads and writes header fields stored big-endian at fixed offsets, and gives the minor version
 * that belongs to a major one.
 */
#include <tolvdedup-engine/repository/repo_file_header.h>

#include <tolvkit/exception/classes.h>

#include <tolvdedup-engine/util/big_endian.h>
#include <tolvdedup-engine/util/exception.h>

namespace DedupEngine {

// The CRC takes bytes 8 to 11, directly before the fields that start at 12.
uint32_t RepoFileHeader::getDataCrc() const { return be::load32(get(8)); }

void RepoFileHeader::setDataCrc(uint32_t crc) {
  char bytes[4];
  be::store32(bytes, crc);
  set(8, bytes, sizeof bytes);
}

// The caller computes crc over the data; the message shows that value, not the stored one.
void RepoFileHeader::checkCrc(uint32_t crc) const {
  if (getDataCrc() != crc) TOLV_THROW(tolvkit::exception::DataCorrupt, "invalid composition record head CRC[%u]", crc);
}

uint64_t RepoJsonFileHeader::dataSize() const { return be::load64(get(12)); }

void RepoJsonFileHeader::setDataSize(uint64_t size) {
  char bytes[8];
  be::store64(bytes, size);
  set(12, bytes, sizeof bytes);
}

uint16_t RepoVersion::_codeMinor(uint16_t major) const {
  // Bounds the table lookup below: only majors 0 and 1 get through.
  if (major > 1) TOLV_THROW(tolvkit::exception::DedupEngine::DedupException, "Invalid workflow");
  return VER_REPO_MINOR[major];
}

uint16_t RepoInfoVersion::_codeMinor(uint16_t major) const {
  if (major != 0) {
    TOLV_THROW(tolvkit::exception::DedupEngine::DedupException, "invalid version: major[%u], minor[%u]",
               unsigned{major}, unsigned{MINOR});
  }
  return MINOR;
}

}  // namespace DedupEngine
