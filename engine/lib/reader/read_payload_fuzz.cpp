// The cloud's read-result payload, decoded as the restore pipeline does: parsed, each run
// decrypted under a fixed key and expanded into 4096-byte chunks. The data of a run is
// only decoded when the runs before it fit; the decoders refuse what does not fit.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <tolvkit/exception/exception.h>

#include <tolvdedup-engine/reader/read_payload.h>
#include <tolvdedup-engine/util/crypto_key.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace DedupEngine;
  static const DecryptKey key(std::string(32, '\x5a'));
  try {
    const reader::ParsedReadResult parsed =
        reader::parseReadStr(std::string(reinterpret_cast<const char*>(data), size));
    uint64_t at = 0;
    for (const ChunkMeta& meta : parsed.metas) {
      (void)reader::toStr(meta.compressInfos);
      const uint64_t stored = reader::getSizeAfterDecrypt(meta);
      if (stored > parsed.dataLen - at) break;
      std::string plain(stored, '\0');
      const uint32_t got =
          reader::decryptByChunkMeta(meta, &key, parsed.data.get() + at, parsed.dataLen - at, plain.data(), stored);
      std::string unit(uint64_t{meta.chunkMap.getMapNum()} * 4096, '\0');
      (void)reader::decompressByChunkMeta(meta, plain.data(), got, unit.data(), static_cast<uint32_t>(unit.size()));
      at += stored;
    }
  } catch (const tolvkit::exception::Exception&) {}
  return 0;
}
