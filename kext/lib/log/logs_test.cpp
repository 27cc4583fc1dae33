#include <korvi-kext/log/logger.h>
#include <korvi-kext/log/request_logger.h>
#include <korvi-kext/platform/io_time.h>
#include <korvi-kext/platform/little_endian.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace korvi::kext {
namespace {

// Drains `log` into a buffer of `bytes` bytes filled with 0xaa.
template <class Log>
std::vector<uint8_t> drain(Log& log, size_t bytes) {
  std::vector<uint8_t> buffer(bytes, 0xaa);
  IOMemoryDescriptor* descriptor = IOMemoryDescriptor::withAddress(buffer.data(), bytes, kIODirectionIn);
  EXPECT_EQ(log.getLog(descriptor), kIOReturnSuccess);
  descriptor->release();
  return buffer;
}

RequestLog record(uint32_t n) { return RequestLog{(7u << 16) | 0x100, 4096ull * n, 512 * n, 0, 1000000007ull + n}; }

TEST(RequestLoggerTest, ARecordFillsItsSlotFieldByFieldAndTheEndMarkerFollows) {
  RequestLogger log;
  ASSERT_TRUE(log.init());
  log.insertRequestLog(RequestLog{(3u << 16) | 0x1, 0x0102030405060708ull, 0x0a0b0c0d, 99, 0x1112131415161718ull});
  const std::vector<uint8_t> buffer = drain(log, 16000);
  const std::vector<uint8_t> slot(buffer.begin(), buffer.begin() + 36);
  const std::vector<uint8_t> expected = {
      0x01, 0x00, 0x03, 0x00,                          // word
      0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // offset
      0x0d, 0x0c, 0x0b, 0x0a,                          // length
      0x00, 0x00, 0x00, 0x00,                          // always 0
      0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11,  // elapsed
      0xaa, 0xaa, 0xaa, 0xaa,                          // not written
      0xff, 0xff, 0xff, 0xff,                          // end marker
  };
  EXPECT_EQ(slot, expected);
  EXPECT_EQ(buffer[36], 0xaa);
}

TEST(RequestLoggerTest, AnEmptyLogAnswersTheEndMarkerFirst) {
  RequestLogger log;
  ASSERT_TRUE(log.init());
  const std::vector<uint8_t> buffer = drain(log, 16000);
  EXPECT_EQ(getLittleEndian32(buffer.data()), 0xffffffffu);
  EXPECT_EQ(buffer[4], 0xaa);
}

TEST(RequestLoggerTest, FiveHundredRecordsADrainAndTheMarkerOnlyAfterFewer) {
  RequestLogger log;
  ASSERT_TRUE(log.init());
  for (uint32_t n = 0; n < 501; ++n) log.insertRequestLog(record(n));
  std::vector<uint8_t> first = drain(log, 16004);
  for (uint32_t k : {0u, 250u, 499u}) {
    EXPECT_EQ(getLittleEndian64(first.data() + 32 * k + 4), 4096ull * k) << k;
    EXPECT_EQ(getLittleEndian64(first.data() + 32 * k + 20), 1000000007ull + k) << k;
  }
  EXPECT_EQ(getLittleEndian32(first.data() + 16000), 0xaaaaaaaau) << "no marker after 500 records";
  EXPECT_EQ(log.count(), 1);
  std::vector<uint8_t> second = drain(log, 16000);
  EXPECT_EQ(getLittleEndian64(second.data() + 4), 4096ull * 500);
  EXPECT_EQ(getLittleEndian32(second.data() + 32), 0xffffffffu);
  EXPECT_EQ(log.count(), 0);
}

TEST(RequestLoggerTest, AFullLogDropsItsOldestRecordsAndCountsThem) {
  RequestLogger log;
  ASSERT_TRUE(log.init(3));
  for (uint32_t n = 0; n < 5; ++n) log.insertRequestLog(record(n));
  EXPECT_EQ(log.count(), 3);
  EXPECT_EQ(log.dropped(), 2u);
  const std::vector<uint8_t> buffer = drain(log, 16000);
  EXPECT_EQ(getLittleEndian64(buffer.data() + 4), 4096ull * 2);
  EXPECT_EQ(getLittleEndian64(buffer.data() + 64 + 4), 4096ull * 4);
  EXPECT_EQ(getLittleEndian32(buffer.data() + 96), 0xffffffffu);
}

uint64_t twelveDaysUp() { return 12ull * 86400 * 1000000000ull + 5; }
uint64_t anHourUp() { return 3600ull * 1000000000ull + 123456789; }

// Puts the system's clock back at the end of a test.
struct ClockScope {
  explicit ClockScope(uint64_t (*source)()) { setSystemNanotimeForTesting(source); }
  ~ClockScope() { setSystemNanotimeForTesting(nullptr); }
};

TEST(LoggerTest, ALineIsTheUptimeAndTheTextFromOffsetSeventeen) {
  const struct {
    uint64_t (*clock)();
    std::string text;
    std::string line;
  } cases[] = {
      {anHourUp, "disk added", "003600:123456789 disk added"},
      // Seven digits of seconds: the text covers the prefix's last character.
      {twelveDaysUp, "late", "1036800:000000005late"},
  };
  for (const auto& c : cases) {
    ClockScope clock(c.clock);
    Logger log;
    ASSERT_TRUE(log.init());
    log.insertLog(c.text.c_str());
    const std::vector<uint8_t> buffer = drain(log, 128000);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data())), c.line);
    EXPECT_EQ(buffer[256], 0xaa) << "bytes after the last line stay";
  }
}

TEST(LoggerTest, ALongTextIsCutSoThatEveryLineEndsWithNul) {
  ClockScope clock(anHourUp);
  Logger log;
  ASSERT_TRUE(log.init());
  for (size_t length : {238u, 239u, 400u}) log.insertLog(std::string(length, 'x').c_str());
  const std::vector<uint8_t> buffer = drain(log, 128000);
  for (int k = 0; k < 3; ++k) {
    const uint8_t* line = buffer.data() + 256 * k;
    EXPECT_EQ(line[255], 0) << "line " << k;
    EXPECT_EQ(std::strlen(reinterpret_cast<const char*>(line)), 255u) << "line " << k;
  }
}

TEST(LoggerTest, FiveHundredLinesADrainAndAFullLogDropsItsOldest) {
  Logger log;
  ASSERT_TRUE(log.init(600));
  for (int n = 0; n < 602; ++n) log.insertLog(std::to_string(n).c_str());
  EXPECT_EQ(log.count(), 600);
  EXPECT_EQ(log.dropped(), 2u);
  std::vector<uint8_t> first = drain(log, 128256);
  EXPECT_STREQ(reinterpret_cast<const char*>(first.data() + 17), "2");
  EXPECT_STREQ(reinterpret_cast<const char*>(first.data() + 256 * 499 + 17), "501");
  EXPECT_EQ(first[128000], 0xaa);
  std::vector<uint8_t> second = drain(log, 128000);
  EXPECT_STREQ(reinterpret_cast<const char*>(second.data() + 256 * 99 + 17), "601");
  EXPECT_EQ(second[256 * 100], 0xaa);
  EXPECT_EQ(log.count(), 0);
}

}  // namespace
}  // namespace korvi::kext
