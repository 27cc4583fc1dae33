// The run's first two steps against the cloud stand-in: registering the running task and waiting
// for it to run, fetching the base objects once, each alone and as the head of a chain.
#include <korvi-daemon/backup_jobs/backup_start_job.h>
#include <korvi-daemon/backup_jobs/get_base_object_job.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

#include <korvi-daemon/backup/backup_context.h>
#include <korvi-daemon/event_list/backup_restore_event_list.h>
#include <korvi-daemon/testing/json_text.h>

#include <korvi-daemon/testing/service_run.h>

namespace {

using korvi::backup_testing::RunLog;
using korvi::backup_testing::ServiceRunTest;
using korvi::testing::jsonOf;

constexpr const char* kWishes = "Korvi agent backend want";

class StartJobsTest : public ServiceRunTest {
 protected:
  // A backup event not yet registered, running in the event list and held by `ctx`.
  void newRun(BackupContext& ctx, int32_t triggerType = 2, int32_t triggerEvent = 0) {
    startRun(ctx);
    BackupRestoreEvent event = ctx.getEventInfo();
    SystemDB::removeBackupRestoreEvent(event);
    event.id = 0;
    event.running_task_id = 0;
    event.version_id = 0;
    event.trigger_type = triggerType;
    event.trigger_event = triggerEvent;
    backups().addEvent(event);
    BackupRestoreEvent running;
    ASSERT_TRUE(backups().getNextEvent(running));
    ASSERT_EQ(ctx.setEventInfo(event, true), 0);
  }
  static int start(BackupContext& ctx) { return BackupStartJob().handle(&ctx); }
  static int baseObjects(BackupContext& ctx) { return GetBaseObjectJob().handle(&ctx); }
};

TEST_F(StartJobsTest, TheFirstAttemptRegistersTheTaskAndRetriesEvenWhenItAlreadyRuns) {
  struct Case {
    int32_t triggerType;
    int32_t triggerEvent;
    const char* body;
  };
  const Case cases[] = {
      {2, 0, R"({"trigger_type":2,"device_id":345})"},
      {3, 7, R"({"trigger_type":3,"device_id":345,"trigger_event":7})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    cloud().clearLog();
    BackupContext ctx;
    newRun(ctx, c.triggerType, c.triggerEvent);
    BackupRestoreEvent event = ctx.getEventInfo();
    event.running_task_status = RUNNING_TASK_RUNNING;
    ASSERT_EQ(ctx.setEventInfo(event, true), 0);
    replyData(kStartPath, R"({"running_task_id":9007199254740993,"version_id":31,"result_id":44})");

    EXPECT_EQ(start(ctx), JobResponse::Retry);
    ASSERT_EQ(bodies(kStartPath).size(), 1u);
    EXPECT_EQ(bodies(kStartPath)[0], jsonOf(c.body));
    for (const BackupRestoreEvent& stored : {storedEvent(), ctx.getEventInfo()}) {
      EXPECT_EQ(stored.running_task_id, 9007199254740993ULL);
      EXPECT_EQ(stored.version_id, 31);
      EXPECT_EQ(stored.result_id, 44u);
    }
    EXPECT_EQ(backups().getRunningTaskId(), 9007199254740993ULL);
    backups().clearAllEvents();
    SystemDB::removeBackupRestoreEvent(event);
  }
}

TEST_F(StartJobsTest, ARegisteredTaskWaitsUntilTheServiceRunsIt) {
  BackupContext ctx;
  newRun(ctx);
  BackupRestoreEvent event = ctx.getEventInfo();
  event.running_task_id = 901;
  event.running_task_status = RUNNING_TASK_WAITING;
  ASSERT_EQ(ctx.setEventInfo(event, true), 0);
  {
    RunLog log;
    EXPECT_EQ(start(ctx), JobResponse::Retry);
    EXPECT_EQ(log.count("[DEBUG]"), 1u) << log.text();
    EXPECT_TRUE(log.contains("Wait for running task to become running")) << log.text();
    EXPECT_FALSE(log.contains("[ERROR]")) << log.text();
    EXPECT_FALSE(log.contains("Handshake")) << log.text();
  }
  event.running_task_status = RUNNING_TASK_RUNNING;
  ASSERT_EQ(ctx.setEventInfo(event, true), 0);
  EXPECT_EQ(start(ctx), JobResponse::Done);
  EXPECT_TRUE(cloud().requests(kStartPath).empty());
}

// Replies the base-object step reads, and what the run keeps and logs of them.
TEST_F(StartJobsTest, TheServicesWishesAreKeptInTheEvent) {
  struct Case {
    const char* what;
    const char* data;  // null: the stand-in's own reply, without "data"
    bool full;
    bool link;
    bool recreate;
    const char* baseObjects;
    std::vector<const char*> lines;
  };
  const std::vector<Case> cases = {
      {"no data members", nullptr, true, true, false, "null", {"to do full backup"}},
      {"a reference, linking, the same repository",
       R"({"snapshot_reference":true,"not_link_image":false,"recreate_repo":false,)"
       R"("base_objects":{"c1_g1":{"target_version_id":5,"object_id":11,"object_uuid":"u"}}})",
       false,
       true,
       false,
       R"({"c1_g1":{"target_version_id":5,"object_id":11,"object_uuid":"u"}})",
       {}},
      {"every wish",
       R"({"snapshot_reference":false,"not_link_image":true,"recreate_repo":true,"base_objects":{}})",
       true,
       false,
       true,
       "{}",
       {"to do full backup", "don't link dedup image", "to recreate dedup repository"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cloud().clearLog();
    BackupContext ctx;
    newRun(ctx);
    if (c.data != nullptr) replyData(kBasePath, c.data);
    RunLog log;
    EXPECT_EQ(baseObjects(ctx), JobResponse::Done);
    const std::vector<Json::Value> requests = cloud().requests(kBasePath);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["method"].asString(), "GET");
    EXPECT_EQ(requests[0]["query"].asString(), "device_id=345");
    for (const BackupRestoreEvent& event : {storedEvent(), ctx.getEventInfo()}) {
      EXPECT_EQ(event.full_backup, c.full);
      EXPECT_EQ(event.link_image, c.link);
      EXPECT_EQ(event.recreate_repo, c.recreate);
      EXPECT_EQ(event.base_objects, jsonOf(c.baseObjects));
    }
    EXPECT_EQ(log.count(kWishes), c.lines.size()) << log.text();
    for (const char* line : c.lines) EXPECT_TRUE(log.contains(line)) << line;

    // Fetched once: only a run that kept no base objects asks again.
    const bool kept = !jsonOf(c.baseObjects).empty();
    EXPECT_EQ(baseObjects(ctx), JobResponse::Done);
    EXPECT_EQ(cloud().requests(kBasePath).size(), kept ? 1u : 2u);
    backups().clearAllEvents();
    SystemDB::removeBackupRestoreEvent(ctx.getEventInfo());
  }
}

TEST_F(StartJobsTest, ARestoreEventGetsNoBaseObjects) {
  BackupContext ctx;
  newRun(ctx);
  BackupRestoreEvent event = ctx.getEventInfo();
  event.event_type = EVENT_TYPE_RESTORE;
  ASSERT_EQ(ctx.setEventInfo(event, true), 0);
  RunLog log;
  EXPECT_EQ(baseObjects(ctx), JobResponse::Error);
  EXPECT_TRUE(log.contains("Not support event type")) << log.text();
  EXPECT_TRUE(cloud().requests(kBasePath).empty());
  EXPECT_EQ(storedEvent().toJson(), event.toJson());
}

// The service's replies are outside input: a member of the wrong kind must not throw out of the
// job (the event would come back for ever); it counts as absent.
TEST_F(StartJobsTest, MistypedReplyMembersCountAsAbsent) {
  {
    BackupContext ctx;
    newRun(ctx);
    replyData(kStartPath, R"({"running_task_id":"901","version_id":-3,"result_id":44})");
    RunLog log;
    EXPECT_EQ(start(ctx), JobResponse::Retry);
    EXPECT_EQ(log.count("[WARNIN]"), 2u) << log.text();
    const BackupRestoreEvent event = storedEvent();
    EXPECT_EQ(event.running_task_id, 0u);
    EXPECT_EQ(event.version_id, 0);
    EXPECT_EQ(event.result_id, 44u);
    backups().clearAllEvents();
    SystemDB::removeBackupRestoreEvent(event);
  }
  const char* replies[] = {
      R"({"snapshot_reference":"yes","not_link_image":[true],"recreate_repo":{},"base_objects":[{"object_id":1}]})",
      R"({"base_objects":"c1_g1"})",
      R"([1,2])",
  };
  for (const char* reply : replies) {
    SCOPED_TRACE(reply);
    BackupContext ctx;
    newRun(ctx);
    cloud().script(tolvkit::testing::CloudStandin::replyRule(kBasePath, 200, std::string(R"({"data":)") + reply + "}"));
    RunLog log;
    EXPECT_EQ(baseObjects(ctx), JobResponse::Done);
    EXPECT_TRUE(log.contains("[WARNIN]")) << log.text();
    const BackupRestoreEvent event = storedEvent();
    EXPECT_TRUE(event.full_backup);
    EXPECT_TRUE(event.link_image);
    EXPECT_FALSE(event.recreate_repo);
    EXPECT_TRUE(event.base_objects.isNull());
    backups().clearAllEvents();
    SystemDB::removeBackupRestoreEvent(event);
  }
}

// Two attempts of a chain's first steps: the first registers, the service switches the task to
// running, the second fetches the base objects and goes on.
TEST_F(StartJobsTest, TheChainsFirstStepsTakeTwoAttempts) {
  BackupContext ctx;
  newRun(ctx);
  replyData(kStartPath, R"({"running_task_id":901,"version_id":31,"result_id":44})");
  replyData(kBasePath, R"({"snapshot_reference":true,"base_objects":{"c1_g1":{"target_version_id":5}}})");
  const auto attempt = [&ctx] {
    return std::unique_ptr<Job>(new BackupStartJob(new GetBaseObjectJob()))->handle(&ctx);
  };
  EXPECT_EQ(attempt(), JobResponse::Retry);
  EXPECT_TRUE(cloud().requests(kBasePath).empty());

  BackupRestoreEvent event = ctx.getEventInfo();
  event.running_task_status = RUNNING_TASK_RUNNING;
  ASSERT_EQ(ctx.setEventInfo(event, true), 0);
  EXPECT_EQ(attempt(), JobResponse::Done);
  EXPECT_EQ(cloud().requests(kStartPath).size(), 1u);
  EXPECT_EQ(cloud().requests(kBasePath).size(), 1u);
  const BackupRestoreEvent stored = storedEvent();
  EXPECT_EQ(stored.running_task_id, 901u);
  EXPECT_FALSE(stored.full_backup);
  EXPECT_EQ(stored.base_objects["c1_g1"]["target_version_id"].asUInt64(), 5u);
}

}  // namespace
