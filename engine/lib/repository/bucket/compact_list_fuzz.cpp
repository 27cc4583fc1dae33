// Compaction lists: the joined file of an unlink run (bucket, extent and composition
// lists one after the other) read through CompactListRead and every record visited.
#include <cstddef>
#include <cstdint>
#include <string>

#include <tolvkit/exception/exception.h>
#include <tolvkit/testing/fuzz_input.h>

#include <tolvdedup-engine/repository/compact_list.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace DedupEngine;
  std::string image(reinterpret_cast<const char*>(data), size);
  if (image.size() >= 64) tolvkit::testing::storeHeaderCrc(image);
  const tolvkit::Path path(tolvkit::testing::FuzzScratch::get().write("compact_list", image.data(), image.size()));
  try {
    const CompactListContent content = CompactListRead::getCompactListContent(path);
    uint64_t sum = content.compactListSequenceID;
    for (auto& it = *content.bucketList; !it.isEnd(); it.advance()) sum += it.value();
    for (auto& it = *content.extentList; !it.isEnd(); it.advance()) sum += it.value();
    for (auto& it = *content.compositionList; !it.isEnd(); it.advance()) {
      sum += it.streamId() + it.sessionId() + it.offset() + it.value();
      (void)it.record();
    }
    (void)sum;
  } catch (const tolvkit::exception::Exception&) {}
  return 0;
}
