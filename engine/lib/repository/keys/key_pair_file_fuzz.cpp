// Key-pair files: the repository's public key file and an encrypted private key file,
// both a 64-byte header and a 48-byte body. The first input byte picks the file; header
// and body CRCs are made right.
#include <cstddef>
#include <cstdint>
#include <string>

#include <tolvkit/exception/exception.h>
#include <tolvkit/testing/fuzz_input.h>

#include <tolvdedup-engine/repository/key_pair_file.h>
#include <tolvdedup-engine/repository/repository.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace DedupEngine;
  if (size < 1) return 0;
  const bool publicKey = (data[0] & 1) != 0;
  std::string image(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (image.size() >= 64) {
    tolvkit::testing::storeCrc(image, 8, 64, std::min<size_t>(image.size(), 64 + 48));
    tolvkit::testing::storeHeaderCrc(image);
  }
  auto& scratch = tolvkit::testing::FuzzScratch::get();
  const tolvkit::Path root(scratch.dir());
  try {
    if (publicKey) {
      scratch.write("@data/encrypt/public.key", image.data(), image.size());
      const PublicKeyReader reader(root);
      int64_t createTime = 0;
      unsigned char salt[ECC_SALT_SIZE];
      unsigned char key[ECC_KEY_SIZE];
      reader.readPublicKey(createTime, salt, key);
    } else {
      const tolvkit::Path path(scratch.write("private.key", image.data(), image.size()));
      const unsigned char key[AES256_KEY_SIZE] = {};
      (void)decryptPrivateKeyFromFile(path, key, "0123456789abcdef0123456789abcdef");
    }
  } catch (const tolvkit::exception::Exception&) {}
  return 0;
}
