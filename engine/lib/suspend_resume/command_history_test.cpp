// The command journal on real files: its bytes against fixtures written by an independent
// script, reopening and appending, record validation and the rewrite.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <tolvkit/exception/classes.h>
#include <tolvkit/fmt/json.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/raised_message.h>
#include <tolvkit/testing/temp_dir.h>

#include <tolvdedup-engine/suspend_resume/command_history.h>
#include <tolvdedup-engine/util/var_record_write.h>

#include <tolvdedup-engine/testing/golden_file.h>

namespace DedupEngine::SuspendResume {
namespace {

namespace ex = tolvkit::exception;
using tolvkit::testing::messageTail;
using tolvkit::testing::raisedMessage;

Json::Value json(const std::string& text) { return tolvkit::fmt::to_json(text); }

// The records of the fixture script, in the same order.
IdCommandList fiveRecords() {
  return {
      {1, CommandRecord("createStream", json(R"({"repo_uuid":"AQIDBA==","crypto_key_id":7})"),
                        json(R"({"stream_id":0,"avail_bucket_id":1,"sequence_id":99})"))},
      {2,
       CommandRecord("openForWrite", json(R"({"destination_relpath":"/vol/a.img","source_relpath":"","target_id":"tgt",
                                 "hot_id":3,"extra_flag":0})"),
                     json(R"({"file_id":11})"))},
      {3, CommandRecord("dedupQuery", json(R"({"file_id":11,"data":"AAEC"})"), Json::Value())},
      {4,
       CommandRecord("writeUpdate", json(R"({"file_id":11,"upload_size":4096,"compress_size":100,"compositions":"c2Vn",
                                 "charge_info_list":[{"offset":0,"charge_type":1}]})"),
                     json(R"({"bucket_id":5})"))},
      {6, CommandRecord("close", json(R"({"file_id":11,"file_size":8192})"), Json::Value())},
  };
}

CommandRecord simple(uint64_t n) {
  Json::Value params;
  params["file_id"] = Json::UInt64(n);
  params["note"] = "record " + std::to_string(n);
  return CommandRecord("dedupQuery", params, Json::Value());
}

std::vector<std::pair<uint64_t, std::string>> idsAndText(const IdCommandList& records) {
  std::vector<std::pair<uint64_t, std::string>> out;
  for (const auto& [id, record] : records) out.emplace_back(id, tolvkit::fmt::to_string(record.toJson()));
  return out;
}

IdCommandList readBack(KorviCommandHistoryFile& file) {
  std::unique_ptr<KorviCommandHistoryIterator> iterator = file.beginIterate();
  return KorviCommandHistoryIterator::listAll(*iterator);
}

class CommandHistoryTest : public ::testing::Test {
 protected:
  std::string path() const { return dir_.file("korvi_commands_for_resume.buffer"); }

  tolvkit::testing::TempDir dir_;
};

