#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <tolvkit/exception/classes.h>
#include <tolvkit/fmt/json.h>
#include <tolvkit/records/bucket_seq_info.h>
#include <tolvkit/records/capabilities.h>
#include <tolvkit/records/charge_info.h>
#include <tolvkit/records/last_commit_info.h>
#include <tolvkit/records/preload_offset.h>
#include <tolvkit/records/resume_info.h>
#include <tolvkit/records/suspend_info.h>
#include <tolvkit/testing/raised_message.h>

namespace ex = tolvkit::exception;
namespace fmt = tolvkit::fmt;
using tolvkit::UNSET_ID;

namespace {

using tolvkit::testing::raisedMessage;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// ---- ChargeInfo ----

TEST(ChargeInfoTest, GetFromStartIndex) {
  tolvkit::ChargeInfo info;
  info.add(0, tolvkit::ChargeInfo::ByTransferSize);
  info.add(4096, tolvkit::ChargeInfo::ByDedupSize);
  info.add(8192, tolvkit::ChargeInfo::ByTransferSize);

  const std::list<tolvkit::ChargeInfo::Range> all = info.get();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all.back().offset, 8192u);

  const auto tail = info.get(1u);
  ASSERT_EQ(tail.size(), 2u);
  EXPECT_EQ(tail[0], (tolvkit::ChargeInfo::Range{tolvkit::ChargeInfo::ByDedupSize, 4096}));
  EXPECT_TRUE(info.get(3u).empty());
  const std::string what = raisedMessage<ex::InvalidArgument>([&] { info.get(4u); });
  EXPECT_TRUE(contains(what, "Invalid start index[4], range size [3]")) << what;
}

