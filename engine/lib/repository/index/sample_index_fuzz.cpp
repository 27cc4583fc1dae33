// The sample index ({repo}/sample.index): its hot-info list, its records through the
// iterator, and the loaded index with its cuckoo hash.
#include <cstddef>
#include <cstdint>
#include <string>

#include <tolvkit/exception/exception.h>
#include <tolvkit/testing/fuzz_input.h>

#include <tolvdedup-engine/repository/hot_index.h>
#include <tolvdedup-engine/repository/sample_index.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace DedupEngine;
  std::string image(reinterpret_cast<const char*>(data), size);
  if (image.size() >= 64) tolvkit::testing::storeHeaderCrc(image);
  auto& scratch = tolvkit::testing::FuzzScratch::get();
  const tolvkit::Path dir(scratch.dir());
  scratch.write("sample.index", image.data(), image.size());
  try {
    (void)getHotInfo(dir, false);
    (void)listHotIndex(dir, false);
  } catch (const tolvkit::exception::Exception&) {}
  try {
    uint64_t sum = 0;
    for (SampleIndexIterator it(dir, OpenAction::Read, false); !it.isEnd(); it.advance()) {
      sum += it.record().getHotID();
    }
    (void)sum;
  } catch (const tolvkit::exception::Exception&) {}
  try {
    SampleIndex index(dir, 4096);
  } catch (const tolvkit::exception::Exception&) {}
  return 0;
}
