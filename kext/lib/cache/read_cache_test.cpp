#include <korvi-kext/cache/read_cache.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace korvi::kext {
namespace {

using Cache = com_tolvern_korvibackup_readcache_v2;
constexpr uint64_t KiB = 1024;
constexpr uint64_t MiB = 1024 * KiB;

// `length` bytes where byte i is (seed + i / 512) & 0xff: every 512-byte block tells where it came from.
KernelBuffer pattern(uint64_t length, uint8_t seed) {
  KernelBuffer buffer(length);
  for (uint64_t i = 0; i < length; ++i) buffer.data()[i] = static_cast<uint8_t>(seed + i / 512);
  return buffer;
}

std::vector<uint8_t> bytesOf(const KernelBuffer& buffer, uint64_t from, uint64_t length) {
  return std::vector<uint8_t>(buffer.data() + from, buffer.data() + from + length);
}

struct Read {
  Cache::ReadResult result;
  std::vector<uint8_t> bytes;
};

Read readFrom(Cache& cache, uint64_t offset, uint64_t length) {
  Read read{Cache::kNoMemory, std::vector<uint8_t>(length, 0xee)};
  IOMemoryDescriptor* descriptor = IOMemoryDescriptor::withAddress(read.bytes.data(), length, kIODirectionIn);
  read.result = cache.read(offset, length, descriptor);
  descriptor->release();
  return read;
}

void write(Cache& cache, uint64_t offset, uint64_t length, uint8_t value) {
  std::vector<uint8_t> data(length, value);
  cache.write(offset, length, data.data());
}

TEST(ReadCacheTest, EdgeCases) {
  struct Case {
    std::string name;
    std::function<void(Cache&)> before;
    uint64_t offset;
    uint64_t length;
    Cache::ReadResult result;
    std::function<std::vector<uint8_t>()> bytes;  // expected when served
  };
  const Case cases[] = {
      {"a read inside a filled entry is served from its place",
       [](Cache& c) { c.append(0, 64 * KiB, pattern(64 * KiB, 1)); }, 8192, 4096, Cache::kServed,
       [] { return bytesOf(pattern(64 * KiB, 1), 8192, 4096); }},
      {"a read across two adjacent filled entries makes a pending entry",
       [](Cache& c) {
         c.append(0, 8192, pattern(8192, 1));
         c.append(8192, 8192, pattern(8192, 2));
       },
       4096, 8192, Cache::kRequested, nullptr},
      {"a write to a pending entry's window is replayed onto the longer answer",
       [](Cache& c) {
         ASSERT_EQ(readFrom(c, MiB, 4096).result, Cache::kRequested);
         write(c, MiB + 256 * KiB, 4096, 0x77);
         c.update(MiB, 512 * KiB, pattern(512 * KiB, 3));
       },
       MiB + 252 * KiB, 12288, Cache::kServed,
       [] {
         std::vector<uint8_t> expected = bytesOf(pattern(512 * KiB, 3), 252 * KiB, 12288);
         std::memset(expected.data() + 4096, 0x77, 4096);
         return expected;
       }},
      {"an answer fills the first of two pending entries of its offset and the second is dropped",
       [](Cache& c) {
         ASSERT_EQ(readFrom(c, 40960, 4096).result, Cache::kRequested);
         ASSERT_EQ(readFrom(c, 40960, 8192).result, Cache::kRequested);
         c.update(40960, 8192, pattern(8192, 4));
         ASSERT_EQ(c.count(), 1);
       },
       40960, 8192, Cache::kServed, [] { return bytesOf(pattern(8192, 4), 0, 8192); }},
      {"an answer without a pending entry is dropped", [](Cache& c) { c.update(0, 4096, pattern(4096, 5)); }, 0, 4096,
       Cache::kRequested, nullptr},
      {"a pending entry answers the reads it holds as waiting",
       [](Cache& c) { ASSERT_EQ(readFrom(c, 0, 8192).result, Cache::kRequested); }, 4096, 4096, Cache::kPending,
       nullptr},
      {"after 51 appends the oldest is gone",
       [](Cache& c) {
         for (uint64_t i = 0; i < 51; ++i) c.append(i * 4096, 4096, pattern(4096, static_cast<uint8_t>(i)));
         ASSERT_EQ(c.count(), 50);
         ASSERT_EQ(readFrom(c, 4096, 4096).result, Cache::kServed);
       },
       0, 4096, Cache::kRequested, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Cache cache;
    ASSERT_TRUE(cache.init());
    c.before(cache);
    const Read read = readFrom(cache, c.offset, c.length);
    EXPECT_EQ(read.result, c.result);
    if (c.bytes) {
      EXPECT_EQ(read.bytes, c.bytes());
    }
  }
}

TEST(ReadCacheTest, AWriteFarIntoTheWindowOfAWaitingReadReachesItsTwoMebibyteAnswer) {
  Cache cache;
  ASSERT_TRUE(cache.init());
  ASSERT_EQ(readFrom(cache, 0, 4096).result, Cache::kRequested);
  write(cache, 768 * KiB, 4096, 0x99);
  // The daemon had not seen the write when it answered.
  cache.update(0, 2 * MiB, pattern(2 * MiB, 6));
  const Read read = readFrom(cache, 768 * KiB, 4096);
  ASSERT_EQ(read.result, Cache::kServed);
  EXPECT_EQ(read.bytes, std::vector<uint8_t>(4096, 0x99));
}

TEST(ReadCacheTest, AnAnswerIsKeptNoFurtherThanTheWindowWritesAreRecordedOver) {
  Cache cache;
  ASSERT_TRUE(cache.init());
  ASSERT_EQ(readFrom(cache, 0, 4096).result, Cache::kRequested);
  write(cache, 2 * MiB + 4096, 4096, 0x99);  // past the window: not recorded
  cache.update(0, 3 * MiB, pattern(3 * MiB, 7));
  const Read last = readFrom(cache, 2 * MiB - 4096, 4096);
  ASSERT_EQ(last.result, Cache::kServed);
  EXPECT_EQ(last.bytes, bytesOf(pattern(3 * MiB, 7), 2 * MiB - 4096, 4096));
  EXPECT_EQ(readFrom(cache, 2 * MiB + 4096, 4096).result, Cache::kRequested);
}

TEST(ReadCacheTest, PendingEntriesOutliveEvictionSoThatNoReadIsAskedForTwice) {
  Cache cache;
  ASSERT_TRUE(cache.init());
  ASSERT_EQ(readFrom(cache, 100 * MiB, 4096).result, Cache::kRequested);
  for (uint64_t i = 0; i < 60; ++i) cache.append(i * 4096, 4096, pattern(4096, 1));
  EXPECT_EQ(cache.count(), 50);
  EXPECT_TRUE(cache.hasPendingAt(100 * MiB));
  EXPECT_EQ(readFrom(cache, 100 * MiB, 4096).result, Cache::kPending);
}

TEST(ReadCacheTest, TheAnswerStillDueForADroppedDuplicateDoesNotFillALaterEntry) {
  Cache cache;
  ASSERT_TRUE(cache.init());
  ASSERT_EQ(readFrom(cache, 0, 4096).result, Cache::kRequested);
  ASSERT_EQ(readFrom(cache, 0, 8192).result, Cache::kRequested);
  cache.update(0, MiB, pattern(MiB, 8));  // fills the first entry; the second's answer is still due
  write(cache, MiB + 512 * KiB, 4096, 0x99);
  ASSERT_EQ(readFrom(cache, 0, 2 * MiB).result, Cache::kRequested);
  // The second request's answer, made before the write, arrives late.
  cache.update(0, 2 * MiB, pattern(2 * MiB, 8));
  EXPECT_TRUE(cache.hasPendingAt(0));
  KernelBuffer current = pattern(2 * MiB, 8);
  std::memset(current.data() + MiB + 512 * KiB, 0x99, 4096);
  cache.update(0, 2 * MiB, std::move(current));
  const Read read = readFrom(cache, MiB + 512 * KiB, 4096);
  ASSERT_EQ(read.result, Cache::kServed);
  EXPECT_EQ(read.bytes, std::vector<uint8_t>(4096, 0x99));
}

TEST(ReadCacheTest, AWriteWhoseRecordCannotBeAllocatedMakesTheWaitingReadAskAgain) {
  Cache cache;
  ASSERT_TRUE(cache.init());
  ASSERT_EQ(readFrom(cache, 0, 4096).result, Cache::kRequested);
  setIOMallocFailureForTesting(4096);
  write(cache, 8192, 4096, 0x99);
  setIOMallocFailureForTesting(0);
  EXPECT_FALSE(cache.hasPendingAt(0));
  cache.update(0, 64 * KiB, pattern(64 * KiB, 9));  // the first request's answer, without the write: dropped
  EXPECT_EQ(readFrom(cache, 0, 4096).result, Cache::kRequested);
}

}  // namespace
}  // namespace korvi::kext