TEST(ChargeInfoTest, ConcurrentAddsAreAllKept) {
  tolvkit::ChargeInfo info;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&info] {
      for (int i = 0; i < 500; ++i) {
        info.add(static_cast<unsigned long long>(i), tolvkit::ChargeInfo::ByTransferSize);
        (void)info.get(0u);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(info.get().size(), 2000u);
}

TEST(ChargeInfoTest, JsonRoundTrip) {
  const std::vector<tolvkit::ChargeInfo::Range> ranges = {{tolvkit::ChargeInfo::ByTransferSize, 0},
                                                          {tolvkit::ChargeInfo::ByDedupSize, 18446744073709551614ull}};
  const Json::Value json = tolvkit::ChargeInfo::toJson(ranges);
  EXPECT_EQ(fmt::to_string(json), R"([{"charge_type":1,"offset":0},{"charge_type":2,"offset":18446744073709551614}])");
  EXPECT_EQ(tolvkit::ChargeInfo::toVector(json), ranges);
  const std::list<tolvkit::ChargeInfo::Range> list(ranges.begin(), ranges.end());
  EXPECT_EQ(tolvkit::ChargeInfo::toList(json), list);
  EXPECT_EQ(tolvkit::ChargeInfo::str(list), fmt::to_string(json));
}

TEST(ChargeInfoTest, FromJsonCases) {
  struct Case {
    const char* json;
    const char* error;  // nullptr: accepted
    unsigned type;
    unsigned long long offset;
  };
  const Case cases[] = {
      {R"([{"offset":7}])", "illegal charge type [0]", 0, 0},
      {R"([{"charge_type":0,"offset":7}])", "illegal charge type [0]", 0, 0},
      {R"([{"charge_type":257,"offset":7}])", "illegal charge type [257]", 0, 0},
      {R"({"charge_type":1,"offset":7})", "charge info should be array [{\"charge_type\":1,\"offset\":7}]", 0, 0},
      {R"("x")", "charge info should be array [\"x\"]", 0, 0},
      {R"([{"charge_type":2}])", nullptr, 2, 0},
      {R"([{"charge_type":9,"offset":5}])", nullptr, 9, 5},
  };
  for (const Case& c : cases) {
    const Json::Value json = fmt::to_json(c.json);
    if (c.error) {
      const std::string what = raisedMessage<ex::InvalidArgument>([&] { tolvkit::ChargeInfo::toVector(json); });
      EXPECT_TRUE(contains(what, c.error)) << c.json << " -> " << what;
      const std::string listWhat = raisedMessage<ex::InvalidArgument>([&] { tolvkit::ChargeInfo::toList(json); });
      EXPECT_TRUE(contains(listWhat, c.error)) << c.json << " -> " << listWhat;
    } else {
      const auto ranges = tolvkit::ChargeInfo::toVector(json);
      ASSERT_EQ(ranges.size(), 1u) << c.json;
      EXPECT_EQ(static_cast<unsigned>(ranges[0].type), c.type) << c.json;
      EXPECT_EQ(ranges[0].offset, c.offset) << c.json;
    }
  }
}

TEST(ChargeInfoTest, TypeNames) {
  EXPECT_EQ(tolvkit::ChargeInfo::strType(tolvkit::ChargeInfo::None), "None");
  EXPECT_EQ(tolvkit::ChargeInfo::strType(tolvkit::ChargeInfo::ByTransferSize), "ByTransferSize");
  EXPECT_EQ(tolvkit::ChargeInfo::strType(tolvkit::ChargeInfo::ByDedupSize), "ByDedupSize");
  EXPECT_EQ(tolvkit::ChargeInfo::strType(static_cast<tolvkit::ChargeInfo::Type>(3)), "");
}

// ---- PreloadOffsetList ----

using tolvkit::NtfsOffset::PreloadOffset;
using tolvkit::NtfsOffset::PreloadOffsetList;
namespace ntfs = tolvkit::NtfsOffset;

TEST(PreloadOffsetListTest, ParsesAndWritesBack) {
  const std::string text = R"({"index":[[30,3]],"mft":[[20,2],[21,1]],"mount":[[10,1]]})";
  const PreloadOffsetList list(text);
  const auto offsets = list.getOffsets();
  std::vector<ntfs::Priority> order;
  for (const auto& entry : offsets) order.push_back(entry.first);
  EXPECT_EQ(order, (std::vector<ntfs::Priority>{ntfs::PRIORITY_MOUNT, ntfs::PRIORITY_MFT, ntfs::PRIORITY_INDEX}));
  const std::list<PreloadOffset> mft = {{20, 2, ntfs::PRIORITY_MFT}, {21, 1, ntfs::PRIORITY_MFT}};
  EXPECT_EQ(offsets.at(ntfs::PRIORITY_MFT), mft);
  EXPECT_EQ(list.toString(), text);
  EXPECT_TRUE(PreloadOffsetList(list.toString()) == list);
}

TEST(PreloadOffsetListTest, EmptyTextAndEmptyList) {
  const PreloadOffsetList empty("");
  EXPECT_TRUE(empty.getOffsets().empty());
  EXPECT_EQ(empty.toString(), "null");
  EXPECT_TRUE(empty == PreloadOffsetList());
}

TEST(PreloadOffsetListTest, EmplaceAndEquality) {
  PreloadOffsetList a;
  PreloadOffset& added = a.emplaceBack({4096, 512, ntfs::PRIORITY_INDEX});
  EXPECT_EQ(added, (PreloadOffset{4096, 512, ntfs::PRIORITY_INDEX}));
  a.emplaceBack({0, 8, ntfs::PRIORITY_MOUNT});
  EXPECT_EQ(a.toString(), R"({"index":[[4096,512]],"mount":[[0,8]]})");

  PreloadOffsetList b;
  b.emplaceBack({0, 8, ntfs::PRIORITY_MOUNT});
  EXPECT_FALSE(a == b);
  b.emplaceBack({4096, 512, ntfs::PRIORITY_INDEX});
  EXPECT_TRUE(a == b);
  b.emplaceBack({8192, 1, ntfs::PRIORITY_INDEX});
  EXPECT_FALSE(a == b);
}

TEST(PreloadOffsetListTest, RefusedTexts) {
  const std::string unknown = raisedMessage<ex::Exception>([] { PreloadOffsetList(R"({"mount":[],"boot":[[1,2]]})"); });
  EXPECT_TRUE(contains(unknown, "Unknown string [boot] for priority")) << unknown;
  for (const char* bad : {"[1]", R"({"mft":5})", R"({"mft":[[1]]})", R"({"mft":[7]})", R"({"mft":[[1,-2]]})"}) {
    EXPECT_THROW(PreloadOffsetList{bad}, ex::InvalidArgument) << bad;
  }
}

TEST(PreloadOffsetListTest, UnknownPriorityIsNotWritten) {
  PreloadOffsetList list;
  list.emplaceBack({1, 2, static_cast<ntfs::Priority>(3)});
  const std::string what = raisedMessage<ex::Exception>([&] { list.toString(); });
  EXPECT_TRUE(contains(what, "priorityToStr should not reach here")) << what;
}

// ---- suspend and commit records ----

TEST(SuspendInfoTest, DefaultsAndJsonForms) {
  const tolvkit::GlobalSuspendInfo global;
  EXPECT_EQ(global.token, "");
  EXPECT_EQ(global.sessionId, UNSET_ID);
  EXPECT_EQ(global.dataKeyId, UNSET_ID);
  const tolvkit::GlobalSuspendInfo g(fmt::to_json(R"({"token":"t","session_id":5,"data_key_id":6})"));
  EXPECT_EQ(g.str(), R"({"data_key_id":6,"session_id":5,"token":"t"})");

  const tolvkit::StreamSuspendInfo s(fmt::to_json(R"({"token":"u","seq_id":7,"command_id":8})"));
  EXPECT_EQ(s.seqId, 7u);
  EXPECT_EQ(s.commandId, 8u);
  EXPECT_EQ(s.str(), R"({"command_id":8,"seq_id":7,"token":"u"})");
}

TEST(SuspendInfoTest, AllMembersRequired) {
  const char* globals[] = {R"({"session_id":5,"data_key_id":6})", R"({"token":"t","data_key_id":6})",
                           R"({"token":"t","session_id":5})", R"({"token":"t","session_id":-5,"data_key_id":6})"};
  for (const char* text : globals) {
    EXPECT_THROW(tolvkit::GlobalSuspendInfo{fmt::to_json(text)}, ex::InvalidArgument) << text;
  }
  const char* streams[] = {R"({"seq_id":7,"command_id":8})", R"({"token":"u","command_id":8})",
                           R"({"token":"u","seq_id":7})"};
  for (const char* text : streams) {
    EXPECT_THROW(tolvkit::StreamSuspendInfo{fmt::to_json(text)}, ex::InvalidArgument) << text;
  }
}

TEST(LastCommitInfoTest, RoundTripWritesSuspendInfoOnlyWithToken) {
  tolvkit::LastCommitInfo info;
  info.streamInfos.push_back({1, 100, {}});
  tolvkit::StreamCommitSuspendInfo suspended{2, 200, {}};
  suspended.suspendInfo.token = "st";
  suspended.suspendInfo.seqId = 3;
  suspended.suspendInfo.commandId = 4;
  info.streamInfos.push_back(suspended);

  EXPECT_EQ(tolvkit::LastCommitInfo::serialize(info),
            R"({"stream_infos":[{"commit_id":100,"stream_id":1},)"
            R"({"commit_id":200,"stream_id":2,"suspend_info":{"command_id":4,"seq_id":3,"token":"st"}}]})");

  info.suspendInfo.token = "gt";
  info.suspendInfo.sessionId = 9;
  info.suspendInfo.dataKeyId = 10;
  const tolvkit::LastCommitInfo back = tolvkit::LastCommitInfo::deserialize(tolvkit::LastCommitInfo::serialize(info));
  EXPECT_EQ(back.suspendInfo.token, "gt");
  EXPECT_EQ(back.suspendInfo.sessionId, 9u);
  EXPECT_EQ(back.suspendInfo.dataKeyId, 10u);
  ASSERT_EQ(back.streamInfos.size(), 2u);
  EXPECT_EQ(back.streamInfos[0].suspendInfo.token, "");
  EXPECT_EQ(back.streamInfos[0].suspendInfo.seqId, UNSET_ID);
  EXPECT_EQ(back.streamInfos[1].commitId, 200u);
  EXPECT_EQ(back.streamInfos[1].suspendInfo.token, "st");
  EXPECT_EQ(back.streamInfos[1].suspendInfo.commandId, 4u);
}

TEST(LastCommitInfoTest, FromJsonCases) {
  const tolvkit::LastCommitInfo older =
      tolvkit::LastCommitInfo::fromJson(fmt::to_json(R"([{"stream_id":3,"commit_id":30}])"));
  ASSERT_EQ(older.streamInfos.size(), 1u);
  EXPECT_EQ(older.streamInfos[0].streamId, 3u);
  EXPECT_EQ(older.streamInfos[0].commitId, 30u);
  EXPECT_EQ(older.suspendInfo.sessionId, UNSET_ID);

  EXPECT_TRUE(tolvkit::LastCommitInfo::deserialize(R"({"stream_infos":[]})").streamInfos.empty());

  struct Case {
    const char* json;
    const char* error;
  };
  const Case cases[] = {
      {R"("abc")", "param[\"abc\"] invalid type"},
      {"", "param[null] invalid type"},
      {R"({"suspend_info":{"token":"t","session_id":1,"data_key_id":2}})", "no member [stream_infos]"},
      {R"({"stream_infos":{}})", "member is not array [stream_infos]"},
      {R"({"suspend_info":{"token":"t"},"stream_infos":[]})", "no member [session_id]"},
      {R"([{"commit_id":1}])", "no member [stream_id]"},
      {R"([{"stream_id":1}])", "no member [commit_id]"},
      {R"([{"stream_id":1,"commit_id":1,"suspend_info":{"token":"t","seq_id":1}}])", "no member [command_id]"},
  };
  for (const Case& c : cases) {
    const std::string what = raisedMessage<ex::InvalidArgument>([&] { tolvkit::LastCommitInfo::deserialize(c.json); });
    EXPECT_TRUE(contains(what, c.error)) << c.json << " -> " << what;
  }
}

// ---- ResumeInfo ----

TEST(ResumeInfoTest, JsonFormsAndRequiredMembers) {
  const tolvkit::ResumeInfo defaults;
  EXPECT_FALSE(defaults.isResume);
  EXPECT_EQ(std::string(defaults.c_str()), R"({"command_id":18446744073709551615,"is_resume":false})");

  tolvkit::ResumeInfo info(fmt::to_json(R"({"is_resume":true,"command_id":12})"));
  EXPECT_TRUE(info.isResume);
  EXPECT_EQ(info.commandId, 12u);
  EXPECT_EQ(fmt::to_string(info.json()), R"({"command_id":12,"is_resume":true})");
  const char* first = info.c_str();
  EXPECT_STREQ(first, R"({"command_id":12,"is_resume":true})");

  for (const char* bad : {R"({"is_resume":true})", R"({"command_id":1})", R"({"is_resume":"yes","command_id":1})"}) {
    EXPECT_THROW(tolvkit::ResumeInfo{fmt::to_json(bad)}, ex::InvalidArgument) << bad;
  }
}

// ---- BucketSeqInfo ----

TEST(BucketSeqInfoTest, IsMatchTable) {
  struct Case {
    unsigned long long requested;
    unsigned long long cached;
    int expected;  // 1 true, 0 false, -1 raises
  };
  const Case cases[] = {{7, 7, 1}, {UNSET_ID, 7, 1}, {9, 7, 0}, {5, 7, -1}, {0, UNSET_ID, -1}};
  for (const Case& c : cases) {
    if (c.expected < 0) {
      const std::string what =
          raisedMessage<ex::NoRetryException>([&] { tolvkit::BucketSeqInfo::isMatch(c.requested, c.cached); });
      EXPECT_TRUE(contains(what, "request seq id [" + std::to_string(c.requested) +
                                     "] should NOT be smaller than seq id in cache [" + std::to_string(c.cached) + "]"))
          << what;
    } else {
      EXPECT_EQ(tolvkit::BucketSeqInfo::isMatch(c.requested, c.cached), c.expected == 1)
          << c.requested << " vs " << c.cached;
    }
  }
}

TEST(BucketSeqInfoTest, FindTable) {
  const tolvkit::BucketSeqInfo withStream(fmt::to_json(R"({"avail_bucket_id":10,"stream_id":2,"seq_id":40})"));
  const tolvkit::BucketSeqInfo anyStream(fmt::to_json(R"({"avail_bucket_id":10,"seq_id":40})"));
  tolvkit::BucketSeqInfo unsetSeq;
  unsetSeq.availBucketId = 0;
  struct Case {
    const tolvkit::BucketSeqInfo* info;
    uint8_t stream;
    unsigned long long bucket;
    unsigned long long expected;
  };
  const Case cases[] = {
      {&withStream, 2, 10, 40},      {&withStream, 2, 11, 40}, {&withStream, 3, 10, UNSET_ID},
      {&withStream, 2, 9, UNSET_ID}, {&anyStream, 7, 10, 40},  {&anyStream, 7, 9, UNSET_ID},
      {&unsetSeq, 0, 5, UNSET_ID},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.info->find(c.stream, c.bucket), c.expected)
        << c.info->str() << " stream " << int(c.stream) << " bucket " << c.bucket;
  }
  EXPECT_FALSE(withStream.empty());
  EXPECT_TRUE(unsetSeq.empty());
}

