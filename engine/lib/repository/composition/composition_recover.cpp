#include <tolvdedup-engine/repository/composition_recover.h>

#include <fcntl.h>

#include <tolvkit/exception/exception.h>

#include <tolvdedup-engine/repository/composition_file.h>
#include <tolvdedup-engine/repository/composition_header.h>
#include <tolvdedup-engine/repository/record_head.h>
#include <tolvdedup-engine/util/exception.h>
#include <tolvdedup-engine/util/redundancy.h>

#include "unlink_path.h"

namespace DedupEngine {

namespace dex = tolvkit::exception::DedupEngine;

std::pair<uint64_t, uint32_t> recoverComposition(const tolvkit::Path& root, uint8_t stream, uint64_t session,
                                                 uint64_t headOffset) {
  checkUnlinkPath(root);
  CompositionFile reader(root, stream, session);
  const CompMajor major = CompositionHeader(reader.getHeaderFd(), OpenAction::Write).getMajor();
  if (major == 0) {
    TOLV_THROW(dex::NotSupportOlderVersion, "Older format not support[%s][%u]", reader.getPath().posix_str().c_str(),
               unsigned{major});
  }
  const RecordHead head(major, headOffset, reader, 0);
  if (!head.hasRedundancy()) {
    TOLV_THROW(dex::NotSupportOlderVersion, "Older format not support[%s]", reader.getPath().posix_str().c_str());
  }
  const uint64_t mapBytes = CHUNK_MAP_RECORD_SIZE * head.getCount();
  const uint64_t mapStart = headOffset + RecordHead::SIZE;
  const RedundancyReader read = [&reader](char* buffer, size_t length, uint64_t offset) -> size_t {
    if (length == 0) return 0;
    reader.setCurOffset(offset, 0);
    reader.read(buffer, length);
    return length;
  };
  // The trailer follows the end attributes, not the maps directly.
  const RecoveredData recovered = dataRecover(mapBytes, head.getMapCrc(), read, mapStart, read,
                                              mapStart + mapBytes + head.getAttrLen(), reader.getPath());
  if (recovered.length == 0) return {0, 0};

  const uint64_t at = mapStart + recovered.offset;
  CompositionFile writer(root, stream, session, O_WRONLY, headOffset);
  writer.setCurOffset(at, O_WRONLY);
  writer.write(recovered.bytes.get(), recovered.length, O_WRONLY);
  writer.sync();
  return {at, recovered.length};
}

}  // namespace DedupEngine
