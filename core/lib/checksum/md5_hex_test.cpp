#include <tolvkit/checksum/hex.h>
#include <tolvkit/checksum/md5.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include <tolvkit/exception/classes.h>

namespace {

namespace ex = tolvkit::exception;

TEST(Md5, DigestsKnownVectors) {
  EXPECT_EQ(tolvkit::getMD5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(tolvkit::getMD5Hex("The quick brown fox jumps over the lazy dog"), "9e107d9d372bb6826bd81d3542a419d6");
  EXPECT_EQ(tolvkit::getMD5("abc"), tolvkit::hexToBlob("900150983cd24fb0d6963f7d28e17f72"));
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
  md5.update(text.data() + 10, 0);
  md5.update(text.data() + 10, text.size() - 10);
  EXPECT_EQ(md5.finalize(), tolvkit::getMD5(text));

  tolvkit::ScopedMd5 nothing;
  EXPECT_EQ(tolvkit::blobToHex(nothing.finalize()), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(Hex, EncodesLowerCaseAndDecodesEitherCase) {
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
  EXPECT_THAT([] { tolvkit::hexToBlob("g0"); },
              testing::ThrowsMessage<ex::Exception>(testing::HasSubstr("Not hex char[g]")));
}

}  // namespace
