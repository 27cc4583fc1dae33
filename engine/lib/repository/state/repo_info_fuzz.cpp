// The repository info file ("rEpO" header, commit ids and the key record). The body CRC
// is made right over everything behind the header.
#include <cstddef>
#include <cstdint>
#include <string>

#include <tolvkit/exception/exception.h>
#include <tolvkit/testing/fuzz_input.h>

#include <tolvdedup-engine/repository/repo_info.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace DedupEngine;
  std::string image(reinterpret_cast<const char*>(data), size);
  if (image.size() >= 64) {
    tolvkit::testing::storeCrc(image, 8, 64, image.size());
    tolvkit::testing::storeHeaderCrc(image);
  }
  auto& scratch = tolvkit::testing::FuzzScratch::get();
  scratch.write("repo_info", image.data(), image.size());
  try {
    (void)loadRepoInfo(tolvkit::Path(scratch.dir()));
  } catch (const tolvkit::exception::Exception&) {}
  return 0;
}
