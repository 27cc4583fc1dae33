/*
 * Runs jobs through a real KorviUpdatingModule and checks what it sends, refuses and passes on.
 * The update helper wraps segments into a ComposingJob and then an UpdatingJob, and hands it to
 * the stage, whose emitted jobs gather in out_. The tests then read back the engine's command
 * history for the stream's token, and the request log kept by the fixture's cloud. Stage state
 * carries over between updates, so the order of calls within a test matters.
 */
#include <tolvdedup-engine/module/korvi_updating.h>

#include <gtest/gtest.h>

#include <tolvkit/checksum/crc32.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/fmt/base64.h>
#include <tolvkit/records/charge_info.h>
#include <tolvkit/service_agent/backup_agent.h>
#include <tolvkit/testing/object_store_test_support.h>

#include <tolvdedup-engine/suspend_resume/command_history.h>
#include <tolvdedup-engine/suspend_resume/suspend_resume.h>
#include <tolvdedup-engine/util/exception.h>

#include <tolvdedup-engine/testing/back_stage.h>

namespace DedupEngine {
namespace {

namespace dex = tolvkit::exception::DedupEngine;
using testing::EmittedJobs;
using tolvkit::testing::messageTail;
using tolvkit::testing::raisedMessage;

// Builds one New segment of count adjacent chunks, with a recognisable fingerprint for each: chunk
// i is filled with the byte seed + i. The constructor already covers the first chunk, so only
// later ones expand the segment, while each of them adds a fingerprint. For example, (5, 3, 2, 20)
// covers offsets 20480 and 24576 at indexes 3 and 4, with fills 20 and 21.
SegmentInfo fingerprinted(uint64_t block, uint16_t index, uint8_t count, uint8_t seed) {
  SegmentInfo segment(ChunkType::New, block * 4096, ChunkAddress(0, 1, index));
  Fingerprint fp{};
  for (uint8_t i = 0; i < count; ++i) {
    if (i > 0) segment.tryExpand(ChunkType::New, (block + i) * 4096, ChunkAddress(0, 1, index + i));
    fp.fill(static_cast<uint8_t>(seed + i));
    segment.addFingerprint(fp.data());
  }
  return segment;
}

class KorviUpdatingTest : public tolvkit::objstore_test::ObjectStoreTest {
 protected:
  // The dedup file is created before its token is asked for, with the same target and ident. The
  // repository comes last because it takes auth_ with the token and flags already filled in.
  void SetUp() override {
    ObjectStoreTest::SetUp();
    tolvkit::AuthInfo base = account();
    tolvkit::KorviBackupAgent::createDedupfile(base, "backup", "tgt", "ident", false, 60);
    auth_ = base;
    auth_.dedupToken = tolvkit::KorviBackupAgent::getDedupToken(base, "tgt", "ident");
    auth_.flags = 2;
    repo_ = std::make_unique<testing::BackStageRepo>(CompressAlgorithm::None, EncryptAlgorithm::None, auth_);
  }

  // An eof of -1 leaves the file open for further updates, and an offset of zero or more marks its
  // last job. The sequence number moves on before the stage runs, so a job that throws still uses
  // one up.
  uint64_t update(KorviUpdatingModule& stage, const std::shared_ptr<const OpenedFile>& file, int64_t eof,
                  std::list<SegmentInfo> segments, uint64_t uploadSize = 0, uint64_t bucketId = NO_BUCKET_ID) {
    auto job = std::make_unique<UpdatingJob>(std::make_unique<ComposingJob>(file, eof, std::move(segments), seq_));
    job->uploadSize = uploadSize;
    job->bucketId = bucketId;
    ++seq_;
    Module::Report report = 0;
    return stage.run(std::move(job), out_.fn(), report);
  }

