// The suspended file's tail as the worker reads it back on resume; a tail it accepts is
// written again and must read back the same.
#include <cstddef>
#include <cstdint>
#include <string>

#include <tolvkit/exception/exception.h>
#include <tolvkit/path/path.h>
#include <tolvkit/testing/fuzz_input.h>

#include "suspend_tail.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace DedupEngine::Worker;
  auto& scratch = tolvkit::testing::FuzzScratch::get();
  const tolvkit::Path path(scratch.write("image.tail", data, size));
  SuspendTail tail;
  try {
    tail = readSuspendTail(path);
  } catch (const tolvkit::exception::Exception&) {
    return 0;
  }
  if (tail.data.size() >= 4096) __builtin_trap();
  writeSuspendTail(path, tail);
  const SuspendTail again = readSuspendTail(path);
  if (again.offset != tail.offset || again.data != tail.data) __builtin_trap();
  return 0;
}
