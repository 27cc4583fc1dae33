// The repository size file ("sIze" header, JSON body) read for every open action. The
// body CRC is made right when the stored length fits the input.
#include <cstddef>
#include <cstdint>
#include <string>

#include <tolvkit/exception/exception.h>
#include <tolvkit/testing/fuzz_input.h>

#include <tolvdedup-engine/repository/repo_size.h>
#include <tolvdedup-engine/util/big_endian.h>
#include <tolvdedup-engine/util/index_header.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace DedupEngine;
  std::string image(reinterpret_cast<const char*>(data), size);
  if (image.size() >= 64) {
    const uint64_t length = be::load64(image.data() + 12);
    if (length <= image.size() - 64) tolvkit::testing::storeCrc(image, 8, 64, 64 + length);
    tolvkit::testing::storeHeaderCrc(image);
  }
  const tolvkit::Path path(tolvkit::testing::FuzzScratch::get().write("repo_size", image.data(), image.size()));
  for (const OpenAction action : {OpenAction::Read, OpenAction::Control, OpenAction::Write}) {
    try {
      (void)load_repo_size(path, action);
    } catch (const tolvkit::exception::Exception&) {
    }
  }
  return 0;
}
