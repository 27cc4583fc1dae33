// Bucket files of every mode (plain, compressed, encrypted): the header, the chunk size
// table of a compressed bucket, every chunk read back and the parity checked. Header and
// size-table CRCs are made right where the stored count fits the input.
#include <cstddef>
#include <cstdint>
#include <string>

#include <tolvkit/exception/exception.h>
#include <tolvkit/testing/fuzz_input.h>

#include <tolvdedup-engine/repository/bucket_file.h>
#include <tolvdedup-engine/util/big_endian.h>

namespace {

using namespace DedupEngine;

constexpr uint32_t kMaxChunks = 64;

void readChunks(const BucketFileRead& bucket) {
  const uint32_t count = std::min(bucket.getChunkCount(), kMaxChunks);
  if (bucket.hasCompress()) {
    for (uint32_t i = 0; i < count; ++i) {
      (void)bucket.getReadPos(static_cast<uint16_t>(i), 1);
      (void)bucket.read(static_cast<uint16_t>(i), 1, true);
    }
    if (count > 0) (void)bucket.read(0, static_cast<uint16_t>(count), false);
  } else {
    char chunk[BUCKET_CHUNK_SIZE];
    for (uint32_t i = 0; i < count; ++i) (void)bucket.read(static_cast<uint16_t>(i), 0, chunk, sizeof(chunk));
  }
  bucket.checkParity();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string image(reinterpret_cast<const char*>(data), size);
  if (image.size() >= 64) {
    if ((be::load32(image.data() + 8) & BUCKET_MODE_COMPRESS) != 0) {
      const uint64_t count = be::load32(image.data() + 12);
      tolvkit::testing::storeCrc(image, 16, 64, 64 + (15 * count + 7) / 8);
    }
    tolvkit::testing::storeHeaderCrc(image);
  }
  auto& scratch = tolvkit::testing::FuzzScratch::get();
  const tolvkit::Path poolDir(scratch.dir());
  const tolvkit::Path path = getBucketFilePath(poolDir, 1, 7);
  scratch.write(path.posix_str().substr(scratch.dir().size() + 1), image.data(), image.size());
  try {
    const BucketFileRead bucket(poolDir, 1, 7, false);
    readChunks(bucket);
  } catch (const tolvkit::exception::Exception&) {}
  return 0;
}
