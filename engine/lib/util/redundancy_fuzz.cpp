// Redundancy trailers read back from a file: the input is a file whose first two bytes
// say where the protected data ends and the trailer starts; the data's CRC is taken from
// the data itself, so the trailer is checked, repairs are tried and the read-back trailer
// is written out again.
#include <cstddef>
#include <cstdint>
#include <string>

#include <fcntl.h>

#include <tolvkit/checksum/crc32.h>
#include <tolvkit/exception/exception.h>
#include <tolvkit/scoped_resource/scoped_fd.h>
#include <tolvkit/testing/fuzz_input.h>

#include <tolvdedup-engine/util/redundancy.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace DedupEngine;
  if (size < 2) return 0;
  const tolvkit::Path path(tolvkit::testing::FuzzScratch::get().write("protected", data, size));
  tolvkit::ScopedFd fd(path, O_RDONLY);
  const uint64_t trailer = 2 + (size_t{data[0]} << 8 | data[1]) % (size - 1);
  const uint64_t length = trailer - 2;
  const uint32_t crc = crc32(0, data + 2, length);
  const RedundancyReader read = [&fd](char* buffer, size_t want, uint64_t offset) {
    return fd.pread(buffer, want, offset);
  };
  try {
    const Redundancy::Format format(read, trailer, length, crc, path);
    (void)format.output(length);
  } catch (const tolvkit::exception::Exception&) {}
  try {
    const RecoveredData repair = dataRecover(length, crc, read, 2, read, trailer, path);
    if (repair.length > 0 && repair.offset + repair.length > length) __builtin_trap();
  } catch (const tolvkit::exception::Exception&) {}
  return 0;
}