TEST_F(CommandHistoryTest, JournalBytesMatchTheIndependentLayout) {
  const std::string emptyGolden = DedupEngine::testing::readGolden(__FILE__, "command_history_empty.bin");
  const std::string fiveGolden = DedupEngine::testing::readGolden(__FILE__, "command_history_five.bin");
  {
    KorviCommandHistoryFile file(path());
    EXPECT_EQ(file.commitToFile(), 0u);
    EXPECT_EQ(tolvkit::testing::readFile(path()), emptyGolden);
    EXPECT_EQ(tolvkit::testing::readFile(path()).size(), 64u);
    struct stat st {};
    ASSERT_EQ(::stat(path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // the journal holds the service's answers

    for (const auto& [id, record] : fiveRecords()) file.add(id, record);
    EXPECT_EQ(file.commitToFile(), 5u);
    EXPECT_EQ(tolvkit::testing::readFile(path()), fiveGolden);
  }
  EXPECT_FALSE(std::filesystem::exists(path()));  // the journal lives as long as its owner

  // A journal written elsewhere reads back record for record.
  std::ofstream(path(), std::ios::binary) << fiveGolden;
  KorviCommandHistoryIterator iterator(path());
  EXPECT_EQ(iterator.size(), 5u);
  EXPECT_EQ(idsAndText(KorviCommandHistoryIterator::listAll(iterator)), idsAndText(fiveRecords()));
}

TEST_F(CommandHistoryTest, ManyRecordsRoundTripAndAppendAfterReopen) {
  KorviCommandHistoryFile file(path());
  IdCommandList added;
  for (uint64_t id = 0; id < 120; ++id) {
    added.emplace_back(id * 2 + 1, simple(id));
    file.add(id * 2 + 1, simple(id));
  }
  EXPECT_EQ(file.commitToFile(), 120u);
  EXPECT_EQ(idsAndText(readBack(file)), idsAndText(added));

  // After a commit the next add reopens the file and appends.
  file.add(1000, simple(1000));
  added.emplace_back(1000, simple(1000));
  EXPECT_EQ(idsAndText(readBack(file)), idsAndText(added));
  EXPECT_EQ(file.commitToFile(), 0u);  // beginIterate committed already
}

TEST_F(CommandHistoryTest, ReopeningRequiresStrictlyIncreasingIds) {
  {
    KorviCommandHistoryFile file(path());
    for (uint64_t id : {3, 5, 5}) file.add(id, simple(id));  // add() leaves the order to the caller
    file.commitToFile();
    EXPECT_EQ(messageTail(raisedMessage<ex::InvalidArgument>([&] { KorviCommandHistoryFile again(path()); })),
              "invalid command id order: cur max command id [5], new command id [5]");
  }
  KorviCommandHistoryFile file(path());
  for (uint64_t id : {3, 5, 9}) file.add(id, simple(id));
  file.commitToFile();
  const std::string kept = dir_.file("kept");
  std::filesystem::copy_file(path(), kept);
  {
    KorviCommandHistoryFile reopened(kept);
    reopened.add(10, simple(10));
    std::vector<uint64_t> ids;
    for (const auto& [id, record] : readBack(reopened)) ids.push_back(id);
    EXPECT_EQ(ids, (std::vector<uint64_t>{3, 5, 9, 10}));
  }
}

TEST_F(CommandHistoryTest, RecordsMustBeOneLogSafeLine) {
  struct Case {
    const char* params;
    const char* response;
    bool valid;
  };
  const std::vector<Case> cases = {
      {R"({"s":"a\nb"})", "null", false},
      {R"({"s":"caf\u00e9"})", "null", false},
      {R"({"s":"tab\there"})", "null", false},
      {"null", R"({"s":"a\nb"})", false},
      {R"("text")", "null", false},
      {"[1,2]", "null", false},
      {R"({"nested":{"s":"a\nb"}})", "null", true},
      {R"({"list":["caf\u00e9"]})", "null", true},
      {R"({"s":"","n":1,"t":"~ printable !"})", R"({"id":2})", true},
      {"null", "null", true},
  };
  KorviCommandHistoryFile file(path());
  uint64_t id = 0;
  for (const Case& c : cases) {
    const CommandRecord record("close", json(c.params), json(c.response));
    EXPECT_EQ(record.isValid(), c.valid) << c.params << " " << c.response;
    if (c.valid) {
      file.add(++id, record);
    } else {
      EXPECT_EQ(messageTail(raisedMessage<ex::InvalidArgument>([&] { file.add(++id, record); })),
                std::string("invalid command [") + record.c_str() + "]");
    }
  }
  EXPECT_EQ(readBack(file).size(), 4u);  // refused records were not queued
}

TEST_F(CommandHistoryTest, RewriteAppliesMarksOrLeavesTheFileAlone) {
  KorviCommandHistoryFile file(path());
  for (const auto& [id, record] : fiveRecords()) file.add(id, record);
  file.commitToFile();
  const std::string before = tolvkit::testing::readFile(path());

  file.updateAll(KorviCommandHistoryUpdateInfo());
  EXPECT_EQ(tolvkit::testing::readFile(path()), before);

  KorviCommandHistoryUpdateInfo absent;
  absent.markDelete(42);
  absent.markDelete(40);
  EXPECT_EQ(messageTail(raisedMessage<ex::Exception>([&] { file.updateAll(absent); })),
            " mark update's commands[], mark delete's command id [40,42]");
  EXPECT_EQ(tolvkit::testing::readFile(path()), before);

  KorviCommandHistoryUpdateInfo both;
  const CommandRecord replacement("close", json(R"({"file_id":12})"), Json::Value());
  both.markUpdate(6, replacement);
  both.markDelete(6);
  EXPECT_EQ(
      messageTail(raisedMessage<ex::Exception>([&] { file.updateAll(both); })),
      std::string(" mark update's commands[command[6](") + replacement.c_str() + "), ], mark delete's command id []");
  EXPECT_EQ(tolvkit::testing::readFile(path()), before);

  KorviCommandHistoryUpdateInfo marks;
  marks.markDelete(3);
  marks.markUpdate(6, replacement);
  marks.markUpdate(6, simple(0));  // the first mark for an id stays
  file.updateAll(marks);
  file.add(7, simple(7));  // appended to the rewritten file
  IdCommandList expected = fiveRecords();
  expected.erase(expected.begin() + 2);
  expected.back().second = replacement;
  expected.emplace_back(7, simple(7));
  EXPECT_EQ(idsAndText(readBack(file)), idsAndText(expected));
  EXPECT_FALSE(std::filesystem::exists(path() + ".new"));
}

TEST_F(CommandHistoryTest, StaleRewriteFileIsNotAppendedTo) {
  KorviCommandHistoryFile file(path());
  for (const auto& [id, record] : fiveRecords()) file.add(id, record);
  file.commitToFile();
  // What a rewrite cut short by a crash leaves behind: a complete copy of the journal.
  std::filesystem::copy_file(path(), path() + ".new");

  KorviCommandHistoryUpdateInfo marks;
  marks.markDelete(3);
  file.updateAll(marks);
  IdCommandList expected = fiveRecords();
  expected.erase(expected.begin() + 2);
  EXPECT_EQ(idsAndText(readBack(file)), idsAndText(expected));
}

TEST_F(CommandHistoryTest, ClearAndMissingFile) {
  KorviCommandHistoryFile file(path());
  file.add(1, simple(1));
  file.clear();
  EXPECT_FALSE(std::filesystem::exists(path()));
  std::unique_ptr<KorviCommandHistoryIterator> iterator = file.beginIterate();
  EXPECT_TRUE(iterator->isEnd());
  EXPECT_EQ(iterator->size(), 0u);

  file.add(2, simple(2));  // a new journal after a clear
  EXPECT_EQ(idsAndText(readBack(file)), idsAndText({{2, simple(2)}}));
  EXPECT_EQ(KorviCommandHistoryFile::getPath("/repo").posix_str(),
            "/repo/@backuping_temp_data/korvi_commands_for_resume.buffer");
}

TEST_F(CommandHistoryTest, PeekedIdsAndNamesAreTheRecordsOwn) {
  IdCommandList records = fiveRecords();
  // A large answer whose strings hold the characters that end or escape a string.
  Json::Value params;
  params["file_id"] = 11;
  Json::Value answers(Json::arrayValue);
  for (int i = 0; i < 2000; ++i) answers.append("fp\"{}[],:\\" + std::to_string(i));
  params["answers"] = answers;
  params["nested"]["deeper"] = answers;
  Json::Value response;
  response["status"] = "done";
  records.emplace_back(7, CommandRecord("dedupQuery", params, response));
  KorviCommandHistoryFile file(path());
  for (const auto& [id, record] : records) file.add(id, record);
  const std::unique_ptr<KorviCommandHistoryIterator> it = file.beginIterate();
  size_t seen = 0;
  for (; !it->isEnd(); it->advance(), ++seen) {
    const auto [id, record] = it->getCommand();
    const auto peeked = it->peekCommand();
    ASSERT_TRUE(peeked.has_value()) << id;
    EXPECT_EQ(peeked->first, id);
    EXPECT_EQ(peeked->second, record.name);
  }
  EXPECT_EQ(seen, records.size());
}

TEST_F(CommandHistoryTest, PeekLeavesOtherFormsToTheFullRead) {
  struct Case {
    const char* text;
    std::optional<std::pair<uint64_t, std::string>> peeked;
  };
  const std::vector<Case> cases = {
      {R"({"name":"close","command_id":5,"params":{},"response":null})", std::make_pair(uint64_t{5}, "close")},
      {" { \"command_id\" : 7 ,\n \"name\" : \"dedupQuery\" , \"params\" : {\"a\":[1,{\"b\":\"}\\\"]\"}]} , "
       "\"response\" : true } ",
       std::make_pair(uint64_t{7}, "dedupQuery")},
      {R"({"command_id":-1,"name":"close","params":{},"response":null})", std::nullopt},
      {R"({"command_id":1.5,"name":"close","params":{},"response":null})", std::nullopt},
      {R"({"command_id":"3","name":"close","params":{},"response":null})", std::nullopt},
      {R"({"command_id":99999999999999999999,"name":"close"})", std::nullopt},
      {R"({"command_id":3,"name":"clo\u0073e","params":{},"response":null})", std::nullopt},
      {R"({"command_id":3,"command_id":4,"name":"close"})", std::nullopt},
      {R"({"command_id":3,"name":"close","name":"close"})", std::nullopt},
      {R"({"command_id":3,"params":{}})", std::nullopt},
      {R"({"command_id":3,"name":"close"} trailing)", std::nullopt},
      {R"({"command_id":3,"name":"close","params":{"a":"unterminated})", std::nullopt},
      {R"({"command_id":3,"name":"close","params":{"a":[1,2}})", std::nullopt},
      {R"([1,2])", std::nullopt},
      {"", std::nullopt},
  };
  {
    VarRecordWrite writer(tolvkit::Path(path()), std::make_unique<KorviCommandFileHeader>(), 1 << 20, 0600);
    for (const Case& c : cases) writer.write(c.text, static_cast<uint32_t>(std::strlen(c.text)));
    writer.flush();
  }
  KorviCommandHistoryIterator it{tolvkit::Path(path())};
  for (const Case& c : cases) {
    ASSERT_FALSE(it.isEnd());
    EXPECT_EQ(it.peekCommand(), c.peeked) << c.text;
    it.advance();
  }
  EXPECT_TRUE(it.isEnd());
}

TEST(CommandRecordTest, TextFormsAndJson) {
  const CommandRecord record("close", json(R"({"file_id":1})"), Json::Value());
  EXPECT_STREQ(record.c_str(), R"(name:[close], params:[{"file_id":1}], response:[null])");
  EXPECT_EQ(toStr(CommandRecordList{record}), std::string("PrepareCommands { cmd:[") + record.c_str() + "],  }");
  EXPECT_EQ(toStr(IdCommandList{{4, record}}),
            std::string("StreamCommands { Id: [4], cmd:[") + record.c_str() + "], }");
  EXPECT_EQ(tolvkit::fmt::to_string(CommandRecord(record.toJson()).toJson()), tolvkit::fmt::to_string(record.toJson()));
  EXPECT_EQ(
      messageTail(raisedMessage<ex::InvalidArgument>([] { CommandRecord(json(R"({"name":"x","params":null})")); })),
      R"(parse json[{"name":"x","params":null}] failed, no member [response])");
}

}  // namespace
}  // namespace DedupEngine::SuspendResume
