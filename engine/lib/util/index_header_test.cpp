// korvi-build: own-unit (its file-local helpers share names with other test files of the program)
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <tolvdedup-engine/util/exception.h>
#include <tolvdedup-engine/util/index_header.h>
#include <tolvkit/scoped_resource/scoped_fd.h>
#include <tolvkit/testing/raised_message.h>
#include <tolvkit/testing/temp_dir.h>

#include <cstring>
#include <fstream>
#include <string>

#include <tolvdedup-engine/testing/golden_file.h>

namespace ex = tolvkit::exception;
namespace dex = tolvkit::exception::DedupEngine;
using DedupEngine::IndexHeader;
using DedupEngine::OpenAction;

using ::testing::HasSubstr;
using tolvkit::testing::raisedMessage;

namespace {

constexpr char kDataKey[4] = {'d', 'T', 'k', 'Y'};
constexpr char kSample[4] = {'s', 'M', 'P', 'l'};
constexpr char kBucketList[4] = {'d', 'e', 'B', 't'};
const tolvkit::Path kPath("/repo/@data/x.idx");

// A version class answering major 1 and minor 2.
class Version12 : public DedupEngine::IndexVersion {
 public:
  uint16_t _codeMajor() const override { return 1; }
  uint16_t _codeMinor(uint16_t) const override { return 2; }
};

class SampleHeader : public DedupEngine::RecordHeader {
 public:
  using RecordHeader::RecordHeader;
  uint32_t getRecordLength() const override { return 24; }
};

class ListHeader : public DedupEngine::RecordN64Header {
 public:
  using RecordN64Header::RecordN64Header;
  uint32_t getRecordLength() const override { return 8; }
};

std::string golden(const char* name) { return DedupEngine::testing::readGolden(__FILE__, name); }

std::string bytesOf(IndexHeader& header) { return std::string(header.output(), IndexHeader::SIZE); }

std::string headerBytes(const char (&magic)[4], uint16_t major, uint16_t minor) {
  IndexHeader header(magic, major, minor);
  return bytesOf(header);
}

void writeFile(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

TEST(IndexHeaderTest, NewHeadersMatchIndependentlyWrittenBytes) {
  EXPECT_EQ(headerBytes(kDataKey, 0, 0), golden("header_dTkY.bin"));

  SampleHeader sample(kSample, 1, 2);
  sample.setRecNum(77);
  sample.setRecCrc(0xDEADBEEF);
  sample.set(16, "kind", 4);
  EXPECT_EQ(bytesOf(sample), golden("header_record32.bin"));
  EXPECT_FALSE(sample.isChanged());

  ListHeader list(kBucketList, 0, 0);
  list.setRecNum(0x0102030405060708ULL);
  list.setRecCrc(0xCAFEBABE);
  EXPECT_EQ(bytesOf(list), golden("header_record64.bin"));
  EXPECT_EQ(list.getRecordStartOffset(), 64u);
}

TEST(IndexHeaderTest, ReadsFromTheDescriptorPosition) {
  tolvkit::testing::TempDir dir;
  const std::string record = golden("header_record32.bin");
  writeFile(dir.file("a"), std::string(100, 'x') + record);
  tolvkit::ScopedFd fd(dir.file("a"), O_RDONLY);
  fd.lseek(100, SEEK_SET);
  SampleHeader header(fd, kSample, Version12(), OpenAction::Write);
  EXPECT_EQ(header.getVer(), std::make_pair(uint16_t{1}, uint16_t{2}));
  EXPECT_EQ(header.getRecNum(), 77u);
  EXPECT_EQ(header.getRecCrc(), 0xDEADBEEFu);
  EXPECT_EQ(std::string(header.get(16), 4), "kind");
  EXPECT_FALSE(header.isChanged());
  EXPECT_EQ(bytesOf(header), record);

  writeFile(dir.file("short"), record.substr(0, 63));
  tolvkit::ScopedFd shortFd(dir.file("short"), O_RDONLY);
  EXPECT_THAT(raisedMessage<ex::DataCorrupt>([&] { IndexHeader(shortFd, kSample, Version12(), OpenAction::Read); }),
              HasSubstr("failed to read index header[" + dir.file("short") + "], buf_size[64], ret[63]"));
  EXPECT_THROW(IndexHeader(nullptr, kPath, kSample, Version12(), OpenAction::Read), ex::InvalidArgument);
}

TEST(IndexHeaderTest, MagicIsCheckedBeforeTheCrc) {
  const std::string good = golden("header_dTkY.bin");
  const DedupEngine::DefaultVersion version;
  EXPECT_NO_THROW(IndexHeader(good.data(), kPath, kDataKey, version, OpenAction::Write));
  for (size_t at = 4; at < 60; ++at) {
    std::string damaged = good;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x01);
    EXPECT_THAT(raisedMessage<ex::DataCorrupt>(
                    [&] { IndexHeader(damaged.data(), kPath, kDataKey, version, OpenAction::Read); }),
                HasSubstr("Invalid header crc[/repo/@data/x.idx]"));
  }
  std::string stored = good;
  stored[63] = static_cast<char>(stored[63] ^ 0x80);
  EXPECT_THROW(IndexHeader(stored.data(), kPath, kDataKey, version, OpenAction::Read), ex::DataCorrupt);
  std::string magic = good;
  magic[0] = 'D';  // the CRC is now wrong too
  EXPECT_THAT(
      raisedMessage<ex::DataCorrupt>([&] { IndexHeader(magic.data(), kPath, kDataKey, version, OpenAction::Read); }),
      HasSubstr("Invalid header magic[/repo/@data/x.idx]"));
  EXPECT_THAT(
      raisedMessage<ex::DataCorrupt>([&] { IndexHeader(good.data(), kPath, kSample, version, OpenAction::Read); }),
      HasSubstr("Invalid header magic["));
}

TEST(IndexHeaderTest, VersionRulePerOpenAction) {
  struct Case {
    uint16_t major;
    uint16_t minor;
    OpenAction action;
    const char* refusal;  // nullptr: accepted
    bool older;
  };
  const auto other = static_cast<OpenAction>(4);
  const Case cases[] = {
      {1, 3, OpenAction::Read, nullptr, false},
      {1, 3, OpenAction::Control, "Version not support for constrol/erase[", false},
      {1, 3, OpenAction::Erase, "Version not support for constrol/erase[", false},
      {1, 3, OpenAction::Write, "Version not support for write[", false},
      {1, 1, OpenAction::Read, nullptr, false},
      {1, 1, OpenAction::Control, nullptr, false},
      {1, 1, OpenAction::Write, "Version not support for write[", true},
      {1, 2, OpenAction::Write, nullptr, false},
      {0, 9, OpenAction::Read, nullptr, false},
      {2, 0, OpenAction::Read, "Version not support for action read[", false},
      {2, 0, OpenAction::Control, "Version not support for control/erase[", false},
      {2, 0, OpenAction::Erase, "Version not support for control/erase[", false},
      {2, 0, OpenAction::Write, "Version not support for write[", false},
      {2, 0, other, nullptr, false},
  };
  const Version12 version;
  for (const auto& c : cases) {
    const std::string bytes = headerBytes(kSample, c.major, c.minor);
    const auto open = [&] { IndexHeader(bytes.data(), kPath, kSample, version, c.action); };
    const std::string label = std::to_string(c.major) + "." + std::to_string(c.minor) + " action " +
                              std::to_string(static_cast<int>(c.action));
    if (c.refusal == nullptr) {
      EXPECT_NO_THROW(open()) << label;
    } else if (c.older) {
      EXPECT_THAT(raisedMessage<dex::NotSupportOlderVersion>(open), HasSubstr(c.refusal));
    } else {
      EXPECT_THAT(raisedMessage<dex::NotSupportNewerVersion>(open), HasSubstr(c.refusal));
    }
  }
  // The default policy is version 0.0.
  const std::string zeroOne = headerBytes(kDataKey, 0, 1);
  EXPECT_NO_THROW(IndexHeader(zeroOne.data(), kPath, kDataKey, DedupEngine::DefaultVersion(), OpenAction::Read));
  EXPECT_THROW(IndexHeader(zeroOne.data(), kPath, kDataKey, DedupEngine::DefaultVersion(), OpenAction::Write),
               dex::NotSupportNewerVersion);
}

TEST(IndexHeaderTest, FieldBoundsAndSetters) {
  IndexHeader header(kDataKey, 0, 0);
  header.output();
  const char data[52] = {};
  EXPECT_NO_THROW(header.set(8, data, 51));
  EXPECT_TRUE(header.isChanged());
  header.output();
  EXPECT_THROW(header.set(8, data, 52), ex::InvalidArgument);
  EXPECT_THROW(header.set(7, data, 1), ex::InvalidArgument);
  EXPECT_THROW(header.set(59, data, 1), ex::InvalidArgument);
  EXPECT_THROW(header.set(9, data, SIZE_MAX), ex::InvalidArgument);
  EXPECT_FALSE(header.isChanged());  // a refused set changes nothing
  EXPECT_THROW(header.get(0), ex::InvalidArgument);
  EXPECT_THROW(header.get(64), ex::InvalidArgument);
  EXPECT_NO_THROW(header.get(63));

  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { header.setMinor(0); }), HasSubstr("Invalid minor to set[0][0]"));
  header.setMinor(3);
  EXPECT_EQ(header.getVer(), std::make_pair(uint16_t{0}, uint16_t{3}));
  const std::string bytes = bytesOf(header);
  // The refreshed CRC validates.
  class Version03 : public DedupEngine::IndexVersion {
    uint16_t _codeMajor() const override { return 0; }
    uint16_t _codeMinor(uint16_t) const override { return 3; }
  };
  EXPECT_NO_THROW(IndexHeader(bytes.data(), kPath, kDataKey, Version03(), OpenAction::Write));

  SampleHeader sample(kSample, 1, 0);
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { sample.setRecNum(4294967296ULL); }),
              HasSubstr("record number out of range"));
  sample.setRecNum(4294967295ULL);
  EXPECT_EQ(sample.getRecNum(), 4294967295ULL);
  ListHeader list(kBucketList, 0, 0);
  list.setRecNum(4294967296ULL);
  EXPECT_EQ(list.getRecNum(), 4294967296ULL);
}

}  // namespace
