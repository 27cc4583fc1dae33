// The command recorder with scripted command functions and callbacks: numbering, one
// command at a time, the pod-shutdown back-off, resume and replay, and what it journals.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <tolvkit/exception/classes.h>
#include <tolvkit/fmt/secret_mask.h>
#include <tolvkit/testing/raised_message.h>
#include <tolvkit/testing/recording_time_source.h>
#include <tolvkit/testing/temp_dir.h>
#include <tolvkit/transfer_agent/restclient/auth_info.h>

#include <tolvdedup-engine/repository/repository.h>
#include <tolvdedup-engine/suspend_resume/suspend_resume.h>

namespace DedupEngine::SuspendResume {
namespace {

namespace ex = tolvkit::exception;
using tolvkit::testing::messageTail;
using tolvkit::testing::raisedMessage;

constexpr char kToken[] = "dt_secret_token_0123456789";

CommandRecord closeRecord(uint64_t fileId) {
  Json::Value params;
  params["file_id"] = Json::UInt64(fileId);
  params["file_size"] = 4096;
  return CommandRecord("close", params, Json::Value());
}

// What the callbacks saw.
struct Calls {
  std::vector<std::string> events;
  std::vector<uint64_t> replayNextIds;
  std::vector<uint64_t> removeIds;
  std::vector<std::string> resumedTokens;   // the account each resume was made with
  std::vector<std::string> replayJournals;  // the journal each replay was given
  int resumeFailures = 0;                   // the resume callback raises this many times first
  std::string resumeFailure;                // ... this class: "JobNotExist" or "PodShutdown"
};

class RecorderTest : public ::testing::Test {
 protected:
  RecorderTest() { std::filesystem::create_directories(getBackupTempDirPath(dir_.path()).posix_str()); }

  std::unique_ptr<KorviSuspendResume> recorder(bool requestCache = true) {
    return std::make_unique<KorviSuspendResume>(
        dir_.path(), account_,
        [this](const tolvkit::AuthInfo& account) {
          calls_.resumedTokens.push_back(account.dedupToken);
          calls_.events.push_back("resume");
          if (calls_.resumeFailures > 0) {
            --calls_.resumeFailures;
            if (calls_.resumeFailure == "PodShutdown") throw ex::server::PodShutdown("scripted pod shutdown");
            throw ex::server::JobNotExist("scripted job not exist");
          }
        },
        [this](const tolvkit::AuthInfo& account, const tolvkit::Path& root, const CommandRecordList&,
               KorviCommandHistoryFile& history, uint64_t nextId) {
          EXPECT_EQ(root.posix_str(), dir_.path());
          EXPECT_EQ(calls_.resumedTokens.back(), account.dedupToken);
          calls_.replayJournals.push_back(history.getPath().posix_str());
          calls_.events.push_back("replay");
          calls_.replayNextIds.push_back(nextId);
        },
        [this](uint64_t id, KorviCommandHistoryFile&) { calls_.removeIds.push_back(id); }, requestCache);
  }

  std::vector<uint64_t> journalIds(KorviSuspendResume& r, const std::string& token = kToken) {
    std::vector<uint64_t> ids;
    for (const auto& [id, record] : r._getCommands(token).second) ids.push_back(id);
    return ids;
  }

