#include <gtest/gtest.h>

#include <iterator>
#include <string>

#include <json/value.h>

#include <korvi-daemon/system_db/backup_restore_event.h>
#include <korvi-daemon/utility/json_utils.h>

#include <korvi-daemon/testing/log_capture.h>

namespace {

Json::Value eventJson(const std::string& text) {
  Json::Value value;
  EXPECT_TRUE(JsonUtils::FromString(text, value)) << text;
  return value;
}

BackupRestoreEvent everyEventFieldSet() {
  BackupRestoreEvent event;
  event.id = uint64_t{1} << 50;
  event.running_task_id = 2;
  event.policy.policy_id = 3;
  event.policy.custom_volume = {"Data"};
  event.main_account_id = "44";
  event.dedup_stream_token = "tok'en";
  event.result_id = 5;
  event.running_task_status = RUNNING_TASK_ERROR;
  event.event_type = EVENT_TYPE_BACKUP;
  event.next_retry_time = BackupRestoreEvent::kNeverRetry;
  event.abort_reason = -6;
  event.snapshot_id = -7;
  event.version_id = int64_t{1} << 40;
  event.trigger_type = 2;
  event.trigger_event = 3;
  event.first_device_spec_uploaded = true;
  event.full_backup = true;
  event.link_image = true;
  event.recreate_repo = true;
  event.consistency_checked = true;
  event.dedup_token_status = 3;
  event.base_objects["images"].append("a");
  event.encryption = false;
  event.total_size = 8;
  event.current_size = 9;
  event.destination = "/dest";
  event.conflict_handle = "skip";
  return event;
}

TEST(BackupRestoreEventTest, DefaultsAndRoundTrip) {
  const BackupRestoreEvent fresh;
  EXPECT_EQ(fresh.conflict_handle, "overwrite");
  EXPECT_TRUE(fresh.encryption);
  EXPECT_EQ(fresh.next_retry_time, 0u);
  EXPECT_EQ(fresh.running_task_status, RUNNING_TASK_WAITING);
  EXPECT_EQ(fresh.toJson().size(), 26u);

  const BackupRestoreEvent written = everyEventFieldSet();
  BackupRestoreEvent read;
  read.fromJsonString(written.toJsonString());
  EXPECT_EQ(read.toJsonString(), written.toJsonString());
  EXPECT_EQ(read.next_retry_time, BackupRestoreEvent::kNeverRetry);
  EXPECT_EQ(read.policy.custom_volume, (std::vector<std::string>{"Data"}));

  // Filling a used event again starts from the defaults, its policy's volumes included.
  read.fromJson(written.toJson());
  EXPECT_EQ(read.policy.custom_volume, (std::vector<std::string>{"Data"}));
  read.fromJson(Json::Value(Json::objectValue));
  BackupRestoreEvent cleared;
  cleared.base_objects = Json::Value(Json::objectValue);  // emptied, its JSON type kept
  EXPECT_EQ(read.toJsonString(), cleared.toJsonString());
}

TEST(BackupRestoreEventTest, TwentySixMembersOfTheirKinds) {
  const struct {
    const char* key;
    Json::ValueType kind;
  } members[] = {{"id", Json::uintValue},
                 {"running_task_id", Json::uintValue},
                 {"policy", Json::objectValue},
                 {"main_account_id", Json::stringValue},
                 {"result_id", Json::uintValue},
                 {"running_task_status", Json::intValue},
                 {"event_type", Json::intValue},
                 {"next_retry_time", Json::uintValue},
                 {"abort_reason", Json::intValue},
                 {"dedup_stream_token", Json::stringValue},
                 {"snapshot_id", Json::intValue},
                 {"version_id", Json::intValue},
                 {"trigger_type", Json::intValue},
                 {"trigger_event", Json::intValue},
                 {"encryption", Json::booleanValue},
                 {"total_size", Json::uintValue},
                 {"current_size", Json::uintValue},
                 {"destination", Json::stringValue},
                 {"conflict_handle", Json::stringValue},
                 {"first_device_spec_uploaded", Json::booleanValue},
                 {"consistency_checked", Json::booleanValue},
                 {"full_backup", Json::booleanValue},
                 {"link_image", Json::booleanValue},
                 {"recreate_repo", Json::booleanValue},
                 {"dedup_token_status", Json::intValue},
                 {"base_objects", Json::objectValue}};
  const Json::Value json = everyEventFieldSet().toJson();
  EXPECT_EQ(json.size(), std::size(members));
  for (const auto& member : members) {
    ASSERT_TRUE(json.isMember(member.key)) << member.key;
    EXPECT_EQ(json[member.key].type(), member.kind) << member.key;
  }
  EXPECT_EQ(json["policy"], everyEventFieldSet().policy.toJson());
  EXPECT_EQ(json["next_retry_time"].asUInt(), 4294967295u);
  EXPECT_EQ(json["snapshot_id"].asInt64(), -7);
}

TEST(BackupRestoreEventTest, BaseObjectsOfEitherKindRoundTrip) {
  for (const char* objects : {R"([{"id":1},"two"])", R"({"snapshot":{"ref":"x"}})"}) {
    BackupRestoreEvent written = everyEventFieldSet();
    written.base_objects = eventJson(objects);
    BackupRestoreEvent read;
    read.fromJsonString(written.toJsonString());
    EXPECT_EQ(read.base_objects, written.base_objects) << objects;
    EXPECT_EQ(read.toJson(), written.toJson()) << objects;
  }
}

TEST(BackupRestoreEventTest, DamagedTextReadsAsAClearedEvent) {
  const korvi::testing::LogCapture log;
  for (const char* text : {R"({"id":4,)", R"({"id":4,"event_type":"backup"})", R"({"id":4,"destination":[1]})",
                           R"({"id":4,"encryption":{}})", "[1]"}) {
    BackupRestoreEvent event = everyEventFieldSet();
    event.fromJsonString(text);
    BackupRestoreEvent cleared = everyEventFieldSet();
    cleared.clear();
    EXPECT_EQ(event.toJson(), cleared.toJson()) << text;
    EXPECT_EQ(event.id, 0u);
    EXPECT_EQ(event.event_type, EVENT_TYPE_NONE);
  }
  EXPECT_TRUE(log.contains("Event text with a member of the wrong kind ("));
  // fromJson itself leaves the error to its caller.
  BackupRestoreEvent event;
  EXPECT_THROW(event.fromJson(eventJson(R"({"event_type":"backup"})")), Json::Exception);
}

TEST(BackupRestoreEventTest, LogTextMasksTheDedupToken) {
  BackupRestoreEvent event = everyEventFieldSet();
  event.dedup_stream_token = "stream-token-0123456789";
  const std::string text = event.toLogString();
  EXPECT_EQ(text.find("stream-token-0123456789"), std::string::npos);
  EXPECT_NE(text.find(R"("destination":"/dest")"), std::string::npos);
  EXPECT_NE(event.toJsonString().find("stream-token-0123456789"), std::string::npos);
}

TEST(BackupRestoreEventTest, DedupTokenStatusOfOlderEvents) {
  const struct {
    const char* json;
    int32_t status;
  } cases[] = {{R"({})", 0},
               {R"({"is_dedup_token_vaild":false})", 2},
               {R"({"is_dedup_token_vaild":true,"dedup_token_status":0})", 0},
               {R"({"dedup_token_status":1})", 1}};
  for (const auto& c : cases) {
    BackupRestoreEvent event = everyEventFieldSet();
    event.fromJson(eventJson(c.json));
    EXPECT_EQ(event.dedup_token_status, c.status) << c.json;
  }
}

TEST(BackupRestoreEventTest, StatusNamesAndOrder) {
  EXPECT_EQ(convertRunningTaskStatus(RUNNING_TASK_FORCE_STOPPING), "force_stoping");
  EXPECT_EQ(convertRunningTaskStatus(static_cast<RunningTaskStatus>(6)), "");
  const struct {
    int32_t a, b;
    bool before;
  } cases[] = {{0, 5, true},  {2, 3, true},  {0, 1, true},  {2, 4, true},
               {1, 0, false}, {0, 0, false}, {0, 2, false}, {5, 1, false}};
  for (const auto& c : cases) {
    BackupRestoreEvent a, b;
    a.running_task_status = c.a;
    b.running_task_status = c.b;
    EXPECT_EQ(compareEventStatus(a, b), c.before) << c.a << " " << c.b;
  }
}

}  // namespace
