// Segment lists (a u64 count and 25-byte records; the parser works on bytes already read)
// decoded, counted by type, encoded and decoded again: the second round must give the
// same encoding as the first.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <tolvkit/exception/exception.h>

#include <tolvdedup-engine/util/segment_info.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace DedupEngine;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  try {
    const std::list<SegmentInfo> segments = SegmentInfo::deserializeList(bytes);
    try {
      (void)parseTransferInfo(segments);
    } catch (const tolvkit::exception::Exception&) {}
    for (const SegmentInfo& segment : segments) {
      if (segment.hasAddress()) (void)segment.getAddress();
    }
    const std::list<SegmentInfo> again = SegmentInfo::deserializeList(SegmentInfo::serializeList(segments));
    if (SegmentInfo::serializeList(again) != SegmentInfo::serializeList(segments)) std::abort();
  } catch (const tolvkit::exception::Exception&) {}
  return 0;
}
