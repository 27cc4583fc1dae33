// The repository state file ("rSta" header, JSON body) read for every open action, and
// its header's configuration parsed. The body CRC is made right when the stored length
// fits the input.
#include <cstddef>
#include <cstdint>
#include <string>

#include <tolvkit/exception/exception.h>
#include <tolvkit/testing/fuzz_input.h>

#include <tolvdedup-engine/repository/repo_state.h>
#include <tolvdedup-engine/repository/repository.h>
#include <tolvdedup-engine/util/big_endian.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace DedupEngine;
  std::string image(reinterpret_cast<const char*>(data), size);
  if (image.size() >= 64) {
    tolvkit::testing::storeCrc(image, 8, 64, 64 + be::load16(image.data() + 12));
    tolvkit::testing::storeHeaderCrc(image);
  }
  auto& scratch = tolvkit::testing::FuzzScratch::get();
  const tolvkit::Path root(scratch.dir());
  scratch.write("@data/repo_state", image.data(), image.size());
  for (const OpenAction action : {OpenAction::Read, OpenAction::Control, OpenAction::Write}) {
    try {
      (void)load_repo_state(root, action);
    } catch (const tolvkit::exception::Exception&) {}
  }
  try {
    (void)loadRepoConfig(root);
    (void)getRepoAlgorithm(root);
  } catch (const tolvkit::exception::Exception&) {}
  return 0;
}
