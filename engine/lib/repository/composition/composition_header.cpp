/*
 * Builds and checks the header at the start of a composition, adding the sub-file size to the
 * magic and version kept by IndexHeader. Writing stores the size in the constructor; reading lets
 * the base class load and check the header first, then compares the size.
 */
#include <tolvdedup-engine/repository/composition_header.h>

#include <tolvkit/exception/classes.h>
#include <tolvkit/scoped_resource/scoped_fd.h>

#include <tolvdedup-engine/repository/composition_file.h>
#include <tolvdedup-engine/util/big_endian.h>
#include <tolvdedup-engine/util/exception.h>

namespace DedupEngine {

namespace {

constexpr size_t SUB_FILE_SIZE_OFFSET = 8;

const CompositionVersion& compositionVersion() {
  static const CompositionVersion version;
  return version;
}

}  // namespace

uint16_t CompositionVersion::_codeMinor(uint16_t major) const {
  switch (major) {
    case 0: return 0;
    case 1: return 1;
    default: TOLV_THROW(tolvkit::exception::InvalidArgument, "Invalid compostion major[%u]", unsigned{major});
  }
}

CompositionHeader::CompositionHeader() : IndexHeader(COMPOSITION_MAGIC, COMPOSITION_MAJOR, COMPOSITION_MINOR) {
  char size[4];
  be::store32(size, static_cast<uint32_t>(SUB_FILE_SIZE));
  set(SUB_FILE_SIZE_OFFSET, size, sizeof(size));
}

CompositionHeader::CompositionHeader(tolvkit::ScopedFd& fd, OpenAction action)
    : IndexHeader(fd, COMPOSITION_MAGIC, compositionVersion(), action) {
  const uint32_t stored = be::load32(get(SUB_FILE_SIZE_OFFSET));
  // Offsets are split into sub-file and position with the built-in SUB_FILE_SIZE, so data cut at
  // another size would be looked up in the wrong places.
  if (stored != SUB_FILE_SIZE) {
    TOLV_THROW(tolvkit::exception::DedupEngine::DedupException, "sub file size not matches[%llu][%u]",
               static_cast<unsigned long long>(SUB_FILE_SIZE), stored);
  }
}

}  // namespace DedupEngine
