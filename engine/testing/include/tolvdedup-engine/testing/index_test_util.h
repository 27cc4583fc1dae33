// Shared by the sample and hot index tests: keys, addresses and sampled records, header
// rewriting of written files, and the captured log with debug lines.
#pragma once

#include <cstdint>
#include <functional>
#include <random>
#include <string>

#include <tolvkit/checksum/crc32.h>
#include <tolvkit/log/logger.h>

#include <tolvdedup-engine/repository/sample_index.h>
#include <tolvdedup-engine/util/big_endian.h>
#include <tolvdedup-engine/util/chunk_address.h>
#include <tolvdedup-engine/util/index_records.h>

#include <tolvdedup-engine/testing/record_test_util.h>

namespace DedupEngine::testing {

// The key of the golden script: byte j of key i is (37i + 11j + 1) mod 256.
inline SampleKey goldenKey(uint32_t i) {
  SampleKey key{};
  for (uint32_t j = 0; j < key.size(); ++j) key[j] = static_cast<uint8_t>(i * 37 + j * 11 + 1);
  return key;
}

// The address of the golden script: pool i + 1, bucket 0x0100000000 + 3i, chunk 100i.
inline ChunkAddress goldenAddress(uint32_t i) {
  return ChunkAddress(static_cast<uint8_t>(i + 1), 0x0100000000ULL + 3 * i, static_cast<uint16_t>(100 * i));
}

inline SampleRecord sampleOf(const SampleKey& key, ChunkAddress address, uint16_t hotID, uint32_t popular) {
  SampleRecord record;
  record.replace(key.data(), address, hotID);
  record.setPopular(popular);
  return record;
}

// Distinct keys for any number of records: bytes 0-7 are a bijective mix of i.
inline SampleKey uniqueKey(uint64_t i) {
  uint64_t z = i + 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  z ^= z >> 31;
  SampleKey key{};
  for (int b = 0; b < 8; ++b) key[static_cast<size_t>(b)] = static_cast<uint8_t>(z >> (8 * b));
  key[8] = 0x5A;
  key[9] = 0xA5;
  return key;
}

// Random keys from a seeded generator.
class KeySource {
 public:
  explicit KeySource(uint32_t seed) : random_(seed) {}
  SampleKey next() {
    SampleKey key{};
    for (auto& b : key) b = static_cast<uint8_t>(random_());
    return key;
  }

 private:
  std::mt19937 random_;
};

// Changes header fields of a written engine file and stores a matching header CRC.
inline void rewriteHeader(const std::string& path, const std::function<void(char* header)>& change) {
  std::string bytes = readFile(path);
  change(bytes.data());
  be::store32(bytes.data() + 60, crc32(0, bytes.data(), 60));
  writeFile(path, bytes);
}

// The log with debug lines of the default component.
class DebugLog : public tolvkit::testing::CapturedLog {
 public:
  DebugLog() { Logger::SetCompLevel(Logger::DEFAULT_NAME, Logger::DEFAULT_COMPONENT, Logger::LEVEL_DEBUG); }
};

}  // namespace DedupEngine::testing
