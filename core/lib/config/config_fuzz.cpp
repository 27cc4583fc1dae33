// Key=value configuration files: read, every key read as text, number and flag, written
// back and read again.
#include <cstddef>
#include <cstdint>
#include <string>

#include <tolvkit/config/config.h>
#include <tolvkit/exception/exception.h>
#include <tolvkit/testing/fuzz_input.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& scratch = tolvkit::testing::FuzzScratch::get();
  const std::string path = scratch.write("agent.conf", data, size);
  try {
    Config config(path);
    Config copy = config;
    for (const auto& [key, value] : config) {
      (void)copy.get_int(key);
      (void)copy.get_bool(key);
    }
    const std::string again = scratch.path("written.conf");
    if (copy.write(again) == 0) {
      Config reread(again);
      (void)reread.write(again);
    }
  } catch (const tolvkit::exception::Exception&) {}
  return 0;
}