  // Leaves out createStream, so that index 0 in a test is the first command for the file itself.
  std::vector<SuspendResume::CommandRecord> streamCommands() {
    std::vector<SuspendResume::CommandRecord> records;
    for (const auto& [id, record] : repo_->engine->suspendResume->_getCommands(auth_.dedupToken).second) {
      if (record.name != "createStream") records.push_back(record);
    }
    return records;
  }

  tolvkit::AuthInfo auth_;
  std::unique_ptr<testing::BackStageRepo> repo_;
  EmittedJobs out_;
  uint64_t seq_ = 0;
};

TEST_F(KorviUpdatingTest, AFileIsOpenedQueriedUpdatedAndClosedInOrderWithEachChargeRangeOnce) {
  auto charges = std::make_shared<tolvkit::ChargeInfo>();
  auto file = std::make_shared<OpenedFile>(tolvkit::Path("/img"), nullptr, nullptr, 3, 0, "tgt");
  file->chargeInfo = charges;
  // This range is there before the first update and the one at 8192 is added between the two, so
  // each writeUpdate should carry exactly one.
  charges->add(0, tolvkit::ChargeInfo::ByTransferSize);
  KorviUpdatingModule stage(*repo_->stream);
  std::list<SegmentInfo> first = {fingerprinted(0, 0, 3, 10), fingerprinted(5, 3, 2, 20)};
  // Serialised now because the next call moves the list into the job.
  const std::string compositions = tolvkit::toBase64(SegmentInfo::serializeList(first), tolvkit::Base64Mode::Standard);
  EXPECT_EQ(update(stage, file, -1, std::move(first), 8192), 2u);
  charges->add(8192, tolvkit::ChargeInfo::ByDedupSize);
  // A Zero segment brings no fingerprints, which is why only one dedupQuery is expected for two
  // updates. The non-negative eof is what makes close follow.
  EXPECT_EQ(update(stage, file, 7 * 4096, {SegmentInfo(ChunkType::Zero, 7 * 4096, 1)}), 1u);
  EXPECT_EQ(out_.jobs.size(), 2u);
  EXPECT_EQ(repo_->stream->uploadedBytes.load(), 8192u);

  const auto commands = streamCommands();
  std::vector<std::string> names;
  for (const auto& c : commands) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"openForWrite", "dedupQuery", "writeUpdate", "writeUpdate", "close"}));
  EXPECT_EQ(commands[0].params["destination_relpath"].asString(), "/img");
  EXPECT_EQ(commands[0].params["source_relpath"].asString(), "");
  // The file was opened with neither source, so the open command has an empty source path and no
  // block count for a reference image.
  EXPECT_FALSE(commands[0].params.isMember("reference_image_block_count"));
  EXPECT_EQ(commands[2].params["compositions"].asString(), compositions);
  EXPECT_EQ(commands[2].params["charge_info_list"].size(), 1u);
  ASSERT_EQ(commands[3].params["charge_info_list"].size(), 1u) << "only the range added since";
  EXPECT_EQ(commands[3].params["charge_info_list"][0]["offset"].asUInt64(), 8192u);
  EXPECT_EQ(commands[4].params["file_size"].asInt64(), 7 * 4096);
  // The stream keeps the bucket ID from the latest writeUpdate response; the next test relies on
  // that value being compared.
  EXPECT_EQ(repo_->stream->serverCommitBukID.load(), commands[3].response["bucket_id"].asUInt64());

  // The query body: a big-endian CRC-32 of the rest, then offset and fingerprint per chunk.
  const std::string query = tolvkit::fromBase64(commands[1].params["data"].asString(), tolvkit::Base64Mode::Standard);
  // Four checksum bytes plus five records of 8 offset and 32 fingerprint bytes: 4 + 5 * 40 = 204.
  ASSERT_EQ(query.size(), 204u);
  std::string expected(204, '\0');
  const uint64_t offsets[] = {0, 4096, 8192, 5 * 4096, 6 * 4096};
  const uint8_t fills[] = {10, 11, 12, 20, 21};
  for (size_t k = 0; k < 5; ++k) {
    // Most significant byte first: for k = 1 the offset 4096 is 0x1000, so byte 50 of the body
    // becomes 0x10 and the other seven stay zero.
    for (int b = 0; b < 8; ++b) expected[4 + 40 * k + b] = static_cast<char>(offsets[k] >> (56 - 8 * b));
    expected.replace(12 + 40 * k, 32, 32, static_cast<char>(fills[k]));
  }
  // Computed only once all five records are in place, as it covers the 200 bytes behind the
  // checksum.
  const uint32_t crc = crc32(0, expected.data() + 4, 200);
  for (int b = 0; b < 4; ++b) expected[b] = static_cast<char>(crc >> (24 - 8 * b));
  EXPECT_EQ(query, expected);
  const auto sentQuery = cloud().requests("/umbrixa/backup/v1/stream/file/" +
                                          std::to_string(commands[0].response["file_id"].asUInt64()) + "/dedup");
  ASSERT_EQ(sentQuery.size(), 1u);
  // The history keeps the query as Base64, which would be 272 characters; a length of 204 shows
  // that the raw bytes were sent.
  EXPECT_EQ(sentQuery[0]["body_length"].asUInt64(), 204u);
  EXPECT_EQ(logText().find(auth_.dedupToken), std::string::npos) << "the token never reaches the log";
  EXPECT_EQ(logText().find("sso-secret-42"), std::string::npos);
}

