// The repository size file ("sIze" header, JSON body) read for every open action. The
// body CRC is made right when the stored length fits the input.
#include <cstddef>
#include <cstdint>
#include <string>

#include <tolvkit/exception/exception.h>
#include <tolvkit/testing/fuzz_input.h>

#include <tolvdedup-engine/repository/repo_size.h>
#include <tolvdedup-engine/util/index_header.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace DedupEngine;
  std::string image(reinterpret_cast<const char*>(data), size);
  tolvkit::testing::storeBodyCrc(image, 8, 12);
  if (image.size() >= 64) tolvkit::testing::storeHeaderCrc(image);
  const tolvkit::Path path(tolvkit::testing::FuzzScratch::get().write("repo_size", image.data(), image.size()));
  for (const OpenAction action : {OpenAction::Read, OpenAction::Control, OpenAction::Write}) {
    try {
      (void)load_repo_size(path, action);
    } catch (const tolvkit::exception::Exception&) {}
  }
  return 0;
}
