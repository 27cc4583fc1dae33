/*
 * Checks the range type, its JSON form and the helper that hands out the pieces of a read. The
 * JSON tests parse what toJson produced, or a damaged copy of it, because parsing is where ranges
 * are validated. The helper tests call read() in sequence, since its result depends on the pieces
 * already taken.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <tolvdedup-engine/reader/read_range.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/fmt/json.h>
#include <tolvkit/testing/raised_message.h>

namespace {

using DedupEngine::CBT;
using DedupEngine::ReadHelper;
using DedupEngine::reader::MetaResult;
using Src = CBT::Source;
namespace tex = tolvkit::exception;
using tolvkit::testing::messageTail;
using tolvkit::testing::raisedMessage;

TEST(ReadRangeTest, MetaResultJsonRoundTrip) {
  MetaResult result;
  result.offset = 4096;
  result.endOffset = (uint64_t(1) << 40) + 8192;
  result.dataSize = 4096;
  // Offsets past 32 bits and a zero range of 8 GiB show that nothing is narrowed on the way
  // through the text.
  result.cbts = {{4096, 4096, true, Src::None},
                 {8192, 4096, false, Src::BackupTemp},
                 {uint64_t(1) << 40, uint64_t(1) << 33, true, Src::LastVersion}};
  const std::string text = tolvkit::fmt::to_string(result.toJson());
  MetaResult back(tolvkit::fmt::to_json(text));
  EXPECT_EQ(back.cbts, result.cbts);
  EXPECT_EQ(back.offset, result.offset);
  EXPECT_EQ(back.endOffset, result.endOffset);
  EXPECT_EQ(back.dataSize, result.dataSize);
  // The source travels as its number, so renumbering the enum would change the format.
  EXPECT_EQ(result.cbts[1].toJson()["src"].asUInt(), 3u);
}

TEST(ReadRangeTest, ValidateBoundsDataPiecesBelowFourGiB) {
  struct Case {
    uint64_t len;
    bool isZero;
    bool ok;
  } cases[] = {{4294967295ull, false, true}, {4294967296ull, false, false}, {uint64_t(1) << 50, true, true}};
  for (const auto& c : cases) {
    // This constructor accepts the oversized length; the refusal comes when the JSON form is
    // parsed below.
    CBT cbt(0, c.len, c.isZero, Src::BackupComposition);
    if (c.ok) {
      EXPECT_NO_THROW(CBT{cbt.toJson()}) << c.len;
    } else {
      EXPECT_EQ(messageTail(raisedMessage<tex::Exception>([&] { CBT{cbt.toJson()}; })),
                "data size should be smaller than UINT32_MAX: cbt[" + cbt.str() + "]");
    }
  }
}

TEST(ReadRangeTest, StrNamesTheSource) {
  EXPECT_EQ(CBT(4096, 512, false, Src::BackupTemp).str(),
            "offset[4096], end offset[4608], is_zero[0], source from[BackupTemp]");
  // A source without a name must still print, since str() is also used to build error messages.
  EXPECT_EQ(CBT(0, 1, true, static_cast<Src>(7)).str(), "offset[0], end offset[1], is_zero[1], source from[]");
}

TEST(ReadRangeTest, MalformedJsonIsRefused) {
  Json::Value json = MetaResult().toJson();
  // An object stands where the list belongs. Through MetaResult the member lookup refuses it; the
  // direct call after that reaches the check in toCBTList itself.
  json["cbts"] = Json::Value(Json::objectValue);
  json["cbts"]["a"] = 1;
  EXPECT_THROW(MetaResult{json}, tex::InvalidArgument);
  EXPECT_EQ(messageTail(raisedMessage<tex::Exception>([&] { MetaResult::toCBTList(json["cbts"]); })),
            "input should be array[{\"a\":1}]");
  Json::Value piece = CBT(0, 1, false, Src::None).toJson();
  // A missing member is refused, not replaced by a default.
  piece.removeMember("is_zero");
  EXPECT_THROW(CBT{piece}, tex::InvalidArgument);
}

TEST(ReadRangeTest, HelperHandsOutPiecesOverItsOwnCopy) {
  std::vector<char> data(8192);
  // The pattern repeats after 256 bytes, so both halves of the buffer hold the same content.
  for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7);
  const std::vector<CBT> cbts = {
      {0, 4096, true, Src::None}, {4096, 4096, false, Src::BackupTemp}, {8192, 4096, false, Src::LastVersion}};
  ReadHelper helper(12288, cbts, data.data(), 8192);
  const std::vector<char> original = data;
  std::fill(data.begin(), data.end(), 0);  // the read segment is reused by the next read

  // The zero piece takes nothing from the buffer, so the first data piece still starts at its
  // beginning.
  auto [end0, zero, zeroData] = helper.read();
  EXPECT_FALSE(end0);
  EXPECT_EQ(zero, cbts[0]);
  EXPECT_EQ(zeroData, nullptr);
  auto [end1, first, firstData] = helper.read();
  EXPECT_EQ(first, cbts[1]);
  ASSERT_NE(firstData, nullptr);
  EXPECT_EQ(std::string(firstData, 4096), std::string(original.data(), 4096));
  auto [end2, second, secondData] = helper.read();
  // The pointer shows that the second piece begins where the first ended; equal halves could not
  // show that by content.
  EXPECT_EQ(secondData, firstData + 4096);
  EXPECT_EQ(std::string(secondData, 4096), std::string(original.data() + 4096, 4096));
  EXPECT_TRUE(std::get<0>(helper.read()));
  EXPECT_EQ(helper.endOffset(), 12288u);
}

TEST(ReadRangeTest, HelperRefusesDataThatDoesNotFit) {
  // Enough for the first piece, 2192 bytes short for the second: 4096 + 4096 > 6000.
  std::vector<char> data(6000, 'x');
  const std::vector<CBT> cbts = {{0, 4096, false, Src::BackupTemp}, {4096, 4096, false, Src::BackupTemp}};
  ReadHelper helper(8192, cbts, data.data(), 6000);
  EXPECT_FALSE(std::get<0>(helper.read()));
  const std::string expected =
      "invalid cbt len or data size.  cbt offset[4096], cbt len[4096], _dataOff[4096], _dataSize[6000].";
  EXPECT_EQ(messageTail(raisedMessage<tex::Exception>([&] { helper.read(); })), expected);
  // The cursor stays on the failed piece.
  EXPECT_EQ(messageTail(raisedMessage<tex::Exception>([&] { helper.read(); })), expected);

  // Construction accepts a data range without data; the refusal comes when the piece is read.
  ReadHelper noData(4096, {{0, 4096, false, Src::BackupTemp}}, nullptr, 0);
  EXPECT_EQ(messageTail(raisedMessage<tex::Exception>([&] { noData.read(); })),
            "no data provided.  cbt[offset[0], end offset[4096], is_zero[0], source from[BackupTemp]], _dataOff[0], "
            "_dataSize[0].");

  // No ranges and no data is a valid result and reports the end at once. Bytes without a range, or
  // a size without a pointer, are refused by the constructor.
  ReadHelper empty(0, {}, nullptr, 0);
  EXPECT_TRUE(std::get<0>(empty.read()));
  EXPECT_EQ(messageTail(raisedMessage<tex::Exception>([&] { ReadHelper(0, {}, data.data(), 10); })),
            "no data should return ==> dataSize[10].");
  EXPECT_EQ(messageTail(raisedMessage<tex::Exception>([&] { ReadHelper(0, cbts, nullptr, 10); })),
            "dataSize[10] > 0 but no data provided.");
}

}  // namespace
