// Stream file calls and the checkpoint of the backup agent against the cloud stand-in.
#include <algorithm>

#include <tolvkit/exception/classes.h>
#include <tolvkit/service_agent/backup_agent.h>
#include <tolvkit/testing/raised_message.h>

#include "agent_test_support.h"

namespace tolvkit {
namespace {

using agent_test::AgentTest;
using agent_test::bodyJson;
using agent_test::memberTypes;
using agent_test::queryPairs;
using agent_test::rawReply;
using agent_test::reply;
using agent_test::tail;
using testing::CloudStandin;
using testing::raisedMessage;

using Types = std::map<std::string, std::string>;
using Ranges = std::vector<ChargeInfo::Range>;

const char kFilePath[] = "/umbrixa/backup/v1/stream/file";
const char kCheckpointPath[] = "/umbrixa/backup/v1/stream/checkpoint";

class BackupDataTest : public AgentTest {
 protected:
  // A task and stream on the stand-in; the agent carries its token.
  std::unique_ptr<KorviBackupAgent> streamAgent(const std::string& target) {
    const AuthInfo base = account();
    KorviBackupAgent::createDedupfile(base, "backup", target, "ident", false, 60);
    AuthInfo auth = base;
    auth.dedupToken = KorviBackupAgent::getDedupToken(base, target, "ident");
    return std::make_unique<KorviBackupAgent>(auth);
  }
};

TEST_F(BackupDataTest, OneFileThroughTheStreamOnTheWire) {
  auto agent = streamAgent("tgt-file");
  const KorviCommandInfo command(12, false);
  const uint64_t fileId = agent->openForWrite(Path("/vol/image.img"), 3, Path(""), std::nullopt, 5, "tgt-file", command,
                                              {{ChargeInfo::ByTransferSize, 0}});
  ASSERT_GT(fileId, 0u);
  const std::string fingerprints("\x00\x01\x00\xff", 4);
  agent->dedupQuery(fileId, fingerprints.data(), fingerprints.size(), command);
  const uint64_t commit =
      agent->writeUpdate(fileId, "c2Vn", 4096, 100, {{ChargeInfo::ByDedupSize, 8}}, KorviCommandInfo(13, false));
  EXPECT_GT(commit, fileId);
  agent->uploadPreloadOffset(fileId, R"({"index":[1],"mft":[],"mount":[]})", command);
  agent->close(fileId, -1, command);
  const std::map<uint8_t, uint64_t> commits = agent->checkpoint({3, 1}, 99);
  EXPECT_EQ(commits.size(), 2u);

  const std::string file = std::string(kFilePath) + "/" + std::to_string(fileId);
  const std::string token = CloudStandin::header(requests(kFilePath).at(0), "Tolv-Createfile-Token");
  EXPECT_EQ(token.rfind("dt_", 0), 0u);
  struct Wire {
    std::string method;
    std::string path;
    std::string query;
    Types body;
  };
  const std::vector<Wire> expected = {
      {"POST",
       kFilePath,
       "",
       {{"path", "string"},
        {"hot_id", "int"},
        {"reference_path", "string"},
        {"charged_by", "string"},
        {"extra_flag", "int"},
        {"target_id", "string"}}},
      {"PUT", file + "/dedup", "", {}},
      {"POST",
       file + "/data",
       "",
       {{"comp_data", "string"}, {"upload_size", "int"}, {"compressed_size", "int"}, {"charge_info", "array"}}},
      {"POST", file + "/offset", "", {{"preload_offsets", "object"}}},
      {"DELETE", file, "eof_size=-1", {}},
      {"POST", kCheckpointPath, "", {{"stream_id_list", "array"}}},
  };
  const std::vector<Json::Value> log = [&] {
    std::vector<Json::Value> records;
    for (const Json::Value& record : cloud().log()) {
      if (record["path"].asString().rfind("/umbrixa/backup/v1/stream", 0) == 0) records.push_back(record);
    }
    return records;
  }();
  ASSERT_EQ(log.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].path);
    EXPECT_EQ(log[i]["method"].asString(), expected[i].method);
    EXPECT_EQ(log[i]["path"].asString(), expected[i].path);
    EXPECT_EQ(log[i]["query"].asString(), expected[i].query);
    EXPECT_EQ(log[i]["signature"].asString(), "valid");
    EXPECT_EQ(CloudStandin::header(log[i], "Tolv-Createfile-Token"), token);
    if (!expected[i].body.empty()) {
      EXPECT_EQ(memberTypes(bodyJson(log[i])), expected[i].body);
    }
  }
  EXPECT_EQ(bodyJson(log[0])["charged_by"], "transfer");
  EXPECT_EQ(agent_test::bodyBytes(log[1]), fingerprints);
  EXPECT_EQ(CloudStandin::header(log[2], "Umbrixa-Command-Id"), "13");
  EXPECT_EQ(fmt::to_string(bodyJson(log[2])["charge_info"]), R"([{"charge_type":2,"offset":8}])");
  EXPECT_EQ(fmt::to_string(bodyJson(log[3])), R"({"preload_offsets":{"index":[1],"mft":[],"mount":[]}})");
  EXPECT_EQ(log[4]["body_length"].asInt(), 0);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(CloudStandin::header(log[i], "Umbrixa-Is-Resume"), "false");
  EXPECT_EQ(fmt::to_string(bodyJson(log[5])), R"({"stream_id_list":[1,3]})");
  EXPECT_EQ(CloudStandin::header(log[5], "Umbrixa-Command-Id"), "99");
  EXPECT_FALSE(CloudStandin::hasHeader(log[5], "Umbrixa-Is-Resume"));
  EXPECT_NE(logText().find("checkpoint stream id list[1,3]"), std::string::npos);
}

