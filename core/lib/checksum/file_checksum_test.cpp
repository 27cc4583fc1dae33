/*
 * Runs the checksum writer and reader on real files in temporary directories, so the file system
 * there must support user extended attributes. Most tests make a file with known content, store
 * segments through the writer, then change bytes or attributes and look at what the reader returns
 * or throws. The listed attribute names are compared as well, to show when a digest was stored and
 * when it was not. A mismatch is expected as false or an empty optional, incomplete coverage as an
 * exception.
 */
#include <tolvkit/checksum/file_checksum.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/xattr.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <tolvkit/checksum/hex.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/os/extended_attributes.h>
#include <tolvkit/testing/temp_dir.h>

namespace {

using testing::HasSubstr;
using tolvkit::FileChecksumReader;
using tolvkit::FileChecksumWriter;
namespace ex = tolvkit::exception;

// Letters repeating every 26 bytes, so the expected content of a file can be rebuilt from its size
// alone.
std::string pattern(size_t n) {
  std::string data(n, '\0');
  for (size_t i = 0; i < n; ++i) data[i] = static_cast<char>('a' + i % 26);
  return data;
}

std::string makeFile(const std::string& path, const std::string& content) {
  // The temporary stream is closed at the end of this statement, so the content is in the file
  // before the path is returned.
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

// Sorted so that comparisons do not depend on the order in which attributes are listed.
std::vector<std::string> sortedNames(const std::string& path) {
  auto names = tolvkit::os::ExtendedAttributesManager(path).listNames();
  std::sort(names.begin(), names.end());
  return names;
}

// Stores the segments as a writer does, digesting the file's own bytes (zeros past its end).
void storeSegments(const std::string& path, const std::string& content,
                   const std::vector<std::pair<uint64_t, uint64_t>>& segments) {
  FileChecksumWriter writer(path);
  for (const auto& [start, length] : segments) {
    // The min keeps substr from throwing when start lies past the end, and substr itself clips the
    // length. For {0, 200} on 150 bytes this gives 150 bytes, which resize fills up with 50 zeros.
    std::string bytes = content.substr(std::min<size_t>(start, content.size()), length);
    bytes.resize(length, '\0');
    writer.startSegment(start);
    writer.update(bytes.data(), bytes.size());
    writer.endSegment();
  }
}

TEST(FileChecksum, WriterStoresTheRawDigestUnderTheSegmentName) {
  tolvkit::testing::TempDir dir;
  const std::string data = "0123456789";
  const std::string path = makeFile(dir.file("f"), data);
  FileChecksumWriter writer(path);
  writer.startSegment(0);
  // Both update overloads feed the same segment, and their lengths add up: 4 + 6 gives the 10 in
  // the name.
  writer.update(data.data(), 4);
  writer.update(std::vector<uint8_t>(data.begin() + 4, data.end()));
  writer.endSegment();

  char raw[32];
  // Reads through the system call to pin the stored form: the "user." namespace in front of the
  // name, and 16 raw bytes rather than 32 hex digits.
  ASSERT_EQ(::getxattr(path.c_str(), "user.tolvkit_checksum_0_10", raw, sizeof(raw)), 16);
  EXPECT_EQ(std::string(raw, 16), tolvkit::getMD5(data));

  FileChecksumReader reader(path);
  EXPECT_TRUE(reader.verify());
  EXPECT_EQ(reader.getCompleteMd5Hex(), tolvkit::getMD5Hex(data));
  // The segment 0_10 already spans the file, so asking for the complete digest must find it and
  // add no attribute.
  EXPECT_EQ(sortedNames(path), std::vector<std::string>{"tolvkit_checksum_0_10"}) << "stored a second digest";

  EXPECT_EQ(FileChecksumReader::_getAttributeName(8192, 4096), "tolvkit_checksum_8192_4096");
  // The largest 64-bit value must be printed unsigned and in full.
  EXPECT_EQ(FileChecksumReader::_getAttributeName(0, UINT64_MAX), "tolvkit_checksum_0_18446744073709551615");
}

TEST(FileChecksum, VerifyRequiresSegmentsToCoverTheFileExactly) {
  struct Case {
    std::vector<std::pair<uint64_t, uint64_t>> segments;
    bool covers;
  };
  // Every case applies to a file of 150 bytes. The second is stored in reverse order, and the
  // fourth has two segments lying inside the first.
  const Case cases[] = {
      {{{0, 100}, {100, 50}}, true},
      {{{100, 50}, {0, 100}}, true},
      {{{0, 100}, {50, 100}}, true},  // overlapping
      {{{0, 150}, {0, 100}, {100, 50}}, true},
      {{{0, 100}, {120, 30}}, false},  // gap
      {{{0, 100}}, false},             // short
      {{{0, 200}}, false},             // past the end
      {{{10, 140}}, false},            // not from the start
  };
  for (const auto& c : cases) {
    tolvkit::testing::TempDir dir;
    const std::string content = pattern(150);
    const std::string path = makeFile(dir.file("f"), content);
    storeSegments(path, content, c.segments);
    FileChecksumReader reader(path);
    if (c.covers) {
      EXPECT_TRUE(reader.verify()) << c.segments.size();
    } else {
      // Missing coverage is reported by an exception, so that it cannot be taken for a digest
      // mismatch, which returns false.
      EXPECT_THAT([&] { reader.verify(); }, testing::ThrowsMessage<ex::Exception>(HasSubstr(
                                                "Stored checksum does not cover the whole file: path=" + path)))
          << c.segments.front().first << "/" << c.segments.front().second;
    }
  }
}

TEST(FileChecksum, OneChangedByteFailsVerification) {
  tolvkit::testing::TempDir dir;
  const std::string content = pattern(150);
  const std::string path = makeFile(dir.file("f"), content);
  storeSegments(path, content, {{0, 100}, {100, 50}});
  ASSERT_TRUE(FileChecksumReader(path).verify());
  // The first and last byte of each of the two segments, where an error of one in the ranges would
  // show.
  for (size_t at : {0u, 99u, 100u, 149u}) {
    std::string changed = content;
    changed[at] ^= 0x01;
    {
      // Opening for both in and out keeps the existing content; out alone would truncate the file.
      // The block closes the stream, so the byte is written before verify reads.
      std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
      file.seekp(static_cast<std::streamoff>(at));
      file.put(changed[at]);
    }
    EXPECT_FALSE(FileChecksumReader(path).verify()) << at;
    {
      std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
      file.seekp(static_cast<std::streamoff>(at));
      file.put(content[at]);
    }
    // With the old byte back the file verifies again, so the failed check left the stored digests
    // alone.
    EXPECT_TRUE(FileChecksumReader(path).verify()) << at;
  }
}

TEST(FileChecksum, WholeFileDigestIsComputedOnceAndStored) {
  tolvkit::testing::TempDir dir;
  const std::string empty = makeFile(dir.file("empty"), "");
  // No segments and size zero count as full coverage.
  EXPECT_TRUE(FileChecksumReader(empty).verify());

  const std::string content = pattern(70000);
  const std::string path = makeFile(dir.file("f"), content);
  FileChecksumReader reader(path);
  // A file without any segment is refused by verify, while getCompleteMd5 below needs none and
  // computes the digest.
  EXPECT_THAT([&] { reader.verify(); },
              testing::ThrowsMessage<ex::Exception>(HasSubstr("does not cover the whole file")));
  EXPECT_EQ(reader.getCompleteMd5(), tolvkit::getMD5(content));
  EXPECT_EQ(sortedNames(path), std::vector<std::string>{"tolvkit_checksum_0_70000"});
  // The digest just stored is itself a segment covering the file, so verify now succeeds.
  EXPECT_TRUE(reader.verify());

  // The stored value is returned as it is, without reading the file again.
  tolvkit::os::ExtendedAttributesManager(path).setString("tolvkit_checksum_0_70000", "stored digest");
  // The planted text could not come from digesting the content, so getting it back proves that the
  // attribute was used.
  EXPECT_EQ(reader.getCompleteMd5(), "stored digest");
  EXPECT_EQ(reader.getCompleteMd5Hex(), tolvkit::blobToHex("stored digest"));
}

TEST(FileChecksum, OneReadVerifiesEverySegmentAndGivesTheWholeDigest) {
  struct Case {
    size_t size;
    std::vector<std::pair<uint64_t, uint64_t>> segments;
  };
  // A bucket's layout (header, then the body from behind it) across several 1 MiB reads, overlaps, a segment
  // ending inside a read, an empty segment, and the whole file stored already.
  const size_t mib = size_t{1} << 20;
  // In the first case the body runs 5 bytes into the second read. In the second the segments
  // overlap by 7 bytes, from mib to mib + 7, across the read boundary. In the last, 10 + (mib - 9)
  // ends at mib + 1, the end of the file.
  const Case cases[] = {
      {mib + 5, {{4096, mib + 5 - 4096}, {0, 4096}}},
      {mib + 64, {{0, mib + 7}, {mib, 64}}},
      {150, {{0, 100}, {100, 0}, {100, 50}}},
      {mib + 1, {{0, mib + 1}, {0, 10}, {10, mib - 9}}},
  };
  for (const Case& c : cases) {
    const std::string label = std::to_string(c.size) + "/" + std::to_string(c.segments.size());
    tolvkit::testing::TempDir dir;
    const std::string content = pattern(c.size);
    const std::string path = makeFile(dir.file("f"), content);
    storeSegments(path, content, c.segments);
    std::vector<std::string> names = sortedNames(path);
    const std::string wholeName = FileChecksumReader::_getAttributeName(0, c.size);
    // The expected names are those stored plus the whole-file one, which verifiedCompleteMd5 adds
    // if it is absent. The last case has it from the start, so there the list must not grow.
    if (std::find(names.begin(), names.end(), wholeName) == names.end()) names.push_back(wholeName);
    std::sort(names.begin(), names.end());

    EXPECT_EQ(FileChecksumReader(path).verifiedCompleteMd5(), tolvkit::getMD5(content)) << label;
    EXPECT_EQ(sortedNames(path), names) << label;
    // This call finds the whole-file digest that the verified call left behind.
    EXPECT_EQ(FileChecksumReader(path).getCompleteMd5(), tolvkit::getMD5(content)) << label;

    // One changed byte in any segment, and in the last byte, is found; nothing more is stored.
    std::vector<uint64_t> changes{c.size - 1};
    for (const auto& [start, length] : c.segments) {
      // An empty segment holds no byte that could be changed.
      if (length != 0) changes.push_back(start + length / 2);
    }
    for (const uint64_t at : changes) {
      std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
      file.seekp(static_cast<std::streamoff>(at));
      file.put(static_cast<char>(content[at] ^ 0x01));
      // Closing flushes the changed byte before the reader opens the file; the same stream object
      // is then reopened to restore it.
      file.close();
      // By now a whole-file digest is stored in every case, so this also shows that it is checked
      // against the content and not merely returned.
      EXPECT_EQ(FileChecksumReader(path).verifiedCompleteMd5(), std::nullopt) << label << " at " << at;
      file.open(path, std::ios::in | std::ios::out | std::ios::binary);
      file.seekp(static_cast<std::streamoff>(at));
      file.put(content[at]);
    }
    // Neither the failed checks nor the restored bytes may have added or removed an attribute.
    EXPECT_EQ(sortedNames(path), names) << label;
    EXPECT_TRUE(FileChecksumReader(path).verify()) << label;
  }
}

TEST(FileChecksum, OneReadRefusesWhatVerifyRefuses) {
  // A gap, a short cover, one past the end, one not starting at 0, and no segments at all, each
  // against 150 bytes.
  const std::vector<std::vector<std::pair<uint64_t, uint64_t>>> uncovered = {
      {{0, 100}, {120, 30}}, {{0, 100}}, {{0, 200}}, {{10, 140}}, {}};
  for (const auto& segments : uncovered) {
    tolvkit::testing::TempDir dir;
    const std::string content = pattern(150);
    const std::string path = makeFile(dir.file("f"), content);
    storeSegments(path, content, segments);
    EXPECT_THAT(
        [&] { FileChecksumReader(path).verifiedCompleteMd5(); },
        testing::ThrowsMessage<ex::Exception>(HasSubstr("Stored checksum does not cover the whole file: path=" + path)))
        << segments.size();
  }
  // A stored whole-file digest that no longer matches is a mismatch, not an answer.
  tolvkit::testing::TempDir dir;
  const std::string path = makeFile(dir.file("f"), pattern(150));
  tolvkit::os::ExtendedAttributesManager(path).setString("tolvkit_checksum_0_150", "stored digest");
  // The planted attribute covers the file exactly, so coverage passes and the digest comparison
  // has to reject it.
  EXPECT_EQ(FileChecksumReader(path).verifiedCompleteMd5(), std::nullopt);
  // An empty file is covered by nothing and digests as nothing.
  const std::string empty = makeFile(dir.file("empty"), "");
  // The expected value is the MD5 of no bytes.
  EXPECT_EQ(FileChecksumReader(empty).verifiedCompleteMd5(), tolvkit::hexToBlob("d41d8cd98f00b204e9800998ecf8427e"));
}

TEST(FileChecksum, ForeignAttributesAreIgnoredAndMalformedNamesRefused) {
  tolvkit::testing::TempDir dir;
  const std::string content = pattern(20);
  const std::string path = makeFile(dir.file("f"), content);
  storeSegments(path, content, {{0, 20}});
  tolvkit::os::ExtendedAttributesManager attrs(path);
  // Includes names that are the beginning of the prefix but shorter than it, which must not count
  // as a match.
  for (const char* foreign : {"other", "tolvkit", "tolvkit_check", "com.example.tag"}) attrs.setString(foreign, "x");

  const auto segments = FileChecksumReader(path).getSegments();
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].start, 0u);
  EXPECT_EQ(segments[0].length, 20u);
  EXPECT_EQ(segments[0].md5, tolvkit::getMD5(content));
  EXPECT_TRUE(FileChecksumReader(path).verify());

