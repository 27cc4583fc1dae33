/*
 * Checks base64 in both alphabets, first through the string functions and then through the buffer
 * functions they rest on. The string tests compare known pairs, random round trips and malformed
 * text; the buffer tests look at tight output sizes, the in-out length and null pointers. Failures
 * are told apart by class: malformed text gives the base Exception, and null pointers give
 * InvalidArgument.
 */
#include <tolvkit/fmt/base64.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <string>

#include <tolvkit/exception/classes.h>

namespace {

using tolvkit::Base64Mode;
using tolvkit::fromBase64;
using tolvkit::toBase64;
namespace ex = tolvkit::exception;

TEST(Base64, EncodesRfcVectorsInBothAlphabets) {
  struct Case {
    std::string bytes;
    std::string standard;
    std::string urlSafe;
  };
  // The bytes FB FF show where the alphabets part: their bits split into 62, 63 and 60, which is
  // "+/8" in one and "-_8" in the other. The three zero bytes need an explicit length, as a plain
  // literal would end at the first of them.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg=="},
      {"fo", "Zm8=", "Zm8="},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg=="},
      {"fooba", "Zm9vYmE=", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xFB\xFF", "+/8=", "-_8="},
      {std::string("\0\0\0", 3), "AAAA", "AAAA"},
      {"\xFB\xEF\xBE", "++++", "----"},
      {"\xFF\xFF\xFF", "////", "____"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toBase64(c.bytes, Base64Mode::Standard), c.standard);
    EXPECT_EQ(toBase64(c.bytes, Base64Mode::UrlSafe), c.urlSafe);
    EXPECT_EQ(fromBase64(c.standard, Base64Mode::Standard), c.bytes);
    EXPECT_EQ(fromBase64(c.urlSafe, Base64Mode::UrlSafe), c.bytes);
  }
}

TEST(Base64, RoundTripsRandomBytesOfManyLengths) {
  // The fixed seed gives the same bytes in each run, so a failure can be repeated.
  std::mt19937 gen(3);
  // The sizes surround the points where the work is cut into pieces: the encoder takes 12288 bytes
  // at a time, and 3072 bytes become the 4096 characters of one decoder piece. One byte less and
  // one more show that the pieces join without a gap.
  for (size_t n : {1u, 2u, 3u, 4u, 5u, 100u, 3071u, 3072u, 3073u, 12287u, 12288u, 12289u, 100000u}) {
    std::string bytes(n, '\0');
    for (auto& b : bytes) b = static_cast<char>(gen());
    for (auto mode : {Base64Mode::Standard, Base64Mode::UrlSafe}) {
      const std::string text = toBase64(bytes, mode);
      // Four characters for each started group of three bytes, and no terminator counted: 4 bytes
      // give 8 characters.
      ASSERT_EQ(text.size(), 4 * ((n + 2) / 3));
      ASSERT_EQ(text.find(mode == Base64Mode::Standard ? '-' : '+'), std::string::npos);
      ASSERT_EQ(fromBase64(text, mode), bytes) << n;
    }
  }
}

TEST(Base64, RefusesMalformedText) {
  struct Case {
    std::string text;
    Base64Mode mode;
  };
  // The cases cover lengths that aren't a multiple of four, padding before the end, characters of
  // the other alphabet, white space and an embedded zero byte. In "Z===" just the last two signs
  // count as padding, so the third one fails the alphabet lookup.
  const Case cases[] = {
      {"Zg", Base64Mode::Standard},     {"Zg=", Base64Mode::Standard},
      {"Zm9v\n", Base64Mode::Standard}, {"Zg==Zm9v", Base64Mode::Standard},
      {"-_8=", Base64Mode::Standard},   {"+/8=", Base64Mode::UrlSafe},
      {" Zm9v", Base64Mode::Standard},  {"Zm9", Base64Mode::Standard},
      {"Z", Base64Mode::Standard},      {"Zg=A", Base64Mode::Standard},
      {"Z===", Base64Mode::Standard},   {"====", Base64Mode::Standard},
      {"Zm 9", Base64Mode::Standard},   {std::string("Zm\0v", 4), Base64Mode::Standard},
  };
  for (const auto& c : cases) {
    try {
      fromBase64(c.text, c.mode);
      ADD_FAILURE() << "accepted [" << c.text << "]";
    } catch (const ex::Exception& e) {
      EXPECT_EQ(e.getExceptionName(), "tolvkit::exception::Exception") << c.text;
      EXPECT_THAT(e.what(), testing::HasSubstr("Error: inBufLen != 0")) << c.text;
    }
  }
}

TEST(Base64, SpareBitsBeforePaddingAreNotChecked) {
  // "Zh==" carries the bits 011001 100001. The first eight make "f", and the remaining 0001 are
  // dropped, so it decodes like "Zg==" although the encoder wouldn't write it.
  EXPECT_EQ(fromBase64("Zh==", Base64Mode::Standard), "f");
  EXPECT_EQ(fromBase64("", Base64Mode::Standard), "");
}

TEST(Base64, LengthLeavesRoomForTheTerminator) {
  // The length is four per started group plus two: 4 bytes start two groups, which gives 10.
  EXPECT_EQ(tolvkit::base64Length(0), 2u);
  EXPECT_EQ(tolvkit::base64Length(1), 6u);
  EXPECT_EQ(tolvkit::base64Length(3), 6u);
  EXPECT_EQ(tolvkit::base64Length(4), 10u);
}

TEST(Base64, EncodeBufferWritesWholeGroupsWithinTheOutput) {
  // Guard bytes around the output show that nothing is written beyond it.
  for (size_t outSize = 0; outSize <= 10; ++outSize) {
    // One extra byte on each side acts as a guard, so the output starts at offset 1.
    std::string buffer(outSize + 2, '#');
    tolvkit::base64EncodeBuf(Base64Mode::Standard, "foobar", 6, buffer.data() + 1, outSize);
    EXPECT_EQ(buffer.front(), '#');
    EXPECT_EQ(buffer.back(), '#') << outSize;
    const std::string written = buffer.substr(1, outSize);
    // Only whole groups of four are expected. With an outSize of 7 that is "Zm9v" followed by
    // three zero bytes; from 8 on the full text fits and any rest is zero.
    const std::string expected = std::string("Zm9vYmFy").substr(0, outSize / 4 * 4);
    EXPECT_EQ(written.substr(0, expected.size()), expected) << outSize;
    EXPECT_EQ(written.substr(expected.size()), std::string(outSize - expected.size(), '\0')) << outSize;
  }
}

TEST(Base64, DecodeBufferReportsCountAndRefusesTooLittleRoom) {
  char out[8] = {};
  // The length goes in as the capacity and comes back as the number of bytes written.
  size_t room = 4;
  tolvkit::base64DecodeBuf(Base64Mode::Standard, "Zm9vYg==", 8, out, &room);
  EXPECT_EQ(room, 4u);
  EXPECT_EQ(std::string(out, 4), "foob");

  // Eight characters with two padding signs decode to 4 bytes, so a capacity of 3 is refused and
  // not filled partly.
  room = 3;
  EXPECT_THROW(tolvkit::base64DecodeBuf(Base64Mode::Standard, "Zm9vYg==", 8, out, &room), ex::Exception);
}

TEST(Base64, RefusesNullPointersAndUnknownModes) {
  char out[8];
  size_t room = sizeof(out);
  EXPECT_THROW(tolvkit::base64EncodeBuf(Base64Mode::Standard, nullptr, 1, out, sizeof(out)), ex::InvalidArgument);
  EXPECT_THROW(tolvkit::base64EncodeBuf(Base64Mode::Standard, "f", 1, nullptr, 8), ex::InvalidArgument);
  EXPECT_THROW(tolvkit::base64DecodeBuf(Base64Mode::Standard, nullptr, 4, out, &room), ex::InvalidArgument);
  EXPECT_THROW(tolvkit::base64DecodeBuf(Base64Mode::Standard, "Zg==", 4, nullptr, &room), ex::InvalidArgument);
  EXPECT_THROW(tolvkit::base64DecodeBuf(Base64Mode::Standard, "Zg==", 4, out, nullptr), ex::InvalidArgument);

  // A value other than the two named modes. The encoder reports it with the base class and the
  // decoder with InvalidArgument, which is why the two halves below check differently.
  const auto bad = static_cast<Base64Mode>(2);
  try {
    toBase64("f", bad);
    ADD_FAILURE() << "encoded with an unknown mode";
  } catch (const ex::Exception& e) {
    EXPECT_EQ(e.getExceptionName(), "tolvkit::exception::Exception");
    EXPECT_THAT(e.what(), testing::HasSubstr("Invalid workflow for base64EncodeBuf"));
  }
  EXPECT_THAT([&] { fromBase64("Zg==", bad); },
              testing::ThrowsMessage<ex::InvalidArgument>(testing::HasSubstr("invalid mode[2]")));
}

}  // namespace
