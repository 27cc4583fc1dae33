// Data-key file pairs: the reference file (".drf", "dTkY" records) and the key file
// (".dky", wrapped keys in 128 slots) read by every reader of them. The input is split
// by its first two bytes into the two files; header, record and key CRCs are made right
// where the stored counts fit the input.
#include <cstddef>
#include <cstdint>
#include <string>

#include <tolvkit/exception/exception.h>
#include <tolvkit/testing/fuzz_input.h>

#include <tolvdedup-engine/repository/data_key.h>
#include <tolvdedup-engine/repository/data_key_reader.h>
#include <tolvdedup-engine/repository/repository.h>
#include <tolvdedup-engine/util/big_endian.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace DedupEngine;
  if (size < 3) return 0;
  const size_t split = std::min<size_t>(size - 2, size_t{data[0]} << 8 | data[1]);
  std::string reference(reinterpret_cast<const char*>(data) + 2, split);
  const std::string keys(reinterpret_cast<const char*>(data) + 2 + split, size - 2 - split);
  if (reference.size() >= 64) {
    const uint64_t count = be::load64(reference.data() + 8);
    if (count <= (reference.size() - 64) / 8) tolvkit::testing::storeCrc(reference, 16, 64, 64 + count * 8);
    const uint64_t start = be::load32(reference.data() + 20);
    if (start * ENC_DATA_KEY_SIZE <= keys.size()) {
      const uint32_t crc = crc32(0, keys.data(), start * ENC_DATA_KEY_SIZE);
      be::store32(reference.data() + 24, crc);
    }
    tolvkit::testing::storeHeaderCrc(reference);
  }
  auto& scratch = tolvkit::testing::FuzzScratch::get();
  const tolvkit::Path root(scratch.dir());
  const tolvkit::Path encrypt = Repository::getRepoEncryptPath(root);
  scratch.write("@data/encrypt/data_key/0.drf", reference.data(), reference.size());
  scratch.write("@data/encrypt/data_key/0.dky", keys.data(), keys.size());
  try {
    size_t ranges = 0;
    for (const RangeRecord& record : getRangeRecords(encrypt, 0, false)) ranges += record.count();
    (void)ranges;
  } catch (const tolvkit::exception::Exception&) {}
  const uint64_t keyId = split % DATAKEY_SLOTS;
  try {
    unsigned char out[ENC_DATA_KEY_SIZE];
    getEncryptedDataKey(encrypt, keyId, out);
  } catch (const tolvkit::exception::Exception&) {}
  try {
    EncDataKeyReader reader(root, false);
    (void)reader.getEncKeys({keyId});
  } catch (const tolvkit::exception::Exception&) {}
  try {
    DataKeyRef ref(encrypt);
    (void)ref.include(keyId, split);
  } catch (const tolvkit::exception::Exception&) {}
  return 0;
}