TEST_F(BackupDataTest, OpenForWriteBodyRules) {
  struct Case {
    const char* reference;
    std::optional<uint64_t> blockCount;
    bool resume;
    Ranges charges;
    std::vector<std::string> extra;  // optional members sent
  };
  const Case cases[] = {
      {"", std::nullopt, false, {{ChargeInfo::ByTransferSize, 0}}, {}},
      {"/ref.img", std::nullopt, false, {}, {}},
      {"/ref.img", 77, false, {}, {"reference_image_block_count"}},
      {"", std::nullopt, true, {}, {"resume_charge_info"}},
      {"/ref.img", 0, true, {{ChargeInfo::ByDedupSize, 4096}}, {"reference_image_block_count", "resume_charge_info"}},
  };
  KorviBackupAgent agent(account());
  for (const Case& c : cases) {
    cloud().clearLog();
    cloud().script(reply("POST", kFilePath, 200, fmt::to_json(R"({"file_id":18446744073709551615})")));
    EXPECT_EQ(agent.openForWrite(Path("/f"), 65535, Path(c.reference), c.blockCount, 1, "t",
                                 KorviCommandInfo(1, c.resume), c.charges),
              18446744073709551615ull);
    const Json::Value body = bodyJson(onlyRequest(kFilePath));
    Types expected = {{"path", "string"},       {"hot_id", "int"},     {"reference_path", "string"},
                      {"charged_by", "string"}, {"extra_flag", "int"}, {"target_id", "string"}};
    if (std::find(c.extra.begin(), c.extra.end(), "reference_image_block_count") != c.extra.end()) {
      expected["reference_image_block_count"] = "int";
    }
    if (std::find(c.extra.begin(), c.extra.end(), "resume_charge_info") != c.extra.end()) {
      expected["resume_charge_info"] = "array";
    }
    EXPECT_EQ(memberTypes(body), expected) << c.reference;
    EXPECT_EQ(body["reference_path"], c.reference);
    EXPECT_EQ(body["hot_id"].asInt(), 65535);
    if (c.resume) {
      EXPECT_EQ(fmt::to_string(body["resume_charge_info"]), fmt::to_string(ChargeInfo::toJson(c.charges)));
    }
  }
  cloud().clearLog();
  EXPECT_EQ(tail(raisedMessage<exception::InvalidArgument>(
                [&] { agent.openForWrite(Path("/f"), 1, Path(""), 5, 0, "t", {}, {}); })),
            "Non-null refImageBlockCount[5] with empty refPath[]");
  EXPECT_EQ(cloud().log().size(), 0u);
}

