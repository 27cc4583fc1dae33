#include <tolvdedup-engine/test_support/test_helpers.h>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>

#include <json/reader.h>
#include <json/value.h>

#include <tolvkit/exception/classes.h>
#include <tolvkit/log/logger.h>
#include <tolvkit/testing/cloud_standin.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/machine_needs.h>
#include <tolvkit/testing/raised_message.h>
#include <tolvkit/testing/recording_time_source.h>
#include <tolvkit/testing/scoped_env.h>
#include <tolvkit/testing/temp_dir.h>
#include <tolvkit/time/time_source.h>
#include <tolvkit/transfer_agent/restclient/auth_info.h>

#include <tolvdedup-engine/util/chunk_map.h>
#include <tolvdedup-engine/util/exception.h>

namespace DedupEngineTest {
namespace {

using tolvkit::testing::messageTail;
using tolvkit::testing::raisedMessage;

// Turns a layout into one string such as "[0+20 DATA][20+10 ZERO]", offset before length, so a
// failed comparison shows all entries at once. An empty layout gives an empty string.
std::string layoutText(const std::list<Composition>& layout) {
  std::string text;
  for (const Composition& c : layout)
    text += "[" + std::to_string(c.offset) + "+" + std::to_string(c.length) + " " + strTestDataType(c.dataType) + "]";
  return text;
}

TEST(TestHelpers, GeneratorsAndTexts) {
  // The length is passed to std::string because the buffer has no terminator.
  EXPECT_EQ(std::string(createSequenceData(0, 10).get(), 10), "0_2_4_6_8_");
  EXPECT_EQ(std::string(createSequenceData(98, 7).get(), 7), "98_101_");
  EXPECT_EQ(std::string(createSequenceData(1000, 3).get(), 3), std::string("10_"));  // cut to the room left
  EXPECT_EQ(createFakeCommitIDs(-1), std::vector<uint64_t>(256, UINT64_MAX));
  // 0x101 and 255 probe the low-byte rule: the first still reads as ZERO, while 255 is not taken
  // for -1 although their low bytes are equal.
  for (const auto& [type, text] : std::vector<std::pair<int, std::string>>{
           {-1, "sparse"}, {0, "DATA"}, {1, "ZERO"}, {2, "HOLE"}, {3, "unknown"}, {0x101, "ZERO"}, {255, "unknown"}}) {
    EXPECT_EQ(strTestDataType(type), text) << type;
  }
  EXPECT_EQ((Composition{0, 4096, DATA}.str()), "offset:0, len:4096, dataType:DATA");
  EXPECT_EQ((Composition{8192, 1, Sparse}.str()), "offset:8192, len:1, dataType:unknown");

  uint64_t sum = 0;
  // 300 blocks and 5 bytes don't divide into blocks, so the last segment has to be cut. With at
  // least 100 blocks in the others, there are four segments at most.
  for (const auto& [type, length] : generateFileSegments(300 * 4096 + 5)) {
    EXPECT_TRUE(type == -1 || type == 0 || type == 2);
    sum += length;
  }
  EXPECT_EQ(sum, 300 * 4096 + 5u);
  EXPECT_TRUE(generateFileSegments(0).empty());
}

TEST(TestHelpers, RandomRangesStayInsideAndRefuseRangesWithoutAnAnswer) {
  // The results are random, so one draw could pass by luck; fifty make a wrong bound likely to
  // show.
  for (int i = 0; i < 50; ++i) {
    const auto [start, end] = getRandomRange(100, 3000);
    EXPECT_GE(start, 100u);
    EXPECT_LE(end, 3000u);
    EXPECT_GE(end - start, 1024u);
    const auto [first, last] = getRandomAlignedRange(4096, 20 * 4096, 3);
    EXPECT_EQ(first % 4096, 0u);
    EXPECT_EQ(last % 4096, 0u);
    EXPECT_GE(first, 4096u);
    EXPECT_LE(last, 20 * 4096u);
    EXPECT_GE(last - first, 3 * 4096u);
  }
  // Asking for zero blocks gives an empty range at 0, not one at the lower bound.
  EXPECT_EQ(getRandomAlignedRange(0, 4096, 0), std::make_pair(uint64_t{0}, uint64_t{0}));
  // One byte short of the smallest width. The reversed range below must be refused too, not
  // wrapped into a huge one.
  EXPECT_THROW(getRandomRange(0, 1023), tolvkit::exception::InvalidArgument);
  EXPECT_THROW(getRandomRange(5000, 10), tolvkit::exception::InvalidArgument);
  EXPECT_THROW(getRandomAlignedRange(0, 2 * 4096, 3), tolvkit::exception::InvalidArgument);
  EXPECT_EQ(messageTail(raisedMessage<tolvkit::exception::DedupEngine::DedupException>(
                [] { getRandomAlignedRange(100, 8192, 1); })),
            "bug: offset should be 4K aligned and valid [100][8192]");
}

// Each case merges `ins` into `before`.
TEST(TestHelpers, MergeCompositionInfoLetsTheInsertWinAndAbsorbsItsKind) {
  // `after` is written in the form of layoutText.
  struct Case {
    const char* name;
    std::list<Composition> before;
    Composition ins;
    std::string after;
  };
  // Inputs are sorted and free of overlaps, as the merge expects. In the last case the insert
  // spans 20 to 50: DATA 0 to 30 is trimmed to end at 20, and ZERO 40 to 70 keeps the 20 bytes
  // from 50 on. The touching cases check the borders where one entry's end equals the next one's
  // start: the same type joins, another type stays as it was.
  const std::vector<Case> cases = {
      {"into an empty layout", {}, {10, 5, DATA}, "[10+5 DATA]"},
      {"between two others", {{0, 10, DATA}, {40, 10, DATA}}, {20, 5, ZERO}, "[0+10 DATA][20+5 ZERO][40+10 DATA]"},
      {"full cover by one of its kind", {{0, 100, DATA}}, {20, 10, DATA}, "[0+100 DATA]"},
      {"full cover by another kind splits it", {{0, 100, DATA}}, {20, 10, ZERO}, "[0+20 DATA][20+10 ZERO][30+70 DATA]"},
      {"full cover ending with it", {{0, 30, DATA}}, {20, 10, HOLE}, "[0+20 DATA][20+10 HOLE]"},
      {"covers entries whole", {{10, 5, DATA}, {20, 5, ZERO}, {60, 5, DATA}}, {0, 50, HOLE}, "[0+50 HOLE][60+5 DATA]"},
      {"partial overlap of its start, same kind", {{0, 30, ZERO}}, {20, 30, ZERO}, "[0+50 ZERO]"},
      {"partial overlap of its start, other kind", {{0, 30, DATA}}, {20, 30, ZERO}, "[0+20 DATA][20+30 ZERO]"},
      {"partial overlap of its end, same kind", {{40, 30, DATA}}, {20, 30, DATA}, "[20+50 DATA]"},
      {"partial overlap of its end, other kind", {{40, 30, DATA}}, {20, 30, ZERO}, "[20+30 ZERO][50+20 DATA]"},
      {"touching neighbours of its kind", {{0, 10, DATA}, {20, 10, DATA}}, {10, 10, DATA}, "[0+30 DATA]"},
      {"touching neighbours of another kind",
       {{0, 10, ZERO}, {20, 10, ZERO}},
       {10, 10, DATA},
       "[0+10 ZERO][10+10 DATA][20+10 ZERO]"},
      {"overlapping both sides",
       {{0, 30, DATA}, {40, 30, ZERO}},
       {20, 30, HOLE},
       "[0+20 DATA][20+30 HOLE][50+20 ZERO]"},
  };
  for (const Case& c : cases) {
    // The merge edits in place, so it works on a copy of the constant case.
    std::list<Composition> layout = c.before;
    mergeCompositionInfo(c.ins, layout);
    EXPECT_EQ(layoutText(layout), c.after) << c.name;
  }
}

TEST(TestHelpers, CutAndMetaSizes) {
  const std::list<Composition> layout = {{0, 10, DATA}, {10, 10, HOLE}, {20, 10, ZERO}, {40, 10, DATA}};
  // 25 falls inside the ZERO entry and leaves 5 of its bytes; 20 falls on a border, so that entry
  // goes entirely.
  EXPECT_EQ(layoutText(cutCompositionInfo(layout, 25)), "[0+10 DATA][10+10 HOLE][20+5 ZERO]");
  EXPECT_EQ(layoutText(cutCompositionInfo(layout, 20)), "[0+10 DATA][10+10 HOLE]");
  EXPECT_EQ(layoutText(cutCompositionInfo(layout, 0)), "");
  // 30 is 10 + 10 + 10 from the DATA and ZERO entries of the first layout, and it comes second in
  // the pair. In the other layout the Sparse 3 bytes don't count.
  EXPECT_EQ(calculateFileMetaSize(layout, {{0, 7, ZERO}, {7, 3, Sparse}}), std::make_pair(uint64_t{7}, uint64_t{30}));
}

TEST(TestHelpers, ChunkMapChecks) {
  using DedupEngine::ChunkAddress;
  using DedupEngine::ChunkMapRead;
  using DedupEngine::ChunkMapWrite;
  const ChunkAddress base(3, 7, 0);
  // Spans ten blocks, bytes 0 to 40960. The map at block 9 below starts inside but ends at 45056.
  const ChunkMapRead outer(0, base, 10, 0, false);
  EXPECT_TRUE(contains(outer, ChunkMapRead(4096, ChunkAddress(3, 7, 1), 2, 0, false)));
  EXPECT_FALSE(contains(outer, ChunkMapRead(9 * 4096, ChunkAddress(3, 7, 9), 2, 0, false)));  // ends past it
  EXPECT_FALSE(contains(outer, ChunkMapRead(4096, ChunkAddress(3, 8, 1), 2, 0, false)));      // another bucket
  EXPECT_FALSE(contains(outer, ChunkMapRead(4096, 2, false)));                                // a zero map
  // Zero maps have no address to compare, so type and range decide.
  EXPECT_TRUE(contains(ChunkMapRead(0, 5, false), ChunkMapRead(4096, 4, false)));

  // Blocks 0 to 3 and 8 to 11 have addresses, and 4 to 7 are zero.
  const std::list<ChunkMapWrite> answer = {ChunkMapWrite(0, base, 4, 0, false), ChunkMapWrite(4 * 4096, 4, false),
                                           ChunkMapWrite(8 * 4096, ChunkAddress(3, 7, 4), 4, 0, false)};
  EXPECT_TRUE(isMatchChunkMap({}, answer));
  // The first map may begin inside an answer, here at block 1, and the last answer may stay
  // unused.
  EXPECT_TRUE(isMatchChunkMap(
      {ChunkMapRead(4096, ChunkAddress(3, 7, 1), 3, 0, false), ChunkMapRead(4 * 4096, 4, false)}, answer));
  // Block 20 lies past all the answers, so nothing matches at all: that is a plain false.
  EXPECT_FALSE(isMatchChunkMap({ChunkMapRead(20 * 4096, 1, false)}, answer));
  // Here the first map matches and the second has an address where the answer has zeros. A
  // mismatch after a match raises instead of returning false.
  EXPECT_NE(messageTail(raisedMessage<tolvkit::exception::DedupEngine::DedupException>([&] {
              isMatchChunkMap(
                  {ChunkMapRead(0, base, 4, 0, false), ChunkMapRead(4 * 4096, ChunkAddress(3, 9, 0), 4, 0, false)},
                  answer);
            })).rfind("bug: cbt not match answer: ckmap[", 0),
            std::string::npos);
}

TEST(TestHelpers, FilesAndPaths) {
  tolvkit::testing::TempDir dir;
  for (const char* name : {"a", "b", "tmp.file"}) tolvkit::testing::writeFile(dir.file(name), "x");
  // Three files are in the folder, but tmp.file is left out of the count.
  EXPECT_NO_THROW(ExpectSubFileCount(tolvkit::Path(dir.path()), 2));
  EXPECT_EQ(messageTail(raisedMessage<tolvkit::exception::DedupEngine::DedupException>(
                [&] { ExpectSubFileCount(tolvkit::Path(dir.path()), 3); })),
            "bug: sub-file counts are not as expected: realFileCounts[2], subFileCount[3]");
  // The pool is an 8-bit number and must appear as the digit 7, not as a character.
  EXPECT_EQ(GetCompositionFilePath(tolvkit::Path("/r"), 7, 42).posix_str(), "/r/7/42.com/c0");
}

// The repository tool's stand-in checks the parameter file's CRC-32 and records the call.
class RollbackToolTest : public ::testing::Test {
 protected:
  // Reads the log from the start at each call, one JSON value per line, so the result holds the
  // calls of the whole test so far.
  std::vector<Json::Value> calls() const {
    std::vector<Json::Value> out;
    std::istringstream lines(tolvkit::testing::readFile(dir_.file("calls.jsonl")));
    for (std::string line; std::getline(lines, line);) {
      Json::Value call;
      std::istringstream(line) >> call;
      out.push_back(call);
    }
    return out;
  }

