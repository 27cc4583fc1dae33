// Move records ("mOve" header, Boost text archive body), read as worker start reads them.
// The body CRC is made right when the stored length fits the input.
#include <cstddef>
#include <cstdint>
#include <string>

#include <tolvkit/exception/exception.h>
#include <tolvkit/testing/fuzz_input.h>

#include <tolvdedup-engine/repository/move_file.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace DedupEngine;
  std::string image(reinterpret_cast<const char*>(data), size);
  tolvkit::testing::storeBodyCrc(image, 8, 12);
  if (image.size() >= 64) tolvkit::testing::storeHeaderCrc(image);
  auto& scratch = tolvkit::testing::FuzzScratch::get();
  scratch.write("move_file", image.data(), image.size());
  try {
    size_t bytes = 0;
    for (const FileMoved& move : FileMoveRecordRead::listAll(tolvkit::Path(scratch.dir()))) {
      bytes += move.src.size() + move.dst.size();
    }
    (void)bytes;
  } catch (const tolvkit::exception::Exception&) {}
  return 0;
}
