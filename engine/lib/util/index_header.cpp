#include <tolvdedup-engine/util/index_header.h>

#include <sys/types.h>

#include <cstring>
#include <string>

#include <tolvkit/checksum/crc32.h>
#include <tolvkit/scoped_resource/scoped_fd.h>

#include <tolvdedup-engine/util/big_endian.h>
#include <tolvdedup-engine/util/exception.h>

namespace DedupEngine {

namespace ex = tolvkit::exception;

// ---- IndexVersion ----

void IndexVersion::check(std::pair<uint16_t, uint16_t> version, OpenAction action, const tolvkit::Path& path) const {
  const auto [major, minor] = version;
  const std::string text = path.posix_str();
  const char* name = text.c_str();
  switch (action) {
    case OpenAction::Read:
      if (major > _codeMajor()) {
        TOLV_THROW(ex::DedupEngine::NotSupportNewerVersion, "Version not support for action read[%s]", name);
      }
      return;
    case OpenAction::Control:
    case OpenAction::Erase:
      if (major > _codeMajor()) {
        TOLV_THROW(ex::DedupEngine::NotSupportNewerVersion, "Version not support for control/erase[%s]", name);
      }
      if (minor > _codeMinor(major)) {
        TOLV_THROW(ex::DedupEngine::NotSupportNewerVersion, "Version not support for constrol/erase[%s]", name);
      }
      return;
    case OpenAction::Write: {
      if (major > _codeMajor()) {
        TOLV_THROW(ex::DedupEngine::NotSupportNewerVersion, "Version not support for write[%s]", name);
      }
      const uint16_t written = _codeMinor(major);
      if (minor > written) {
        TOLV_THROW(ex::DedupEngine::NotSupportNewerVersion, "Version not support for write[%s]", name);
      }
      if (minor < written) {
        TOLV_THROW(ex::DedupEngine::NotSupportOlderVersion, "Version not support for write[%s]", name);
      }
      return;
    }
  }
}

// ---- IndexHeader ----

IndexHeader::IndexHeader(const char (&magic)[4], uint16_t major, uint16_t minor) : changed_(true) {
  std::memcpy(block_.data(), magic, 4);
  be::store16(block_.data() + 4, major);
  be::store16(block_.data() + 6, minor);
}

IndexHeader::IndexHeader(tolvkit::ScopedFd& fd, const char (&magic)[4], const IndexVersion& version,
                         OpenAction action) {
  const size_t got = fd.read(block_.data(), SIZE);
  if (got < SIZE) {
    TOLV_THROW(ex::DataCorrupt, "failed to read index header[%s], buf_size[%zd], ret[%zd]",
               fd.getPath().posix_str().c_str(), static_cast<ssize_t>(SIZE), static_cast<ssize_t>(got));
  }
  _validate(magic, version, action, fd.getPath());
}

IndexHeader::IndexHeader(const char* buffer, const tolvkit::Path& path, const char (&magic)[4],
                         const IndexVersion& version, OpenAction action) {
  if (buffer == nullptr) TOLV_THROW(ex::InvalidArgument, "Invalid empty buffer");
  std::memcpy(block_.data(), buffer, SIZE);
  _validate(magic, version, action, path);
}

IndexHeader::~IndexHeader() = default;

void IndexHeader::_validate(const char (&magic)[4], const IndexVersion& version, OpenAction action,
                            const tolvkit::Path& path) {
  if (std::memcmp(block_.data(), magic, 4) != 0) {
    TOLV_THROW(ex::DataCorrupt, "Invalid header magic[%s]", path.posix_str().c_str());
  }
  if (crc32(0, block_.data(), CRC_OFFSET) != be::load32(block_.data() + CRC_OFFSET)) {
    TOLV_THROW(ex::DataCorrupt, "Invalid header crc[%s]", path.posix_str().c_str());
  }
  version.check(getVer(), action, path);
  changed_ = false;
}

const char* IndexHeader::output() {
  if (changed_) {
    be::store32(block_.data() + CRC_OFFSET, crc32(0, block_.data(), CRC_OFFSET));
    changed_ = false;
  }
  return block_.data();
}

std::pair<uint16_t, uint16_t> IndexHeader::getVer() const {
  return {be::load16(block_.data() + 4), be::load16(block_.data() + 6)};
}

const char* IndexHeader::get(size_t offset) const {
  if (offset == 0 || offset >= SIZE) TOLV_THROW(ex::InvalidArgument, "offset out of range[%zu]", offset);
  return block_.data() + offset;
}

void IndexHeader::set(size_t offset, const void* data, size_t length) {
  if (offset < FIELDS_OFFSET || offset >= CRC_OFFSET || length >= CRC_OFFSET - offset) {
    TOLV_THROW(ex::InvalidArgument, "offset out of range[%zu]", offset);
  }
  std::memcpy(block_.data() + offset, data, length);
  changed_ = true;
}

void IndexHeader::setMinor(uint16_t minor) {
  const uint16_t current = getVer().second;
  if (minor <= current) {
    TOLV_THROW(ex::DedupEngine::DedupException, "Invalid minor to set[%u][%u]", unsigned{minor}, unsigned{current});
  }
  be::store16(block_.data() + 6, minor);
  changed_ = true;
}

// ---- RecordHeader ----

uint64_t RecordHeader::getRecNum() const { return be::load32(get(8)); }

void RecordHeader::setRecNum(uint64_t count) {
  if (count > UINT32_MAX) TOLV_THROW(ex::DedupEngine::DedupException, "record number out of range");
  uint8_t stored[4];
  be::store32(stored, static_cast<uint32_t>(count));
  set(8, stored, sizeof(stored));
}

uint32_t RecordHeader::getRecCrc() const { return be::load32(get(12)); }

void RecordHeader::setRecCrc(uint32_t crc) {
  uint8_t stored[4];
  be::store32(stored, crc);
  set(12, stored, sizeof(stored));
}

// ---- RecordN64Header ----

uint64_t RecordN64Header::getRecNum() const { return be::load64(get(8)); }

void RecordN64Header::setRecNum(uint64_t count) {
  uint8_t stored[8];
  be::store64(stored, count);
  set(8, stored, sizeof(stored));
}

uint32_t RecordN64Header::getRecCrc() const { return be::load32(get(16)); }

void RecordN64Header::setRecCrc(uint32_t crc) {
  uint8_t stored[4];
  be::store32(stored, crc);
  set(16, stored, sizeof(stored));
}

}  // namespace DedupEngine