  // In order: a start that is no number, a missing length, a sign, and text after the length.
  for (const char* bad :
       {"tolvkit_checksum_x_5", "tolvkit_checksum_5", "tolvkit_checksum_-1_5", "tolvkit_checksum_1_5x"}) {
    attrs.setString(bad, "x");
    EXPECT_THROW(FileChecksumReader(path).getSegments(), std::invalid_argument) << bad;
    // Removed so that the next round can fail only because of its own name.
    attrs.removeName(bad);
  }
  // Twenty nines pass the digits check but exceed 18446744073709551615, so the conversion throws,
  // and with another type than for malformed names.
  attrs.setString("tolvkit_checksum_0_99999999999999999999", "x");
  EXPECT_THROW(FileChecksumReader(path).getSegments(), std::out_of_range);
}

TEST(FileChecksum, WriterRefusesMisuseAndMissingFiles) {
  tolvkit::testing::TempDir dir;
  const std::string path = makeFile(dir.file("f"), "abc");
  FileChecksumWriter writer(path);
  // No segment has been started yet, so update and endSegment must both refuse.
  EXPECT_THAT([&] { writer.update("a", 1); }, testing::ThrowsMessage<ex::Exception>(HasSubstr("invalid workflow")));
  EXPECT_THAT([&] { writer.endSegment(); },
              testing::ThrowsMessage<ex::Exception>(HasSubstr("end segment without starting one")));
  writer.startSegment(0);
  EXPECT_THAT([&] { writer.startSegment(3); },
              testing::ThrowsMessage<ex::Exception>(HasSubstr("start new segment without ending the current segment")));
  // The refused start left the open segment as it was.
  writer.update("abc", 3);
  // Had the refused start taken effect, the segment would be stored from offset 3 and verify would
  // find the file uncovered.
  writer.endSegment();
  EXPECT_TRUE(FileChecksumReader(path).verify());

  // The length is that of the bytes passed to update, 3, since it is part of the attribute's name.
  writer.deleteSegment(0, 3);
  EXPECT_TRUE(sortedNames(path).empty());

  const std::string missing = dir.file("missing");
  EXPECT_THAT([&] { FileChecksumWriter w(missing); },
              testing::ThrowsMessage<ex::FileNotExist>(
                  HasSubstr("trying to open a FileChecksumManager of a non-existent file: path=" + missing)));
  // The reader makes the same existence check in its constructor, before any attribute is touched.
  EXPECT_THROW(FileChecksumReader r(missing), ex::FileNotExist);
}

TEST(FileChecksum, DestroyedWriterStoresNothing) {
  tolvkit::testing::TempDir dir;
  const std::string path = makeFile(dir.file("f"), "abc");
  {
    // The writer goes out of scope with its segment still open. The digest is stored by endSegment
    // alone, so the file must end up without attributes.
    FileChecksumWriter writer(path);
    writer.startSegment(0);
    writer.update("abc", 3);
  }
  EXPECT_TRUE(sortedNames(path).empty());
}

}  // namespace