  tolvkit::testing::TempDir dir_;
  tolvkit::AuthInfo account_{"acct-1", "", "sso", kToken, 0, 2};
  tolvkit::testing::RecordingTimeSource clock_;
  tolvkit::testing::ScopedTimeSource installed_{clock_};
  Calls calls_;
};

TEST_F(RecorderTest, PodShutdownIsWaitedOutAndTheCommandRecordedOnce) {
  auto r = recorder();
  std::vector<uint64_t> sentIds;
  const uint64_t id = r->streamSend(kToken, ReplayOnResume | RecordCommand, [&](uint64_t commandId) {
    sentIds.push_back(commandId);
    if (sentIds.size() <= 2) throw ex::server::PodShutdown("scripted pod shutdown");
    return closeRecord(7);
  });
  EXPECT_EQ(id, 0u);
  EXPECT_EQ(sentIds, (std::vector<uint64_t>{0, 0, 0}));
  EXPECT_EQ(clock_.sleptSeconds(), (std::vector<double>{10, 11}));
  EXPECT_EQ(journalIds(*r), (std::vector<uint64_t>{0}));
  EXPECT_TRUE(calls_.events.empty());
  EXPECT_EQ(r->getAvailableCommandID(), 1u);
}

TEST_F(RecorderTest, FifteenPodShutdownsRaiseTheLastAfterTheWholeSeries) {
  auto r = recorder();
  int sends = 0;
  EXPECT_EQ(raisedMessage<ex::server::PodShutdown>([&] {
              r->streamSend(kToken, ReplayOnResume | RecordCommand,
                            [&](uint64_t) -> CommandRecord { throw ex::server::PodShutdown("pod down %d", ++sends); });
            }),
            "pod down 15");
  EXPECT_EQ(sends, 15);
  EXPECT_EQ(clock_.totalSleptMicros(), 1941ull * 1000000);
  EXPECT_TRUE(journalIds(*r).empty());
}

TEST_F(RecorderTest, NeedResumeResumesReplaysAndResendsWithTheSameId) {
  auto r = recorder();
  r->streamSend(kToken, ReplayOnResume | RecordCommand, [](uint64_t) { return closeRecord(1); });
  std::vector<uint64_t> sentIds;
  const uint64_t id = r->streamSend(kToken, ReplayOnResume | RecordCommand, [&](uint64_t commandId) {
    sentIds.push_back(commandId);
    calls_.events.push_back("send");
    if (sentIds.size() == 1) throw ex::server::NeedResume("scripted need resume");
    return closeRecord(2);
  });
  EXPECT_EQ(id, 1u);
  EXPECT_EQ(sentIds, (std::vector<uint64_t>{1, 1}));
  EXPECT_EQ(calls_.events, (std::vector<std::string>{"send", "resume", "replay", "send"}));
  EXPECT_EQ(calls_.replayNextIds, (std::vector<uint64_t>{2}));
  EXPECT_EQ(calls_.resumedTokens, (std::vector<std::string>{kToken}));
  EXPECT_EQ(calls_.replayJournals,
            (std::vector<std::string>{KorviCommandHistoryFile::getPath(dir_.path()).posix_str()}));
  EXPECT_EQ(journalIds(*r), (std::vector<uint64_t>{0, 1}));
}

// A second stream of the same engine is a task of its own: its commands go to its own
// journal, and it is resumed and replayed with its own account, the first stream untouched.
TEST_F(RecorderTest, EachStreamHasItsOwnJournalAndIsResumedWithItsOwnAccount) {
  auto r = recorder();
  tolvkit::AuthInfo second = account_;
  second.dedupToken = "dt_second_stream_token";
  const uint32_t both = ReplayOnResume | RecordCommand;
  EXPECT_EQ(r->streamCreate(account_, [](uint64_t) { return closeRecord(1); }), 0u);
  EXPECT_EQ(r->streamCreate(second, [](uint64_t) { return closeRecord(2); }), 1u);
  r->streamSend(kToken, both, [](uint64_t) { return closeRecord(3); });
  int sends = 0;
  EXPECT_EQ(r->streamSend(second.dedupToken, both,
                          [&](uint64_t) {
                            if (++sends == 1) throw ex::server::NeedResume("scripted need resume");
                            return closeRecord(4);
                          }),
            3u);
  EXPECT_EQ(calls_.resumedTokens, (std::vector<std::string>{second.dedupToken}));
  EXPECT_EQ(calls_.replayJournals,
            (std::vector<std::string>{KorviCommandHistoryFile::getPath(dir_.path(), 1).posix_str()}));
  EXPECT_EQ(journalIds(*r), (std::vector<uint64_t>{0, 2}));
  EXPECT_EQ(journalIds(*r, second.dedupToken), (std::vector<uint64_t>{1, 3}));

  r->streamCleanCmd(second.dedupToken, 3);
  r->streamDelete(second.dedupToken, [] {});
  EXPECT_FALSE(std::filesystem::exists(KorviCommandHistoryFile::getPath(dir_.path(), 1).posix_str()));
  EXPECT_EQ(journalIds(*r), (std::vector<uint64_t>{0, 2}));
  EXPECT_THROW(r->streamSend(second.dedupToken, both, [](uint64_t) { return closeRecord(5); }), ex::Exception);
}

TEST_F(RecorderTest, CheckpointIsReplayedAndResentButNotRecorded) {
  auto r = recorder();
  int sends = 0;
  r->streamSend(kToken, ReplayOnResume, [&](uint64_t) {
    if (++sends == 1) throw ex::server::NeedResume("scripted need resume");
    return CommandRecord("checkpoint", Json::Value(), Json::Value());
  });
  EXPECT_EQ(sends, 2);
  EXPECT_EQ(calls_.events, (std::vector<std::string>{"resume", "replay"}));
  EXPECT_TRUE(journalIds(*r).empty());

  r->streamCleanCmd(kToken, 0);
  EXPECT_EQ(calls_.removeIds, (std::vector<uint64_t>{0}));
}

TEST_F(RecorderTest, ResumeRetriesJobNotExistThenGivesUp) {
  struct Case {
    int failures;
    size_t sends;
    size_t sleeps;
    bool fails;
  };
  for (const Case& c : {Case{2, 2, 2, false}, Case{15, 1, 15, true}}) {
    calls_ = Calls();
    calls_.resumeFailures = c.failures;
    calls_.resumeFailure = "JobNotExist";
    clock_.clearSleeps();
    auto r = recorder();
    size_t sends = 0;
    const auto send = [&] {
      r->streamSend(kToken, ReplayOnResume | RecordCommand, [&](uint64_t) {
        if (++sends == 1) throw ex::server::NeedResume("scripted need resume");
        return closeRecord(1);
      });
    };
    if (c.fails) {
      EXPECT_EQ(raisedMessage<ex::server::JobNotExist>(send), "scripted job not exist");
    } else {
      send();
    }
    EXPECT_EQ(sends, c.sends) << c.failures;
    EXPECT_EQ(clock_.sleptSeconds().size(), c.sleeps) << c.failures;
    EXPECT_EQ(journalIds(*r).size(), c.fails ? 0u : 1u);
  }
}

TEST_F(RecorderTest, RequestCacheOffSendsOnceAndRecordsNothing) {
  auto r = recorder(false);
  int sends = 0;
  EXPECT_EQ(raisedMessage<ex::server::NeedResume>([&] {
              r->streamSend(kToken, ReplayOnResume | RecordCommand, [&](uint64_t) -> CommandRecord {
                ++sends;
                throw ex::server::NeedResume("scripted need resume");
              });
            }),
            "scripted need resume");
  EXPECT_EQ(sends, 1);
  EXPECT_EQ(r->streamSend(kToken, ReplayOnResume | RecordCommand, [](uint64_t) { return closeRecord(1); }), 1u);
  EXPECT_TRUE(journalIds(*r).empty());
  EXPECT_TRUE(calls_.events.empty());
  r->streamCleanCmd(kToken, 1);
  EXPECT_TRUE(calls_.removeIds.empty());
}

TEST_F(RecorderTest, OneCommandAtATime) {
  auto r = recorder();
  std::promise<void> entered;
  std::promise<void> release;
  std::thread first([&] {
    r->streamSend(kToken, RecordCommand, [&](uint64_t) {
      entered.set_value();
      release.get_future().wait();
      return closeRecord(1);
    });
  });
  entered.get_future().wait();
  EXPECT_EQ(messageTail(raisedMessage<ex::Exception>(
                [&] { r->streamSend(kToken, RecordCommand, [](uint64_t) { return closeRecord(2); }); })),
            "Support only one Korvi transfer command at a time");
  EXPECT_EQ(messageTail(raisedMessage<ex::Exception>([&] { r->streamCleanCmd(kToken, 0); })),
            "Support only one Korvi transfer command at a time");
  release.set_value();
  first.join();
  EXPECT_EQ(r->getAvailableCommandID(), 1u);  // the refused command took no id
  EXPECT_EQ(journalIds(*r), (std::vector<uint64_t>{0}));
}

TEST_F(RecorderTest, TokenOfNoCreatedStreamIsRefusedWithoutShowingIt) {
  auto r = recorder();
  r->streamCreate(account_, [](uint64_t) { return closeRecord(1); });
  const std::string message = raisedMessage<ex::Exception>(
      [&] { r->streamSend("dt_other_stream_token", RecordCommand, [](uint64_t) { return closeRecord(2); }); });
  EXPECT_EQ(messageTail(message),
            "No stream created for token[" + tolvkit::fmt::maskSecret("dt_other_stream_token") + "]");
  EXPECT_EQ(message.find(kToken), std::string::npos);
  EXPECT_EQ(message.find("dt_other_stream_token"), std::string::npos);
  EXPECT_EQ(r->getAvailableCommandID(), 1u);
  EXPECT_THROW(r->streamDelete("dt_other_stream_token", [] {}), ex::Exception);
  EXPECT_TRUE(std::filesystem::exists(KorviCommandHistoryFile::getPath(dir_.path()).posix_str()));
}

TEST_F(RecorderTest, PrepareCommandsAreKeptOncePerName) {
  auto r = recorder();
  const CommandRecord connect("connectServer", Json::Value(Json::objectValue), Json::Value(Json::objectValue));
  const std::string text = connect.c_str();
  int sends = 0;
  r->prepareSend([&](uint64_t id) {
    EXPECT_EQ(id, 0u);
    ++sends;
    r->setIsEnableRequestCache(true);  // what the connection's answer decides
    return connect;
  });
  EXPECT_EQ(messageTail(raisedMessage<ex::Exception>([&] {
              r->prepareSend([&](uint64_t) {
                ++sends;
                return connect;
              });
            })),
            "prepare cmd already exist[" + text + "][" + text + "]");
  EXPECT_EQ(sends, 2);
  EXPECT_EQ(r->getAvailableCommandID(), 2u);
  EXPECT_EQ(r->_getCommands(kToken).first.size(), 1u);
}

TEST_F(RecorderTest, StreamDeleteDropsTheJournalAndResumesWithoutReplay) {
  auto r = recorder();
  r->streamCreate(account_, [](uint64_t) { return closeRecord(1); });
  int deletions = 0;
  r->streamDelete(kToken, [&] {
    EXPECT_FALSE(std::filesystem::exists(KorviCommandHistoryFile::getPath(dir_.path()).posix_str()));
    if (++deletions == 1) throw ex::server::NeedResume("scripted need resume");
  });
  EXPECT_EQ(deletions, 2);
  EXPECT_EQ(calls_.events, (std::vector<std::string>{"resume"}));

  // JustRetry: one resume, one more run, no retry around the resume.
  calls_ = Calls();
  int runs = 0;
  KorviSuspendResume::JustRetry(
      account_, [&](const tolvkit::AuthInfo&) { calls_.events.push_back("resume"); },
      [&] {
        if (++runs == 1) throw ex::server::NeedResume("scripted need resume");
      });
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(calls_.events, (std::vector<std::string>{"resume"}));
}

}  // namespace
}  // namespace DedupEngine::SuspendResume
