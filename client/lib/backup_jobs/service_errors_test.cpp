// How the jobs that call the service take its errors: one table over one stand-in for every job.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <json/value.h>

#include <korvi-daemon/backup/backup_context.h>
#include <korvi-daemon/backup_jobs/backup_start_job.h>
#include <korvi-daemon/backup_jobs/first_upload_device_spec_job.h>
#include <korvi-daemon/backup_jobs/get_base_object_job.h>
#include <korvi-daemon/utility/log_type.h>

#include <korvi-daemon/testing/service_run.h>

namespace {

using korvi::backup_testing::ServiceRunTest;
using tolvkit::testing::CloudStandin;

struct JobUnderTest {
  const char* name;
  std::string path;
  std::function<int(BackupContext&)> run;
  // Whether it is the device record upload, which knows a lost running task and logs its attempts.
  bool upload;
};

class ServiceErrorsTest : public ServiceRunTest {
 protected:
  static std::vector<JobUnderTest> jobs() {
    return {
        {"start", kStartPath, [](BackupContext& ctx) { return BackupStartJob().handle(&ctx); }, false},
        {"base objects", kBasePath, [](BackupContext& ctx) { return GetBaseObjectJob().handle(&ctx); }, false},
        {"device spec", kDeviceRecordPath, [](BackupContext& ctx) { return FirstUploadDeviceSpecJob().handle(&ctx); },
         true},
    };
  }

  // An event that every job of the table has still to do.
  void newRun(BackupContext& ctx) {
    startRun(ctx);
    BackupRestoreEvent event = ctx.getEventInfo();
    event.running_task_id = 0;
    event.first_device_spec_uploaded = false;
    ASSERT_EQ(ctx.setEventInfo(event, true), 0);
  }
};

TEST_F(ServiceErrorsTest, EachServiceErrorEndsTheJobAsItsClassAsks) {
  struct Case {
    const char* what;
    std::function<Json::Value(const std::string& path)> rule;
    int expected;
    int expectedByUpload;
    bool otherError;  // an error of the core library that is not an HTTP error
  };
  const auto status = [](int code, const std::string& body = "{}") {
    return [code, body](const std::string& path) { return CloudStandin::replyRule(path, code, body); };
  };
  std::vector<Case> cases = {
      {"account suspended", status(403, R"({"message":"public key is in blacklist"})"), JobResponse::Fail,
       JobResponse::Fail, false},
      {"role invalid", status(500, R"({"service":"bkp-billing","error_code":6001,"error_desc":"role"})"),
       JobResponse::RetryError, JobResponse::RetryError, true},
      {"running task not found", status(400, R"({"service":"bkp-srv","error_code":8193,"error_desc":"gone"})"),
       JobResponse::RetryError, JobResponse::Fail, true},
      {"connection lost",
       [](const std::string& path) {
         Json::Value rule;
         rule["path"] = path;
         rule["close"] = true;
         return rule;
       },
       JobResponse::RetryError, JobResponse::RetryError, false},
      {"time-out",
       [](const std::string& path) {
         Json::Value rule = CloudStandin::replyRule(path, 200, R"({"data":{}})");
         rule["stall"] = 60;
         return rule;
       },
       JobResponse::RetryError, JobResponse::RetryError, false},
  };
  for (int code : {400, 401, 403, 404, 405, 409, 501}) {
    cases.push_back({"no retry", status(code), JobResponse::Fail, JobResponse::Fail, false});
  }
  for (int code : {500, 502, 503, 504})
    cases.push_back({"retry", status(code), JobResponse::RetryError, JobResponse::RetryError, false});

  for (const JobUnderTest& job : jobs()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(job.name) + ": " + c.what + " " + c.rule(job.path).toStyledString());
      BackupContext ctx;
      newRun(ctx);
      const BackupRestoreEvent before = ctx.getEventInfo();
      cloud().clearScript();
      cloud().script(c.rule(job.path));
      const bool timeOut = c.rule(job.path).isMember("stall");
      if (timeOut) setClientTimeLimit(std::chrono::milliseconds(500));
      const uint64_t logMark = lastLogId();

      EXPECT_EQ(job.run(ctx), job.upload ? c.expectedByUpload : c.expected);
      if (timeOut) setClientTimeLimit(std::chrono::seconds(60));
      EXPECT_EQ(cloud().scriptState()[0]["hits"].asInt(), 1);
      EXPECT_EQ(ctx.getEventInfo().toJson(), before.toJson());
      EXPECT_EQ(storedEvent().toJson(), before.toJson());
      std::vector<int> expectedLogs;
      if (job.upload) expectedLogs.push_back(Korvi::LOG_DEVICE_INFO_UPLOAD_STARTED);
      // Only an error that is neither the service's refusal nor a transport one is logged as failed.
      if (job.upload && c.otherError && c.expectedByUpload == JobResponse::RetryError) {
        expectedLogs.push_back(Korvi::LOG_DEVICE_INFO_UPLOAD_FAILED);
      }
      EXPECT_EQ(storedLogTypesAfter(logMark), expectedLogs);
      SystemDB::removeBackupRestoreEvent(before);
      SystemDB::removeSnapshot(before.snapshot_id);
    }
  }
}

}  // namespace