TEST_F(BackupDataTest, DedupQuerySendsTheBytesUnchanged) {
  KorviBackupAgent agent(account());
  const std::string path = std::string(kFilePath) + "/18446744073709551615/dedup";
  std::string bytes(4 + 40 * 3, '\0');
  for (size_t i = 0; i < bytes.size(); i += 3) bytes[i] = static_cast<char>(i * 5);
  for (const std::string& data : {bytes, std::string()}) {
    cloud().clearLog();
    cloud().script(rawReply("PUT", path, 200, "ignored"));
    agent.dedupQuery(18446744073709551615ull, data.data(), data.size(), {});
    const Json::Value record = onlyRequest(path);
    EXPECT_EQ(agent_test::bodyBytes(record), data);
    EXPECT_EQ(record["body_length"].asUInt64(), data.size());
  }
}

TEST_F(BackupDataTest, WriteUpdateSendsChargesOnlyWhenThereAreSome) {
  KorviBackupAgent agent(account());
  const std::string path = std::string(kFilePath) + "/4/data";
  cloud().script(reply("POST", path, 200, fmt::to_json(R"({"other":1})")));
  EXPECT_EQ(agent.writeUpdate(4, "", 0, 0, {}, {}), 0u);
  EXPECT_EQ(memberTypes(bodyJson(onlyRequest(path))),
            (Types{{"comp_data", "string"}, {"upload_size", "int"}, {"compressed_size", "int"}}));
  cloud().script(rawReply("POST", path, 200, ""));
  EXPECT_EQ(agent.writeUpdate(4, "x", 1, 1, {}, {}), 0u);
}

TEST_F(BackupDataTest, PreloadOffsetsOfEightKilobytesAreReplacedByTheirLength) {
  KorviBackupAgent agent(account());
  const std::string path = std::string(kFilePath) + "/6/offset";
  const auto text = [](size_t size) {
    std::string json = R"({"index":[],"mft":[],"mount":[],"pad":")";
    json += std::string(size - json.size() - 2, 'x') + "\"}";
    return json;
  };
  struct Case {
    size_t size;
    bool sent;
  };
  for (const Case c : {Case{8191, true}, Case{8192, false}, Case{20000, false}}) {
    cloud().clearLog();
    cloud().script(rawReply("POST", path, 200, ""));
    const std::string offsets = text(c.size);
    ASSERT_EQ(offsets.size(), c.size);
    agent.uploadPreloadOffset(6, offsets, {});
    const Json::Value body = bodyJson(onlyRequest(path));
    if (c.sent) {
      EXPECT_EQ(body["preload_offsets"], fmt::to_json(offsets));
      EXPECT_FALSE(body.isMember("preload_offset_len"));
    } else {
      EXPECT_EQ(fmt::to_string(body["preload_offsets"]), R"({"index":[],"mft":[],"mount":[]})");
      EXPECT_EQ(body["preload_offset_len"].asUInt64(), c.size);
      EXPECT_NE(logText().find("File: 6 has too large preload offset len: " + std::to_string(c.size)),
                std::string::npos);
    }
  }
  cloud().clearLog();
  EXPECT_EQ(tail(raisedMessage<exception::InvalidArgument>([&] { agent.uploadPreloadOffset(6, "", {}); })),
            "Preload Offset empty");
  EXPECT_NE(raisedMessage<exception::InvalidArgument>([&] {
              agent.uploadPreloadOffset(6, "{bad", {});
            }).find("invalid json string: {bad"),
            std::string::npos);
  EXPECT_EQ(cloud().log().size(), 0u);
}

