#include <korvi-kext/platform/little_endian.h>
#include <korvi-kext/wire/frame.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace korvi::kext::wire {
namespace {

std::vector<Frame> sampleFrames() {
  std::vector<uint8_t> big(1024 * 1024 + 20);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  return {
      CallFrame{1, 0, {}, {}, 0, 0},
      CallFrame{0xfedcba9876543210ull, 3, {41}, {}, 112, 0},
      CallFrame{3, 13, {}, big, 0, 0},
      CallFrame{4, 12, std::vector<uint64_t>(kMaxScalars, ~0ull), {1, 2, 3}, 4 * 1024 * 1024, kMaxScalars},
      ReplyFrame{4, static_cast<int32_t>(0xe00002c2), {}, {}},
      ReplyFrame{5, 0, {1, 2}, big},
      CloseFrame{},
  };
}

std::vector<uint8_t> streamOf(const std::vector<Frame>& frames) {
  std::vector<uint8_t> stream;
  for (const Frame& frame : frames) {
    std::vector<uint8_t> bytes = encodeFrame(frame);
    EXPECT_FALSE(bytes.empty());
    stream.insert(stream.end(), bytes.begin(), bytes.end());
  }
  return stream;
}

// The same, received straight into the decoder's room, asking for more room than each piece fills.
std::vector<Frame> receiveInPieces(const std::vector<uint8_t>& stream, size_t piece) {
  FrameDecoder decoder;
  std::vector<Frame> out;
  for (size_t at = 0; at < stream.size(); at += piece) {
    const size_t n = std::min(piece, stream.size() - at);
    std::memcpy(decoder.room(n + 7), stream.data() + at, n);
    EXPECT_TRUE(decoder.received(n));
    while (auto frame = decoder.next()) out.push_back(std::move(*frame));
  }
  EXPECT_EQ(decoder.pending(), 0u);
  return out;
}

std::vector<Frame> decodeInPieces(const std::vector<uint8_t>& stream, size_t piece) {
  FrameDecoder decoder;
  std::vector<Frame> frames;
  for (size_t at = 0; at < stream.size(); at += piece) {
    EXPECT_TRUE(decoder.feed(stream.data() + at, std::min(piece, stream.size() - at)));
    while (std::optional<Frame> frame = decoder.next()) frames.push_back(std::move(*frame));
  }
  EXPECT_EQ(decoder.pending(), 0u);
  return frames;
}

TEST(FrameTest, FramesComeBackWholeHoweverTheStreamIsCut) {
  const std::vector<Frame> frames = sampleFrames();
  const std::vector<uint8_t> stream = streamOf(frames);
  for (size_t piece : {size_t{1} << 30, size_t{65536}, size_t{4093}}) {
    EXPECT_EQ(decodeInPieces(stream, piece), frames) << "pieces of " << piece;
    EXPECT_EQ(receiveInPieces(stream, piece), frames) << "received in pieces of " << piece;
  }
  // A small stream in pieces down to single bytes, so every cut of the prefix and body is met.
  const std::vector<Frame> small = {CallFrame{9, 5, {}, std::vector<uint8_t>(112, 'n'), 0, 1}, CloseFrame{},
                                    ReplyFrame{9, 0, {1}, {}}};
  for (size_t piece : {5, 3, 1}) {
    EXPECT_EQ(decodeInPieces(streamOf(small), piece), small) << "pieces of " << piece;
    EXPECT_EQ(receiveInPieces(streamOf(small), piece), small) << "received in pieces of " << piece;
  }
}

TEST(FrameTest, TheLayoutIsLittleEndianWithLengthKindAndCountedFields) {
  const std::vector<uint8_t> bytes = encodeFrame(CallFrame{0x0102030405060708ull, 9, {0x11}, {0xaa, 0xbb}, 96, 1});
  const std::vector<uint8_t> expected = {
      38, 0, 0, 0, 1,                             // body length, kind
      8,  7, 6, 5, 4,    3,    2, 1,              // call id
      9,  0, 0, 0,                                // selector
      1,  0, 0, 0, 0x11, 0,    0, 0, 0, 0, 0, 0,  // one scalar
      2,  0, 0, 0, 0xaa, 0xbb,                    // structure input
      96, 0, 0, 0,                                // output capacity
      1,  0, 0, 0,                                // scalar outputs
  };
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(encodeFrame(CloseFrame{}), (std::vector<uint8_t>{0, 0, 0, 0, 3}));
}

TEST(FrameTest, AMalformedStreamYieldsNothingMoreAndFramesBeyondTheLimitsAreNotWritten) {
  const std::vector<uint8_t> good = encodeFrame(CallFrame{1, 2, {}, {}, 0, 1});
  auto withBody = [](uint8_t kind, std::vector<uint8_t> body) {
    std::vector<uint8_t> bytes(5);
    putLittleEndian32(bytes.data(), static_cast<uint32_t>(body.size()));
    bytes[4] = kind;
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
  };
  std::vector<uint8_t> seventeenScalars = {1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 17, 0, 0, 0};
  seventeenScalars.resize(seventeenScalars.size() + 17 * 8 + 12, 0);
  std::vector<uint8_t> trailing(good.begin() + 5, good.end());
  trailing.push_back(0);
  std::vector<uint8_t> hugeLength = {0xff, 0xff, 0xff, 0x7f, 1};
  std::vector<uint8_t> blobPastBody = {1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0xff, 0, 0, 0, 1, 2};
  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"an unknown kind", withBody(7, {})},
      {"a close with a body", withBody(3, {0})},
      {"seventeen scalars", withBody(1, seventeenScalars)},
      {"a byte after the last field", withBody(1, trailing)},
      {"a structure longer than its body", withBody(1, blobPastBody)},
      {"a length beyond any frame", hugeLength},
  };
  for (const auto& c : cases) {
    FrameDecoder decoder;
    std::vector<uint8_t> stream = good;
    stream.insert(stream.end(), c.bytes.begin(), c.bytes.end());
    stream.insert(stream.end(), good.begin(), good.end());
    decoder.feed(stream.data(), stream.size());
    EXPECT_TRUE(decoder.next().has_value()) << c.what;
    EXPECT_FALSE(decoder.next().has_value()) << c.what;
    EXPECT_TRUE(decoder.malformed()) << c.what;
    EXPECT_FALSE(decoder.feed(good.data(), good.size())) << c.what;
    EXPECT_FALSE(decoder.next().has_value()) << c.what;
  }

  EXPECT_TRUE(encodeFrame(CallFrame{1, 2, std::vector<uint64_t>(kMaxScalars + 1, 0), {}, 0, 0}).empty());
  EXPECT_TRUE(encodeFrame(CallFrame{1, 2, {}, {}, kMaxStructureBytes + 1, 0}).empty());
  EXPECT_TRUE(encodeFrame(ReplyFrame{1, 0, {}, std::vector<uint8_t>(kMaxStructureBytes + 1, 0)}).empty());
}

