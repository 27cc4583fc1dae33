// The service's side of the desktop world's backups: what it answers a finished run with and records as the run's
// result is the outcome the daemon reported, so that the app shows a failed run as failed.
#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <json/value.h>

#include <tolvkit/fmt/json.h>
#include <tolvkit/testing/cloud_standin.h>
#include <tolvkit/testing/eventually.h>
#include <tolvkit/testing/scoped_env.h>
#include <tolvkit/testing/temp_dir.h>
#include <tolvkit/transfer_agent/restclient/connection.h>

#include <tolvdedup-engine/testing/key_standin.h>

#include <korvi-ui/testing/backup_service.h>

namespace {

using korvi::ui::testing::BackupService;
using tolvkit::testing::CloudStandin;

// The version the service answers the daemon's start with.
int startedVersion(RestClient::Connection& daemon) {
  RestClient::Request start;
  start.path = "/agent-backup/v1/backup/start";
  start.body = R"({"device_id": 1001, "policy_id": 5})";
  const RestClient::Response answered = daemon.post(start);
  EXPECT_EQ(answered.code, 200) << answered.body;
  return tolvkit::fmt::to_json(answered.body)["data"]["version_id"].asInt();
}

// The service's stand-in and the storage's, which lists each started backup with a dedup task of its own, and the
// daemon's side of their calls. RestClient::init() first.
struct SignedStandins {
  SignedStandins() {
    service.control("POST", "account", Json::Value(Json::objectValue));
    daemon.SetCAInfoFilePath(service.caFile());
  }
  CloudStandin service;
  const std::unique_ptr<CloudStandin> storage = DedupEngine::testing::startSignedStandin();
  const tolvkit::testing::ScopedEnv storageUrl{"KORVISERVICE_URL", storage->baseUrl()};
  const tolvkit::testing::TempDir dir;
  RestClient::Connection daemon{service.baseUrl()};
};

TEST(BackupServiceTest, AFinishedRunIsAnsweredAndRecordedWithTheOutcomeTheDaemonReported) {
  ASSERT_EQ(RestClient::init(), 0);
  CloudStandin service;
  CloudStandin storage;
  service.control("POST", "account", Json::Value(Json::objectValue));
  const tolvkit::testing::TempDir dir;
  // No daemon listens: the service's word to it goes nowhere, and the test asks for the result itself.
  BackupService played(service, storage, "77", dir.file("daemon.sock"));
  RestClient::Connection daemon(service.baseUrl());
  daemon.SetCAInfoFilePath(service.caFile());

  int finished = 0;
  // Failed, cancelled, partial, complete: each run's own outcome, whatever came before it.
  for (const int status : {4, 5, 3, 2}) {
    SCOPED_TRACE(status);
    RestClient::Request finish;
    finish.path = "/agent-backup/v1/backup/finish";
    finish.body = R"({"client_status": )" + std::to_string(status) + R"(, "device_id": 1001, "version_id": 1})";
    const RestClient::Response answered = daemon.post(finish);
    ASSERT_EQ(answered.code, 200) << answered.body;
    EXPECT_EQ(tolvkit::fmt::to_json(answered.body)["data"]["backup_status"], status);

    ++finished;
    ASSERT_TRUE(tolvkit::testing::eventually([&] { return played.finished() == finished; })) << played.problem();
    const Json::Value recorded = played.lastResult();
    EXPECT_EQ(recorded["backup_result"]["last_backup_status"], status);
    EXPECT_EQ(recorded["running_task_result"]["status"], status);

    // What the daemon fetches when told: the same record (its numbers read back as the JSON text has them).
    RestClient::Request result;
    result.path = "/agent-backup/v1/agent/running-task/result/";
    const RestClient::Response fetched = daemon.get(result);
    ASSERT_EQ(fetched.code, 200) << fetched.body;
    EXPECT_EQ(tolvkit::fmt::to_json(fetched.body)["data"].toStyledString(), recorded.toStyledString());
  }
  EXPECT_EQ(played.problem(), "");
}

// The record a later run goes on from is kept as the service plays, and a version is counted there before the daemon
// can take it: a run killed at any moment, even right after its daemon's start was answered, never leads the next
// run to hand the same version out again.
TEST(BackupServiceTest, TheKeptRecordCountsAVersionBeforeTheDaemonCanTakeIt) {
  ASSERT_EQ(RestClient::init(), 0);
  SignedStandins standins;
  CloudStandin& service = standins.service;
  const std::unique_ptr<CloudStandin>& storage = standins.storage;
  const tolvkit::testing::TempDir& dir = standins.dir;
  RestClient::Connection& daemon = standins.daemon;
  std::mutex mutex;
  Json::Value kept;
  const auto keep = [&](const Json::Value& record) {
    const std::lock_guard<std::mutex> lock(mutex);
    kept = record;
  };
  const auto keptNow = [&] {
    const std::lock_guard<std::mutex> lock(mutex);
    return kept;
  };

  int first = 0;
  {
    // Two backups played before, a third started and cut short.
    BackupService played(service, *storage, "77", dir.file("daemon.sock"), 2, 3, 2, keep);
    EXPECT_EQ(keptNow()["backups"], 2);
    EXPECT_EQ(keptNow()["started"], 3);
    EXPECT_EQ(keptNow()["answered"], 4);
    first = startedVersion(daemon);
    EXPECT_EQ(first, 4);
    RestClient::Request finish;
    finish.path = "/agent-backup/v1/backup/finish";
    finish.body = R"({"client_status": 2, "device_id": 1001, "version_id": 4})";
    ASSERT_EQ(daemon.post(finish).code, 200);
    ASSERT_TRUE(tolvkit::testing::eventually([&] { return keptNow()["backups"] == 3; })) << played.problem();
    EXPECT_EQ(keptNow()["started"], 4);
    EXPECT_EQ(keptNow()["last_result"]["backup_result"]["last_backup_status"], 2);
  }  // gone as a killed run's service is: nothing but what it kept on the way

  const Json::Value record = keptNow();
  const int earlierStarted =
      std::max({record["backups"].asInt(), record["started"].asInt(), record["answered"].asInt()});
  BackupService later(service, *storage, "77", dir.file("daemon.sock"), record["backups"].asInt(), earlierStarted,
                      record["completed"].asInt(), keep);
  const int next = startedVersion(daemon);
  EXPECT_GT(next, first);
  EXPECT_LE(next, keptNow()["answered"].asInt());
}

// A daemon started on a device whose earlier daemon was killed during a backup resumes that task, which may end
// cancelled: the backup a walk asked for is the first one started after its request, and only a completed backup is
// one a next backup is incremental to.
TEST(BackupServiceTest, TheBackupAskedForIsTheFirstStartedAfterTheRequest) {
  ASSERT_EQ(RestClient::init(), 0);
  SignedStandins standins;
  RestClient::Connection& daemon = standins.daemon;
  const auto finish = [&](int version, int status) {
    RestClient::Request request;
    request.path = "/agent-backup/v1/backup/finish";
    request.body = R"({"client_status": )" + std::to_string(status) + R"(, "device_id": 1001, "version_id": )" +
                   std::to_string(version) + "}";
    EXPECT_EQ(daemon.post(request).code, 200);
  };
  // The earlier run's first backup was started (version 1) and cut short.
  BackupService played(standins.service, *standins.storage, "77", standins.dir.file("daemon.sock"), 0, 1, 0);
  const int startedBefore = played.startedInAll();
  ASSERT_EQ(startedBefore, 1);

  finish(1, 5);
  ASSERT_TRUE(tolvkit::testing::eventually([&] { return played.finished() == 1; })) << played.problem();
  EXPECT_EQ(played.endedAfter(startedBefore), std::nullopt) << "the resumed task is not the backup asked for";
  ASSERT_EQ(played.ended().size(), 1u);
  EXPECT_EQ(played.ended()[0].version, 1);
  EXPECT_EQ(played.ended()[0].status, 5);
  EXPECT_EQ(played.completed(), 0);

  const int version = startedVersion(daemon);
  EXPECT_EQ(version, 2);
  finish(version, 2);
  ASSERT_TRUE(tolvkit::testing::eventually([&] { return played.endedAfter(startedBefore).has_value(); }))
      << played.problem();
  EXPECT_EQ(played.endedAfter(startedBefore)->version, 2);
  EXPECT_EQ(played.endedAfter(startedBefore)->status, 2);
  EXPECT_EQ(played.completed(), 1);
  const Json::Value record = played.record();
  EXPECT_EQ(record["backups"], 2) << "every backup played to its end, the cancelled one included";
  EXPECT_EQ(record["completed"], 1);
}

// What a run uploaded is what the storage took from the service's playing its start, or the daemon's resume of a task
// an earlier run started, to its finish: the resumed task's bytes are its own, not those of the backup after it.
TEST(BackupServiceTest, EachEndedRunCountsTheBytesUploadedWhileItRan) {
  ASSERT_EQ(RestClient::init(), 0);
  SignedStandins standins;
  RestClient::Connection& daemon = standins.daemon;
  RestClient::Connection uploads(standins.storage->baseUrl());
  uploads.SetCAInfoFilePath(standins.storage->caFile());
  const auto upload = [&](size_t bytes) {
    RestClient::Request put;
    put.path = "/v1/upload-probe";
    put.body = std::string(bytes, 'u');
    uploads.put(put);
  };
  const auto finish = [&](int version) {
    RestClient::Request request;
    request.path = "/agent-backup/v1/backup/finish";
    request.body = R"({"client_status": 2, "device_id": 1001, "version_id": )" + std::to_string(version) + "}";
    EXPECT_EQ(daemon.post(request).code, 200);
  };
  // The earlier run's first backup (version 1) was cut short; the service still lists its task.
  Json::Value account(Json::objectValue);
  account["running_tasks"].append(tolvkit::fmt::to_json(
      R"({"id": 9001, "type": 1, "device_id": 1001, "policy_id": 5, "version_id": 1, "result_id": 70001})"));
  standins.service.control("POST", "account", account);
  BackupService played(standins.service, *standins.storage, "77", standins.dir.file("daemon.sock"), 0, 1, 0);
  // Before the daemon holds a token of any run: no run's.
  upload(3000);

  RestClient::Request resume;
  resume.path = "/agent-backup/v1/backup/resume";
  resume.body = R"({"running_task_id": 9001, "device_id": 1001})";
  ASSERT_EQ(daemon.post(resume).code, 200);
  ASSERT_TRUE(tolvkit::testing::eventually([&] { return played.resumed() == 1; })) << played.problem();
  upload(5000);
  finish(1);
  ASSERT_TRUE(tolvkit::testing::eventually([&] { return played.finished() == 1; })) << played.problem();

  const int version = startedVersion(daemon);
  ASSERT_TRUE(tolvkit::testing::eventually([&] { return played.started() == 1; })) << played.problem();
  upload(700);
  finish(version);
  ASSERT_TRUE(tolvkit::testing::eventually([&] { return played.finished() == 2; })) << played.problem();

  const std::vector<BackupService::Ended> ended = played.ended();
  ASSERT_EQ(ended.size(), 2u);
  EXPECT_EQ(ended[0].version, 1);
  EXPECT_EQ(ended[0].uploaded, 5000u) << "the resumed task's";
  EXPECT_EQ(ended[1].version, 2);
  EXPECT_EQ(ended[1].uploaded, 700u) << "the backup after it, its own only";
  EXPECT_EQ(played.problem(), "");
}

// The service's log keeps its newest requests only: each start and finish is played once while the requests after it
// push it out of the log.
TEST(BackupServiceTest, EveryRunIsPlayedOnceWhileTheLogDropsTheOlderRequests) {
  ASSERT_EQ(RestClient::init(), 0);
  CloudStandin service;
  const std::unique_ptr<CloudStandin> storage = DedupEngine::testing::startSignedStandin();
  const tolvkit::testing::ScopedEnv storageUrl("KORVISERVICE_URL", storage->baseUrl());
  service.control("POST", "account", Json::Value(Json::objectValue));
  service.configure(tolvkit::fmt::to_json(R"({"log_records": 8})"));
  const tolvkit::testing::TempDir dir;
  BackupService played(service, *storage, "77", dir.file("daemon.sock"));
  RestClient::Connection daemon(service.baseUrl());
  daemon.SetCAInfoFilePath(service.caFile());
  // Fewer than the log holds between two of the service's reads, more than it holds over a run.
  const auto others = [&] {
    RestClient::Request echo;
    echo.path = "/echo";
    for (int i = 0; i < 4; ++i) ASSERT_EQ(daemon.get(echo).code, 200);
  };

  for (int run = 1; run <= 3; ++run) {
    SCOPED_TRACE(run);
    EXPECT_EQ(startedVersion(daemon), run);
    ASSERT_TRUE(tolvkit::testing::eventually([&] { return played.started() == run; })) << played.problem();
    others();
    RestClient::Request finish;
    finish.path = "/agent-backup/v1/backup/finish";
    finish.body = R"({"client_status": 2, "device_id": 1001, "version_id": )" + std::to_string(run) + "}";
    ASSERT_EQ(daemon.post(finish).code, 200);
    ASSERT_TRUE(tolvkit::testing::eventually([&] { return played.finished() == run; })) << played.problem();
    others();
  }
  EXPECT_EQ(played.started(), 3);
  EXPECT_EQ(played.problem(), "");
}

// The record a stop hands on is taken once the service's thread ended: a turn still running as the stop begins keeps
// a newer record, which the one the stop returns never goes behind.
TEST(BackupServiceTest, TheRecordAtTheStopIsNeverOlderThanTheLastOneKept) {
  ASSERT_EQ(RestClient::init(), 0);
  CloudStandin service;
  CloudStandin storage;
  service.control("POST", "account", Json::Value(Json::objectValue));
  const tolvkit::testing::TempDir dir;
  RestClient::Connection daemon(service.baseUrl());
  daemon.SetCAInfoFilePath(service.caFile());
  std::mutex mutex;
  Json::Value kept;
  const auto keptNow = [&] {
    const std::lock_guard<std::mutex> lock(mutex);
    return kept;
  };
  std::atomic<BackupService*> self{nullptr};
  std::atomic<bool> held{false};
  BackupService played(
      service, storage, "77", dir.file("daemon.sock"), 0, 0, 0,
      [&](const Json::Value& record) {
        const std::lock_guard<std::mutex> lock(mutex);
        kept = record;
      },
      [&] {
        BackupService* const service = self.load();
        if (service == nullptr) return;
        // Held until the stop begins: the turn then runs as one the stop finds running.
        held = true;
        while (!service->stopping()) std::this_thread::yield();
      });
  self = &played;
  ASSERT_TRUE(tolvkit::testing::eventually([&] { return held.load(); }));
  RestClient::Request finish;
  finish.path = "/agent-backup/v1/backup/finish";
  finish.body = R"({"client_status": 2, "device_id": 1001, "version_id": 1})";
  ASSERT_EQ(daemon.post(finish).code, 200);

  const Json::Value record = played.stopAndRecord();
  EXPECT_EQ(keptNow()["backups"], 1) << "the held turn played the finish";
  EXPECT_EQ(record.toStyledString(), keptNow().toStyledString());
}

}  // namespace