  // Declared first because folder_ takes its path. Members are destroyed in reverse, so the
  // variable is restored before the folder goes.
  tolvkit::testing::TempDir dir_;
  tolvkit::testing::ScopedEnv folder_{"KORVI_DEDUP_TOOL_DIR", dir_.path()};
  // The account id is the one field the rollback passes on.
  tolvkit::AuthInfo auth_{"acct-9", "", "", "", 0, 0};
};

TEST_F(RollbackToolTest, TheToolGetsTheBucketListWithItsCrcAndAFailureRaises) {
  const tolvkit::testing::ScopedEnv tool("KORVI_DEDUP_SERVER_TOOL", KORVI_DEDUP_SERVER_TOOL_STANDIN);
  rollbackBucket(auth_, {{3, 10, 20, 30}, {4, 1, 2, 3}});
  const std::vector<Json::Value> recorded = calls();
  // The lines below index the first call, so the test must stop here if there is none.
  ASSERT_EQ(recorded.size(), 1u);
  // Index 0 is the program itself; the arguments follow in the order rollbackBucket lists them,
  // with the parameter file at 3.
  EXPECT_EQ(recorded[0]["argv"][1].asString(), "rollbackSwiftObject");
  EXPECT_EQ(recorded[0]["argv"][2].asString(), "acct-9");
  EXPECT_TRUE(recorded[0]["crc_ok"].asBool());
  // Comparing the whole styled text fixes the key, the nesting and the order of the numbers in one
  // check.
  EXPECT_EQ(recorded[0]["param"].toStyledString(),
            "{\n\t\"bucket_list\" : \n\t[\n\t\t[\n\t\t\t3,\n\t\t\t10,\n\t\t\t20,\n\t\t\t30\n\t\t],\n\t\t[\n\t\t\t4,"
            "\n\t\t\t1,\n\t\t\t2,\n\t\t\t3\n\t\t]\n\t]\n}\n");
  EXPECT_FALSE(std::filesystem::exists(recorded[0]["argv"][3].asString()));  // consumed

  tolvkit::testing::writeFile(dir_.file("exit"), "3");
  EXPECT_THROW(rollbackBucket(auth_, Json::Value(Json::arrayValue)), tolvkit::exception::Exception);
  EXPECT_EQ(calls().size(), 2u);
}

TEST_F(RollbackToolTest, AToolOwnedByAnotherUserIsNotRun) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot);  // to give the tool to another user
  const std::string copy = dir_.file("dedup_server_tool");
  std::filesystem::copy_file(KORVI_DEDUP_SERVER_TOOL_STANDIN, copy);
  ASSERT_EQ(::chown(copy.c_str(), 65534, 65534), 0);
  const tolvkit::testing::ScopedEnv tool("KORVI_DEDUP_SERVER_TOOL", copy);
  EXPECT_THROW(rollbackBucket(auth_, Json::Value(Json::arrayValue)), tolvkit::exception::NoPerm);
  // No log file means that the tool was refused before it was started.
  EXPECT_FALSE(std::filesystem::exists(dir_.file("calls.jsonl")));
  // The same file runs once root owns it, so the owner alone made the difference.
  ASSERT_EQ(::chown(copy.c_str(), 0, 0), 0);
  EXPECT_NO_THROW(rollbackBucket(auth_, Json::Value(Json::arrayValue)));
}

