/*
 * Builds read payloads by hand and checks that the reader library parses, decrypts and expands
 * them, or refuses them with an exact message. metaRecord and encryptedUnit produce the two halves
 * of a payload and payload joins them behind a length. decodeOneRun takes the result through
 * parse, size, decrypt and decompress in that order, since each step needs what the one before it
 * returned. The refusal tests go straight to the step they target, some with a ChunkMeta built in
 * place.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <tolvdedup-engine/reader/read_payload.h>
#include <tolvdedup-engine/util/crypto_key.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/testing/raised_message.h>

#include "stored_chunk_test_support.h"

namespace {

using DedupEngine::ChunkMeta;
using DedupEngine::DecryptKey;
namespace rd = DedupEngine::reader;
namespace tex = tolvkit::exception;
using reader_test::lz4;
using reader_test::plainChunk;
using reader_test::put;
using reader_test::zstd;
using tolvkit::testing::messageTail;
using tolvkit::testing::raisedMessage;

constexpr size_t kChunk = reader_test::kStoredChunk;
constexpr uint8_t kPool = 3;
constexpr uint64_t kBucket = 77;
// Chunks of a unit take consecutive indexes from here: the second is 11, the third 12.
constexpr uint16_t kFirstIdx = 10;
const std::string kKey(32, '\x5a');

// Packs the address into one word: pool in the top byte, bucket from bit 16, index in the low 16
// bits. These constants with index 10 give 0x03000000004d000a. The value goes into the record and
// into the encryption, so both must use the same one.
uint64_t addressValue(uint16_t idx) { return uint64_t{kPool} << 56 | kBucket << 16 | idx; }

// A stored chunk as the service holds it: its kind, its stored (encoded, not yet encrypted) bytes.
struct Stored {
  uint8_t kind;
  std::string bytes;
};

std::string encrypt(const std::string& plain, uint16_t idx) {
  return reader_test::encryptChunk(kKey, addressValue(idx), plain);
}

// A record has 28 fixed bytes and then 2 bytes per chunk, so one chunk makes 30. The type sits in
// the top byte of the first word, which is byte 0 of the record.
std::string metaRecord(uint8_t type, uint64_t firstChunk, const std::vector<Stored>& unit, uint16_t repeat) {
  std::string rec;
  put(rec, uint64_t{type} << 56 | firstChunk, 8);
  put(rec, addressValue(kFirstIdx), 8);
  // Chunk count above, repeat in the low 16 bits. Repeat counts the extra copies: 2 means the unit
  // stands three times.
  put(rec, uint64_t(unit.size()) << 16 | repeat, 4);
  put(rec, 9, 8);  // data key id
  // Kind from bit 13 up, stored size in the low 13 bits, where 4096 still fits. A kind 2 chunk of
  // 100 bytes gives 2 << 13 | 100 = 16484.
  for (const auto& s : unit) put(rec, uint64_t{s.kind} << 13 | (s.kind == 0 ? kChunk : s.bytes.size()), 2);
  return rec;
}

std::string payload(const std::string& meta, const std::string& data) {
  std::string out;
  // The prefix counts the meta area alone, neither itself nor the data behind it.
  put(out, meta.size(), 4);
  return out + meta + data;
}

std::string encryptedUnit(const std::vector<Stored>& unit) {
  std::string data;
  // Every chunk is encrypted under its own address, so the index must follow the chunk's place in
  // the unit.
  for (size_t i = 0; i < unit.size(); ++i) data += encrypt(unit[i].bytes, static_cast<uint16_t>(kFirstIdx + i));
  return data;
}

// Runs the whole decoding of a one-run payload and returns the plaintext unit.
std::string decodeOneRun(const std::vector<Stored>& unit) {
  const auto parsed = rd::parseReadStr(payload(metaRecord(0, 5, unit, 0), encryptedUnit(unit)));
  EXPECT_EQ(parsed.metas.size(), 1u);
  const ChunkMeta& meta = parsed.metas.at(0);
  // Sum of the stored sizes in the record; with compressed chunks it is not the size of the
  // plaintext unit.
  const uint64_t stored = rd::getSizeAfterDecrypt(meta);
  std::string decrypted(stored, '\0');
  DecryptKey key(kKey);
  EXPECT_EQ(rd::decryptByChunkMeta(meta, &key, parsed.data.get(), parsed.dataLen, decrypted.data(), stored), stored);
  std::string plain(unit.size() * kChunk, '\0');
  // Two results in one word: bytes produced in the high half, bytes consumed in the low half.
  // Checking both shows that no stored byte was left over.
  const uint64_t counts = rd::decompressByChunkMeta(meta, decrypted.data(), static_cast<uint32_t>(stored), plain.data(),
                                                    static_cast<uint32_t>(plain.size()));
  EXPECT_EQ(counts >> 32, plain.size());
  EXPECT_EQ(counts & 0xffffffffu, stored);
  return plain;
}

TEST(ReadPayloadTest, ParsesRecordsAndDataArea) {
  // The smallest payload: meta size 0 and no data. The length 4 is passed because the string would
  // otherwise end at the first NUL.
  const auto empty = rd::parseReadStr(std::string("\0\0\0\0", 4));
  EXPECT_TRUE(empty.metas.empty());
  EXPECT_EQ(empty.dataLen, 0u);

  const std::vector<Stored> unit = {{0, plainChunk(1)}, {2, zstd(plainChunk(2))}};
  // Type 0 with the inherit bit is still a data run.
  const std::string meta = metaRecord(0x10, 5, unit, 2) + metaRecord(0, 40, {{0, plainChunk(3)}}, 0);
  const auto parsed = rd::parseReadStr(payload(meta, "DATA"));
  ASSERT_EQ(parsed.metas.size(), 2u);
  EXPECT_EQ(std::string(parsed.data.get(), parsed.dataLen), "DATA");
  const ChunkMeta& first = parsed.metas[0];
  EXPECT_EQ(first.chunkMap.getOffset(), 5 * kChunk);
  EXPECT_EQ(first.chunkMap.getLength(), 6u);  // two chunks standing three times
  EXPECT_EQ(first.dataKeyId, 9u);
  EXPECT_EQ(rd::toStr(first.compressInfos), "0, 2, ");
  // The stored size counts the unit once, whatever its repeat.
  EXPECT_EQ(rd::getSizeAfterDecrypt(first), kChunk + unit[1].bytes.size());
  // The first chunk number becomes a byte offset: 40 * 4096 = 163840.
  EXPECT_EQ(rd::toStr(parsed.metas[1].chunkMap), "offset:163840, len:4096, type:0");
}

TEST(ReadPayloadTest, RefusesMalformedPayloads) {
  const std::string one = metaRecord(0, 5, {{0, plainChunk(1)}}, 0);
  std::string tooLong;
  // Claims 100 meta bytes where 50 follow, so 54 bytes are there and 104 are needed.
  put(tooLong, 100, 4);
  tooLong += std::string(50, 'x');
  EXPECT_EQ(messageTail(raisedMessage<tex::Exception>([&] { rd::parseReadStr(tooLong); })),
            "impossible, dataSize [54] should not be less then meta size [100] + 4");
  std::string negative;
  // As a signed 32-bit number this is -16, which must be refused before it is used as a length.
  put(negative, 0xfffffff0u, 4);
  EXPECT_EQ(messageTail(raisedMessage<tex::DataCorrupt>([&] { rd::parseReadStr(negative); })),
            "invalid meta size [-16] in read result");

  std::string badType = one;
  badType[0] = 2;
  EXPECT_EQ(messageTail(raisedMessage<tex::DataCorrupt>([&] { rd::parseReadStr(payload(badType, "")); })),
            "Invalid chunk map type[2]");
  // A record that claims more compress words than the meta area holds.
  std::string cut = payload(one.substr(0, one.size() - 1), std::string(kChunk, 'x'));
  // The 30-byte record lost its last byte, so its compress word is cut in half. The data behind
  // the meta area must not be borrowed to complete it.
  EXPECT_EQ(messageTail(raisedMessage<tex::DataCorrupt>([&] { rd::parseReadStr(cut); })),
            "chunk meta record at [0] runs past the meta area [29]");
}

TEST(ReadPayloadTest, DecodesEveryStoredKindToItsPlaintext) {
  const std::vector<Stored> raw = {{0, plainChunk(1)}, {0, plainChunk(2)}, {0, plainChunk(3)}};
  EXPECT_EQ(decodeOneRun(raw), plainChunk(1) + plainChunk(2) + plainChunk(3));
  // With mixed kinds the decoder has to choose per chunk and step by that chunk's own stored size.
  const std::vector<Stored> mixed = {{2, zstd(plainChunk(4))}, {1, lz4(plainChunk(5))}, {0, plainChunk(6)}};
  EXPECT_EQ(decodeOneRun(mixed), plainChunk(4) + plainChunk(5) + plainChunk(6));
}

TEST(ReadPayloadTest, RefusesChunksThatDoNotDecodeToOneChunk) {
  // Well-formed zstd that expands to 4095 bytes, one short of a chunk.
  const std::string shortZstd = zstd(plainChunk(1).substr(0, 4095));
  ChunkMeta meta{DedupEngine::ChunkMapRead(0, DedupEngine::ChunkAddress(kPool, kBucket, kFirstIdx), 1, 0, false),
                 {{2, static_cast<uint16_t>(shortZstd.size())}},
                 9};
  std::string out(kChunk, '\0');
  auto decompress = [&](const std::string& stored) {
    rd::decompressByChunkMeta(meta, stored.data(), static_cast<uint32_t>(stored.size()), out.data(), kChunk);
  };
  EXPECT_EQ(messageTail(raisedMessage<tex::Exception>([&] { decompress(shortZstd); })),
            "failed to decompress: decompressSize[4095]");

  // Kind 4 is refused both when sizes are added up and when chunks are expanded.
  meta.compressInfos = {{4, 0}};
  EXPECT_EQ(messageTail(raisedMessage<tex::Exception>([&] { rd::getSizeAfterDecrypt(meta); })),
            "failed to decompress: Compacted. chunkmap: [offset:0, len:4096, type:0]");
  EXPECT_EQ(messageTail(raisedMessage<tex::Exception>([&] { decompress("x"); })),
            "failed to decompress: Compacted. chunkmap offset: [0]");

  // The data area is checked against the stored sizes before anything is decrypted.
  meta.chunkMap = DedupEngine::ChunkMapRead(0, DedupEngine::ChunkAddress(kPool, kBucket, kFirstIdx), 2, 0, false);
  // Two raw chunks need 8192 stored bytes, but the data holds 4096 + 100 = 4196.
  meta.compressInfos = {{0, kChunk}, {0, kChunk}};
  const std::string data(kChunk + 100, 'x');
  std::string dst(2 * kChunk, '\0');
  DecryptKey key(kKey);
  EXPECT_EQ(messageTail(raisedMessage<tex::DataCorrupt>(
                [&] { rd::decryptByChunkMeta(meta, &key, data.data(), data.size(), dst.data(), dst.size()); })),
            "stored data too short: chunkmap[offset:0, len:8192, type:0], stored size[8192], data left[4196]");
  // Now the data suffices and the destination of 4097 bytes does not: the first chunk fits, the
  // second would end at 8192, hence done[4096].
  const std::string full(2 * kChunk, 'x');
  EXPECT_EQ(messageTail(raisedMessage<tex::Exception>(
                [&] { rd::decryptByChunkMeta(meta, &key, full.data(), full.size(), dst.data(), kChunk + 1); })),
            "size is too large: chunkmap[offset:0, len:8192, type:0], dest buffer size[4097], done[4096], "
            "chunkLen[4096]");
}

}  // namespace