TEST(FrameTest, AReusedBufferHoldsExactlyEachFrameWrittenIntoIt) {
  // Large frames before small ones: what a larger frame left in the buffer must not show in the next.
  std::vector<Frame> frames = sampleFrames();
  std::reverse(frames.begin(), frames.end());
  std::swap(frames.front(), frames[1]);
  std::vector<uint8_t> buffer;
  for (const Frame& frame : frames) {
    ASSERT_TRUE(encodeFrame(frame, buffer));
    EXPECT_EQ(buffer, encodeFrame(frame));
    EXPECT_EQ(decodeInPieces(buffer, 65536), std::vector<Frame>{frame});
  }
  EXPECT_FALSE(encodeFrame(CallFrame{1, 2, std::vector<uint64_t>(kMaxScalars + 1, 0), {}, 0, 0}, buffer));
  EXPECT_TRUE(buffer.empty());
}

TEST(FrameTest, AReplysHeadWithItsStructureBehindItIsTheReplysFrame) {
  std::vector<uint8_t> head;
  for (const Frame& frame : sampleFrames()) {
    const auto* reply = std::get_if<ReplyFrame>(&frame);
    if (reply == nullptr) continue;
    ASSERT_TRUE(encodeReplyHead(*reply, head));
    std::vector<uint8_t> sent = head;
    sent.insert(sent.end(), reply->structureOutput.begin(), reply->structureOutput.end());
    EXPECT_EQ(sent, encodeFrame(*reply));
  }
  EXPECT_FALSE(encodeReplyHead(ReplyFrame{1, 0, std::vector<uint64_t>(kMaxScalars + 1, 0), {}}, head));
  EXPECT_TRUE(head.empty());
}

TEST(FrameTest, AReplyIsDecodedIntoTheBufferHandedBackAndHoldsOnlyItsOwnBytes) {
  // A larger structure handed back first: none of its bytes may show in the smaller reply decoded into it.
  const ReplyFrame first{1, 0, {1}, std::vector<uint8_t>(64 * 1024, 0xaa)};
  const ReplyFrame second{2, 0, {}, std::vector<uint8_t>(1000, 0x55)};
  const ReplyFrame third{3, 0, {}, {}};
  FrameDecoder decoder;
  const std::vector<uint8_t> stream = streamOf({first, second, third});
  ASSERT_TRUE(decoder.feed(stream.data(), stream.size()));
  std::optional<Frame> decoded = decoder.next();
  ASSERT_TRUE(decoded);
  ASSERT_EQ(*decoded, Frame{first});
  std::vector<uint8_t> handedBack = std::move(std::get<ReplyFrame>(*decoded).structureOutput);
  const uint8_t* memory = handedBack.data();
  decoder.reuse(std::move(handedBack));
  decoded = decoder.next();
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, Frame{second});
  EXPECT_EQ(std::get<ReplyFrame>(*decoded).structureOutput.data(), memory);
  decoded = decoder.next();
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, Frame{third});
}

TEST(FrameTest, AStructureOutputIsCopiedOutAsFarAsItCameAndNeverPastTheCapacity) {
  struct Case {
    std::vector<uint8_t> came;
    size_t capacity;
    std::vector<uint8_t> expected;
  };
  const std::vector<Case> cases = {
      {{}, 4, {0xee, 0xee, 0xee, 0xee}},
      {{7, 8}, 4, {7, 8, 0xee, 0xee}},  // the rest keeps the caller's bytes
      {{7, 8, 9, 10}, 4, {7, 8, 9, 10}},
      {{7, 8, 9, 10, 11}, 4, {7, 8, 9, 10}},  // never past the caller's buffer
      {{7}, 0, {}},
  };
  for (const Case& c : cases) {
    ReplyFrame reply{1, 0, {}, c.came};
    std::vector<uint8_t> out(c.capacity + 1, 0xee);
    copyStructureOutput(reply, out.data(), c.capacity);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(c.capacity)), c.expected);
    EXPECT_EQ(out.back(), 0xee);
  }
}

}  // namespace
}  // namespace korvi::kext::wire
