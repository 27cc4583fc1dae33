/*
 * Checks the MD5 and hex helpers against published digests and against each other. The one-shot
 * string digest is first pinned to known vectors and then serves as the reference for the
 * incremental and file-range forms. Edge cases are empty input, which only the string form
 * refuses, ranges past the end of a file, and malformed hex.
 */
#include <tolvkit/checksum/hex.h>
#include <tolvkit/checksum/md5.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <tolvkit/exception/classes.h>
#include <tolvkit/testing/temp_dir.h>

namespace {

namespace ex = tolvkit::exception;

TEST(Md5, DigestsKnownVectors) {
  EXPECT_EQ(tolvkit::getMD5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(tolvkit::getMD5Hex("The quick brown fox jumps over the lazy dog"), "9e107d9d372bb6826bd81d3542a419d6");
  EXPECT_EQ(tolvkit::getMD5("abc"), tolvkit::hexToBlob("900150983cd24fb0d6963f7d28e17f72"));
  // The explicit length keeps the zero byte and what follows it in the string.
  EXPECT_EQ(tolvkit::getMD5(std::string("a\0b", 3)).size(), 16u);
}

TEST(Md5, RefusesEmptyInput) {
  EXPECT_THAT([] { tolvkit::getMD5(""); },
              testing::ThrowsMessage<ex::InvalidArgument>(testing::HasSubstr("empty input []")));
  EXPECT_THROW(tolvkit::getMD5Hex(""), ex::InvalidArgument);
}

TEST(Md5, IncrementalDigestEqualsOneShot) {
  const std::string text = "The quick brown fox jumps over the lazy dog";
  tolvkit::ScopedMd5 md5;
  md5.update(text.data(), 10);
  // A piece of length zero in the middle must not affect the result.
  md5.update(text.data() + 10, 0);
  md5.update(text.data() + 10, text.size() - 10);
  EXPECT_EQ(md5.finalize(), tolvkit::getMD5(text));

  tolvkit::ScopedMd5 nothing;
  // Without any update the result is the MD5 of empty input, where getMD5 on an empty string
  // throws.
  EXPECT_EQ(tolvkit::blobToHex(nothing.finalize()), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(Md5, DigestsAByteRangeOfAFile) {
  tolvkit::testing::TempDir dir;
  std::string content(20000, '\0');
  // The cast keeps the low byte, so the content runs through all 256 values, zero and newline
  // among them, which binary mode must preserve.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  const std::string path = dir.file("f");
  std::ofstream(path, std::ios::binary) << content;

  EXPECT_EQ(tolvkit::getMD5(path, 0, content.size()), tolvkit::getMD5(content));
  // Ranges that span several 8192-byte reads, start mid-file or end exactly at the end.
  EXPECT_EQ(tolvkit::getMD5(path, 100, 16384), tolvkit::getMD5(content.substr(100, 16384)));
  // 12000 + 8000 is exactly the file's 20000 bytes.
  EXPECT_EQ(tolvkit::getMD5(path, 12000, 8000), tolvkit::getMD5(content.substr(12000)));
  // Only 1000 of the 5000 requested bytes exist, and the digest covers just those.
  EXPECT_EQ(tolvkit::getMD5(path, 19000, 5000), tolvkit::getMD5(content.substr(19000))) << "past the end";
  EXPECT_EQ(tolvkit::blobToHex(tolvkit::getMD5(path, 5, 0)), "d41d8cd98f00b204e9800998ecf8427e");
  // Seeking past the end is no error; the first read returns nothing, so the result equals that of
  // the empty range above.
  EXPECT_EQ(tolvkit::blobToHex(tolvkit::getMD5(path, 30000, 10)), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_THROW(tolvkit::getMD5(dir.file("missing"), 0, 1), ex::FileNotExist);
}

TEST(Hex, EncodesLowerCaseAndDecodesEitherCase) {
  // The explicit length is needed because the text begins with a zero byte. The bytes above 0x7F
  // check that they are not treated as negative.
  EXPECT_EQ(tolvkit::blobToHex(std::string("\x00\x01\xAB\xFF", 4)), "0001abff");
  EXPECT_EQ(tolvkit::blobToHex(""), "");
  EXPECT_EQ(tolvkit::hexToBlob("0001abff"), std::string("\x00\x01\xAB\xFF", 4));
  EXPECT_EQ(tolvkit::hexToBlob("0001ABFF"), tolvkit::hexToBlob("0001abff"));
  EXPECT_EQ(tolvkit::hexToBlob(""), "");
}

TEST(Hex, RefusesOddLengthAndForeignCharacters) {
  EXPECT_THAT([] { tolvkit::hexToBlob("abc"); },
              testing::ThrowsMessage<ex::Exception>(testing::HasSubstr("hex string size not even[3]")));
  EXPECT_THAT([] { tolvkit::hexToBlob("0g"); },
              testing::ThrowsMessage<ex::Exception>(testing::HasSubstr("Not hex char[g]")));
  // The bad character is tried in the low and in the high half of a byte, as each is decoded by
  // its own call.
  EXPECT_THAT([] { tolvkit::hexToBlob("g0"); },
              testing::ThrowsMessage<ex::Exception>(testing::HasSubstr("Not hex char[g]")));
}

}  // namespace