TEST_F(BackupDataTest, CheckpointReplyChecks) {
  struct Case {
    const char* reply;
    const char* error;  // Exception text with "%s" for the body, or nullptr
    std::map<uint8_t, uint64_t> commits;
  };
  const Case cases[] = {
      {R"({"commit_id_list":[]})", nullptr, {}},
      {R"({"commit_id_list":[{"stream_id":255,"commit_id":1},{"stream_id":9,"commit_id":2}]})",
       nullptr,
       {{255, 1}, {9, 2}}},
      {R"({"other":1})", "invalid response from multi-stream checkpoint[%s]", {}},
      {R"({"commit_id_list":{}})", "invalid response from multi-stream checkpoint[%s]", {}},
      {R"({"commit_id_list":[{"stream_id":1}]})",
       R"(invalid response from multi-stream checkpoint[%s], commit[{"stream_id":1}])",
       {}},
      {R"({"commit_id_list":[{"stream_id":256,"commit_id":1}]})",
       R"(invalid stream_id from multi-stream checkpoint[%s], commit[{"commit_id":1,"stream_id":256}])",
       {}},
      {R"({"commit_id_list":[{"stream_id":2,"commit_id":1},{"stream_id":2,"commit_id":3}]})",
       "duplicated stream id in invalid response from multi-stream checkpoint[%s]",
       {}},
  };
  KorviBackupAgent agent(account());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    cloud().script(rawReply("POST", kCheckpointPath, 200, c.reply));
    if (c.error == nullptr) {
      EXPECT_EQ(agent.checkpoint({}, 1), c.commits);
    } else {
      std::string expected = c.error;
      expected.replace(expected.find("%s"), 2, c.reply);
      EXPECT_EQ(tail(raisedMessage<exception::Exception>([&] { agent.checkpoint({}, 1); })), expected);
    }
  }
  EXPECT_EQ(bodyJson(requests(kCheckpointPath)[0])["stream_id_list"], Json::Value(Json::arrayValue));
}

TEST_F(BackupDataTest, EveryCallRefusesAnEmptyTokenBeforeSending) {
  AuthInfo auth = account();
  auth.dedupToken.clear();
  KorviBackupAgent agent(auth);
  const std::vector<std::function<void()>> calls = {
      [&] { agent.openForWrite(Path("/f"), 1, Path(""), std::nullopt, 0, "t", {}, {}); },
      [&] { agent.dedupQuery(1, "", 0, {}); },
      [&] { agent.writeUpdate(1, "", 0, 0, {}, {}); },
      [&] { agent.uploadPreloadOffset(1, "", {}); },
      [&] { agent.close(1, 0, {}); },
      [&] { agent.checkpoint({1}, 1); },
      [&] { agent.updateProgressKeepAliveOnly(); },
  };
  for (const auto& call : calls) EXPECT_EQ(tail(raisedMessage<exception::InvalidArgument>(call)), "dedupToken empty");
  EXPECT_EQ(cloud().log().size(), 0u);
  const std::string log = logText();
  EXPECT_NE(log.find("openForWrite account[acct-1], token[<...(0)>], path[/f], ref[], extraFlag[0], cmdInfo[cmdId[0], "
                     "isResume[0]]"),
            std::string::npos);
  EXPECT_NE(log.find("close fileId[1], eofSize[0], cmdInfo[cmdId[0], isResume[0]]"), std::string::npos);
}

TEST_F(BackupDataTest, OpenForWriteLogsTheTokenOnlyMasked) {
  cloud().script(reply("POST", kFilePath, 200, fmt::to_json(R"({"file_id":1})")));
  KorviBackupAgent agent(account());
  agent.openForWrite(Path("/f"), 1, Path("/r"), std::nullopt, 7, "t", KorviCommandInfo(5, true), {});
  const std::string log = logText();
  EXPECT_NE(log.find("[ERROR]"), std::string::npos);
  EXPECT_NE(log.find("openForWrite account[acct-1], token[<dedu...(13)>], path[/f], ref[/r], extraFlag[7], "
                     "cmdInfo[cmdId[5], isResume[1]]"),
            std::string::npos);
  EXPECT_EQ(log.find("dedup-token-7"), std::string::npos);
}

}  // namespace
}  // namespace tolvkit
