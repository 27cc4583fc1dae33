// Segment lists (a u64 count and 25-byte records) decoded, counted by type and encoded
// again: what is decoded must encode to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <fcntl.h>

#include <tolvkit/exception/exception.h>
#include <tolvkit/scoped_resource/scoped_fd.h>
#include <tolvkit/testing/fuzz_input.h>

#include <tolvdedup-engine/util/segment_info.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace DedupEngine;
  const tolvkit::Path path(tolvkit::testing::FuzzScratch::get().write("segments", data, size));
  tolvkit::ScopedFd fd(path, O_RDONLY);
  std::string bytes(size, '\0');
  if (size > 0 && fd.pread(bytes.data(), size, 0) != size) return 0;
  try {
    const std::list<SegmentInfo> segments = SegmentInfo::deserializeList(bytes);
    try {
      (void)parseTransferInfo(segments);
    } catch (const tolvkit::exception::Exception&) {
    }
    for (const SegmentInfo& segment : segments) {
      if (segment.hasAddress()) (void)segment.getAddress();
    }
    const std::list<SegmentInfo> again = SegmentInfo::deserializeList(SegmentInfo::serializeList(segments));
    if (SegmentInfo::serializeList(again) != SegmentInfo::serializeList(segments)) std::abort();
  } catch (const tolvkit::exception::Exception&) {
  }
  return 0;
}