TEST_F(KorviUpdatingTest, RefusesAnotherFileWhileOneIsOpenSizesWithoutSegmentsAndAnIdGoingBack) {
  KorviUpdatingModule stage(*repo_->stream);
  auto a = testing::openedFile("/a");
  // Leaves /a open, which the refusals below depend on.
  update(stage, a, -1, {fingerprinted(0, 0, 1, 1)});
  EXPECT_EQ(messageTail(raisedMessage<dex::DedupException>(
                [&] { update(stage, testing::openedFile("/b"), -1, {fingerprinted(0, 1, 1, 2)}); })),
            "open new file without flush[/a]");
  // The brackets hold the upload size and the number of segments.
  EXPECT_EQ(messageTail(raisedMessage<dex::DedupException>([&] { update(stage, a, -1, {}, 10); })),
            "Empty composition record with size[10][0]");
  // With the local ID this high, the bucket ID in the next response is smaller and counts as going
  // back.
  repo_->stream->serverCommitBukID = UINT64_MAX - 1;
  EXPECT_NE(messageTail(raisedMessage<dex::DedupException>([&] {
              update(stage, a, -1, {fingerprinted(1, 1, 1, 3)});
            })).find("response bucket ID smaller than local"),
            std::string::npos);
  EXPECT_EQ(out_.jobs.size(), 1u) << "failed jobs are not passed on";
}

TEST_F(KorviUpdatingTest, WithoutTheServiceNothingIsSentAndTheJobStillGoesOn) {
  repo_->stream->auth.flags = 0;
  KorviUpdatingModule stage(*repo_->stream);
  // Emptied after the stage is built, so the log can show only what the update itself sends.
  cloud().clearLog();
  EXPECT_EQ(update(stage, testing::openedFile("/a"), 4096, {fingerprinted(0, 0, 1, 1)}, 0, 0), 0u);
  EXPECT_EQ(out_.jobs.size(), 1u);
  EXPECT_TRUE(cloud().requests("/umbrixa/backup/v1/stream/file").empty());
  // Starts from auth_, whose flags are still 2, and takes away just the token. The constructor
  // must throw by itself, since no job is run.
  tolvkit::AuthInfo tokenless = auth_;
  tokenless.dedupToken.clear();
  repo_->stream->auth = tokenless;
  EXPECT_EQ(
      messageTail(raisedMessage<tolvkit::exception::InvalidArgument>([&] { KorviUpdatingModule bad(*repo_->stream); })),
      "Error: auth dedupToken is empty");
}

}  // namespace
}  // namespace DedupEngine
