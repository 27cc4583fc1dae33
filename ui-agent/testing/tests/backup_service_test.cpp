// The service's side of the desktop world's backups: what it answers a finished run with and records as the run's
// result is the outcome the daemon reported, so that the app shows a failed run as failed.
#include <string>

#include <gtest/gtest.h>

#include <json/value.h>

#include <tolvkit/fmt/json.h>
#include <tolvkit/testing/cloud_standin.h>
#include <tolvkit/testing/eventually.h>
#include <tolvkit/testing/temp_dir.h>
#include <tolvkit/transfer_agent/restclient/connection.h>

#include <korvi-ui/testing/backup_service.h>

namespace {

using korvi::ui::testing::BackupService;
using tolvkit::testing::CloudStandin;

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

}  // namespace
