// The read cache's ".meta" as the next run of an image loads it. The first input byte picks
// the run: one whose reference is the saved version, or one still on the saved reference;
// the rest is the file, with its header and payload CRCs made right. A meta file that cannot
// be used is dropped at load, so nothing may raise there; the blocks it names are then
// looked up (their slot files are missing) and the cache saved and loaded again.
#include <cstddef>
#include <cstdint>
#include <string>

#include <tolvkit/exception/exception.h>
#include <tolvkit/path/path.h>
#include <tolvkit/testing/fuzz_input.h>

#include <tolvdedup-engine/rafile/cache_manager.h>
#include <tolvdedup-engine/util/big_endian.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace DedupEngine;
  if (size < 1) return 0;
  const bool onReference = (data[0] & 1) != 0;
  std::string image(reinterpret_cast<const char*>(data) + 1, size - 1);
  uint64_t refVersion = 1;
  if (image.size() >= 64) {
    image.replace(0, 4, CacheMetaHeader::HEADER_MAGIC, 4);
    tolvkit::testing::storeCrc(image, 24, 64, image.size());
    tolvkit::testing::storeHeaderCrc(image);
    refVersion = be::load64(image.data() + (onReference ? 8 : 16));
  }
  auto& scratch = tolvkit::testing::FuzzScratch::get();
  scratch.clear();
  scratch.write("image.meta", image.data(), image.size());
  const tolvkit::Path base(scratch.path("image"));
  std::string block(4096, '\0');
  CacheManager cache(base, refVersion + 1, refVersion);
  try {
    for (uint64_t offset : {uint64_t{0}, CACHE_DATA_SIZE, refVersion * CACHE_DATA_SIZE}) {
      for (bool ref : {true, false}) {
        if (cache.has(offset, ref)) (void)cache.get(offset, block.data(), block.size(), ref);
      }
    }
    cache.save();
  } catch (const tolvkit::exception::Exception&) {
    return 0;
  }
  const CacheManager again(base, refVersion + 2, refVersion + 1);
  (void)again.usedCount();
  return 0;
}