TEST(TestHelpers, TheToolPathDefaultsBesideTheProgramThenToTheFixedFolder) {
  // Removes the setting for this test; a value from the surroundings would win over both defaults.
  const tolvkit::testing::ScopedEnv unset("KORVI_DEDUP_SERVER_TOOL", std::nullopt);
  const tolvkit::Path beside =
      tolvkit::Path(tolvkit::Path::exePath().dirname().dirname()).join("tools").join("dedup_server_tool");
  // The expected path depends on whether a tool lies beside the test program, so the test holds in
  // either setup but checks one of the two branches per run.
  EXPECT_EQ(dedupServerToolPath().posix_str(),
            beside.exists() ? beside.posix_str() : "/umbrixa_dedup_engine/bins/dedup_server_tool");
}

// The pod controller's stand-in on the cloud stand-in; the 5 s pause before the resume is recorded, not waited.
class PodRestartTest : public ::testing::Test {
 protected:
  static tolvkit::testing::CloudStandin::Options plain() {
    tolvkit::testing::CloudStandin::Options options;
    options.tls = false;
    return options;
  }

  // The server must be up before url_ can publish its address, and clock_ must exist before
  // installed_ puts it in place.
  tolvkit::testing::CloudStandin cloud_{plain()};
  tolvkit::testing::ScopedEnv url_{"KORVI_TEST_POD_CONTROLLER_URL", cloud_.baseUrl()};
  tolvkit::testing::RecordingTimeSource clock_;
  tolvkit::testing::ScopedTimeSource installed_{clock_};
};

