#include <tolvdedup-engine/repository/composition_recover.h>

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <tolvkit/checksum/crc32.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/testing/raised_message.h>
#include <tolvkit/testing/temp_dir.h>

#include <tolvdedup-engine/repository/composition_write.h>
#include <tolvdedup-engine/util/big_endian.h>
#include <tolvdedup-engine/util/exception.h>

#include <tolvdedup-engine/testing/composition_test_util.h>

namespace DedupEngine {
namespace {

namespace ex = tolvkit::exception;
namespace dex = tolvkit::exception::DedupEngine;
namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using testing::patchLogical;
using testing::plainMap;
using testing::readComposition;
using tolvkit::testing::raisedMessage;

constexpr uint8_t kStream = 3;
constexpr uint64_t kSession = 5;

class CompositionRecoverTest : public ::testing::Test {
 protected:
  CompositionRecoverTest() { fs::create_directories(root().posix_str()); }
  tolvkit::Path root() const { return tolvkit::Path(dir_.file("comp")); }

  // Records of the given map counts, complete with attributes unless `suspendLast`.
  std::vector<uint64_t> write(const std::vector<uint64_t>& counts, bool suspendLast = false) {
    CompositionWrite writer(root(), kStream, kSession);
    std::vector<uint64_t> heads;
    for (size_t r = 0; r < counts.size(); ++r) {
      heads.push_back(writer.start(0));
      for (uint64_t i = 0; i < counts[r]; ++i) writer.step(plainMap(i));
      if (suspendLast && r + 1 == counts.size()) {
        writer.suspend();
      } else {
        Json::Value attributes(Json::objectValue);
        attributes["path"] = "/file/" + std::to_string(r);
        writer._end(true, attributes);
      }
    }
    return heads;
  }

  void flip(uint64_t offset) {
    const std::string bytes = readComposition(root(), kStream, kSession);
    patchLogical(root(), kStream, kSession, offset, std::string(1, static_cast<char>(bytes[offset] ^ 0x40)));
  }

  std::string sub0() const { return getCompositionPath(root(), kStream, kSession, 0).posix_str(); }

  tolvkit::testing::TempDir dir_;
};

TEST_F(CompositionRecoverTest, AnIntactRecordIsLeftAlone) {
  const std::vector<uint64_t> heads = write({3, 500});
  const std::string before = readComposition(root(), kStream, kSession);
  struct stat was {};
  ASSERT_EQ(::stat(sub0().c_str(), &was), 0);
  for (uint64_t head : heads)
    EXPECT_EQ(recoverComposition(root(), kStream, kSession, head), std::make_pair(uint64_t{0}, uint32_t{0}));
  struct stat now {};
  ASSERT_EQ(::stat(sub0().c_str(), &now), 0);
  EXPECT_EQ(readComposition(root(), kStream, kSession), before);
  EXPECT_EQ(now.st_mtim.tv_sec, was.st_mtim.tv_sec);
  EXPECT_EQ(now.st_mtim.tv_nsec, was.st_mtim.tv_nsec);
}

TEST_F(CompositionRecoverTest, AFlippedMapByteIsRepairedInPlace) {
  struct Case {
    const char* name;
    std::vector<uint64_t> counts;
    bool suspendLast;
    uint64_t damagedMapByte;  // of the last record's maps
  };
  const Case cases[] = {
      {"complete record, its attributes before the trailer", {2, 5}, false, 20 * 3 + 9},
      {"suspended record, the trailer right after the maps", {2, 5}, true, 4},
      {"second block of a larger record", {1, 1000}, false, 8192 + 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root().posix_str());
    fs::create_directories(root().posix_str());
    const uint64_t head = write(c.counts, c.suspendLast).back();
    const std::string intact = readComposition(root(), kStream, kSession);
    const uint64_t damaged = head + RecordHead::SIZE + c.damagedMapByte;
    flip(damaged);

    const auto [at, length] = recoverComposition(root(), kStream, kSession, head);
    EXPECT_LE(at, damaged);
    EXPECT_GT(at + length, damaged);
    EXPECT_EQ(readComposition(root(), kStream, kSession), intact);
    EXPECT_EQ(recoverComposition(root(), kStream, kSession, head), std::make_pair(uint64_t{0}, uint32_t{0}));
  }
}

TEST_F(CompositionRecoverTest, WhatCannotBeRepairedIsRefusedWithoutAWrite) {
  const uint64_t head = write({1200}).back();  // three blocks of map bytes
  flip(head + RecordHead::SIZE + 10);
  flip(head + RecordHead::SIZE + 2 * 8192 + 10);
  const std::string damaged = readComposition(root(), kStream, kSession);
  EXPECT_THAT(raisedMessage<ex::DataCorrupt>([&] { recoverComposition(root(), kStream, kSession, head); }),
              HasSubstr("failed to recover["));
  EXPECT_EQ(readComposition(root(), kStream, kSession), damaged);

  // A head without the trailer flag, its CRC made to match.
  std::string bytes = readComposition(root(), kStream, kSession).substr(head, RecordHead::SIZE);
  be::store16(bytes.data() + 18, 0);
  be::store32(bytes.data() + 28, crc32(0, bytes.data(), 28));
  patchLogical(root(), kStream, kSession, head, bytes);
  EXPECT_THAT(raisedMessage<dex::NotSupportOlderVersion>([&] { recoverComposition(root(), kStream, kSession, head); }),
              EndsWith(" Older format not support[" + sub0() + "]"));
}

}  // namespace
}  // namespace DedupEngine