TEST(BucketSeqInfoTest, TextAndJsonForms) {
  const tolvkit::BucketSeqInfo withStream(fmt::to_json(R"({"avail_bucket_id":10,"stream_id":2,"seq_id":40})"));
  EXPECT_EQ(withStream.str(), "avail_bucket_id: [10], stream_id: [2] seq_id: [40] ");
  EXPECT_EQ(fmt::to_string(withStream.toJson()), R"({"avail_bucket_id":10,"seq_id":40,"stream_id":2})");
  const tolvkit::BucketSeqInfo noStream(fmt::to_json(R"({"avail_bucket_id":1,"seq_id":4})"));
  EXPECT_EQ(noStream.str(), "avail_bucket_id: [1], seq_id: [4] ");
  EXPECT_EQ(fmt::to_string(noStream.toJson()), R"({"avail_bucket_id":1,"seq_id":4})");

  for (const char* bad :
       {R"({"seq_id":4})", R"({"avail_bucket_id":1})", R"({"avail_bucket_id":1,"seq_id":4,"stream_id":256})"}) {
    EXPECT_THROW(tolvkit::BucketSeqInfo{fmt::to_json(bad)}, ex::InvalidArgument) << bad;
  }
}

// ---- capabilities ----

TEST(CapabilitiesTest, NamesDefaultsAndChecks) {
  using tolvkit::CapabilitiesUtil;
  EXPECT_EQ(tolvkit::capability_type_to_string_map.at(tolvkit::CapabilityType::Compaction), "cap_compact");
  EXPECT_EQ(tolvkit::capability_type_to_string_map.at(tolvkit::CapabilityType::SuspendResume), "cap_suspend_resume");
  EXPECT_EQ(CapabilitiesUtil::GetCompactCapabilityString(), "cap_compact");
  EXPECT_EQ(CapabilitiesUtil::GetSuspendResumeCapabilityString(), "cap_suspend_resume");
  const std::vector<std::string> both = {"cap_compact", "cap_suspend_resume"};
  EXPECT_EQ(tolvkit::CapabilitiesConfig::GetDefaultEnabledCapabilities(), both);

  struct Case {
    std::set<std::string> set;
    bool compact;
    bool suspendResume;
  };
  const Case cases[] = {{{}, false, false},
                        {{"cap_suspend_resume"}, false, true},
                        {{"cap_compact"}, true, false},
                        {{"cap_compact", "cap_suspend_resume", "other"}, true, true},
                        {{"CAP_COMPACT"}, false, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(CapabilitiesUtil::IsCompactEnabled(c.set), c.compact);
    EXPECT_EQ(CapabilitiesUtil::IsSuspendResumeEnabled(c.set), c.suspendResume);
  }
}

TEST(CapabilitiesTest, AgentRecordAndTestHook) {
  const tolvkit::CapabilitiesCheckInfo before = tolvkit::CapabilitiesConfig::GetCapabilitiesCheckInfo();
  const std::vector<std::string> both = {"cap_compact", "cap_suspend_resume"};
  ASSERT_GE(before.agentCapabilities.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(before.agentCapabilities.begin(), before.agentCapabilities.begin() + 2), both);
  EXPECT_TRUE(before.requiredServerCapabilities.empty());

  tolvkit::CapabilitiesConfig::_TestAddAgentCapability("cap_test_only");
  const tolvkit::CapabilitiesCheckInfo after = tolvkit::CapabilitiesConfig::GetCapabilitiesCheckInfo();
  ASSERT_EQ(after.agentCapabilities.size(), before.agentCapabilities.size() + 1);
  EXPECT_EQ(after.agentCapabilities.back(), "cap_test_only");
  // The default list is a separate record.
  EXPECT_EQ(tolvkit::CapabilitiesConfig::GetDefaultEnabledCapabilities(), both);
}

}  // namespace