TEST_F(PodRestartTest, TheRegionStopsBeforeTheOperationAndResumesAfterThePause) {
  // The background pause ends only once the operation has seen the region stopped.
  std::promise<void> operationDone;
  // A shared future can be copied, so the hook can keep its own.
  std::shared_future<void> done = operationDone.get_future().share();
  // The recorded sleep would otherwise return at once, and the resume could overtake the
  // operation's look at the stopped regions.
  clock_.setSleepHook([done](uint64_t) { done.wait(); });
  bool ran = false;
  execDuringPodRestart(
      true,
      [&] {
        ran = cloud_.control("GET", "pod_controller")["stopped"].size() == 1;
        // Releases the sleeping thread. Without it the hook would wait for good, and so would
        // execDuringPodRestart, which waits for the resume.
        operationDone.set_value();
      },
      "test");
  clock_.setSleepHook({});
  EXPECT_TRUE(ran);
  // The resume has ended by the time the call returns, so this state is final.
  const Json::Value state = cloud_.control("GET", "pod_controller");
  EXPECT_EQ(state["stopped"].size(), 0u);
  ASSERT_EQ(state["calls"].size(), 2u);
  EXPECT_EQ(state["calls"][0]["call"].asString(), "stop");
  EXPECT_EQ(state["calls"][0]["region"].asString(), "korvi-test-1");  // the alias becomes the full name
  EXPECT_EQ(state["calls"][1]["call"].asString(), "resume");
  EXPECT_EQ(clock_.sleptSeconds(), (std::vector<double>{5}));

  // Switched off, the operation still runs, shown by the flag going back to false, but the
  // controller gets no further calls and the unknown region doesn't matter.
  execDuringPodRestart(
      false, [&] { ran = false; }, "eu-1");
  EXPECT_FALSE(ran);
  EXPECT_EQ(cloud_.control("GET", "pod_controller")["calls"].size(), 2u);
}

TEST_F(PodRestartTest, TheResumeFailureWinsAndBothAreAwaited) {
  // Fails one resume. The first call below uses it up, so the resume for eu-2 succeeds.
  cloud_.script(tolvkit::testing::CloudStandin::replyRule("/obituary-util/redirect/resume", 503, "down"));
  EXPECT_THROW(execDuringPodRestart(
                   true, [] { throw std::runtime_error("operation failed"); }, "eu-1"),
               tolvkit::exception::Exception);
  // With a good resume the operation's own exception comes through, held until the pods are back.
  EXPECT_THROW(execDuringPodRestart(
                   true, [] { throw std::runtime_error("operation failed"); }, "eu-2"),
               std::runtime_error);
  // One resume per call: a failing operation doesn't skip it.
  EXPECT_EQ(cloud_.requests("/obituary-util/redirect/resume").size(), 2u);
}

}  // namespace
}  // namespace DedupEngineTest
