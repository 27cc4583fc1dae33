#include <gtest/gtest.h>

#include <string>

#include <json/value.h>

#include <korvi-daemon/event_list/backup_restore_event.h>
#include <korvi-daemon/utility/json_utils.h>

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
