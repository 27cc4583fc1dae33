// Hot index files ({hot dir}/<id>.idx) and candidate files (<id>.cand) of either format
// version, through the iterator and loaded into a hot index with its cuckoo hash. The
// first input byte picks the file kind and what the index loads.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <tolvkit/exception/exception.h>
#include <tolvkit/testing/fuzz_input.h>

#include <tolvdedup-engine/repository/hot_index.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace DedupEngine;
  if (size < 1) return 0;
  const bool candidate = (data[0] & 1) != 0;
  std::string image(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (image.size() >= 64) tolvkit::testing::storeHeaderCrc(image);
  auto& scratch = tolvkit::testing::FuzzScratch::get();
  scratch.clear();
  const tolvkit::Path dir(scratch.dir());
  scratch.write(candidate ? "1.cand" : "1.idx", image.data(), image.size());
  try {
    uint64_t sum = 0;
    for (HotIndexIterator it(dir, 1, candidate, OpenAction::Read, false); !it.isEnd(); it.advance()) {
      sum += it.isOldFormat() ? it.getOld().getAddrID() : it->getAddrID();
    }
    (void)sum;
  } catch (const tolvkit::exception::Exception&) {}
  try {
    HotIndex index(dir, 1, 4096, !candidate, candidate, {});
  } catch (const tolvkit::exception::Exception&) {}
  return 0;
}
