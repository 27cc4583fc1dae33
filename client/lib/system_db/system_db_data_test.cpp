#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <json/value.h>

#include <korvi-daemon/system_db/system_db_data.h>
#include <korvi-daemon/utility/json_text.h>
#include <korvi-daemon/utility/json_utils.h>

#include <korvi-daemon/testing/log_capture.h>
#include "backup_policy_sample.h"

namespace {

using korvi::testing::samplePolicy;

Json::Value parsedJson(const std::string& text) {
  Json::Value value;
  EXPECT_TRUE(JsonUtils::FromString(text, value)) << text;
  return value;
}

TEST(BaseImageTest, DefaultsRoundTripAndMissingMembers) {
  BaseImage image;
  EXPECT_EQ(Helper::toJsonString(image.toJson()),
            R"({"base_snapshot_id":-1,"base_version_id":-1,"image_path":"","object_id":0})");

  image.object_id = uint64_t{1} << 63;
  image.image_path = "obj/it's";
  BaseImage back;
  back.base_version_id = 7;
  back.fromJson(image.toJson());
  EXPECT_EQ(back.object_id, image.object_id);
  EXPECT_EQ(back.base_version_id, -1);
  EXPECT_EQ(back.image_path, "obj/it's");
  EXPECT_EQ(back.base_snapshot_id, -1);

  back.fromJson(Json::Value(Json::objectValue));
  EXPECT_EQ(back.object_id, 0u);
  EXPECT_EQ(back.base_version_id, 0);
  EXPECT_EQ(back.image_path, "");
  EXPECT_EQ(back.base_snapshot_id, 0);
  back.clear();
  EXPECT_EQ(back.toJson(), BaseImage().toJson());
}

TEST(MacCacheInfoTest, NewRecordIsZeroAndEmpty) {
  const MacCacheInfo info;
  EXPECT_EQ(info.id, 0u);
  EXPECT_EQ(info.snapshot_id, 0u);
  EXPECT_TRUE(info.folder.empty() && info.file_path.empty() && info.md5.empty());
}

TEST(MacAddressTextTest, JoinAndSplit) {
  const struct {
    std::vector<std::string> list;
    std::string text;
  } cases[] = {{{}, ""}, {{"a"}, "a"}, {{"a", "b", "c"}, "a;b;c"}};
  for (const auto& c : cases) {
    EXPECT_EQ(formatMACAddress(c.list), c.text);
    EXPECT_EQ(fromFormattedMACAddress(c.text), c.list);
  }
  EXPECT_EQ(fromFormattedMACAddress("a;;b;"), (std::vector<std::string>{"a", "b"}));
}

TEST(BackupPolicyTest, NewRecordAndItsJson) {
  const BackupPolicy policy;
  EXPECT_EQ(policy.source_type, 1);
  EXPECT_TRUE(policy.include_boot_partition);
  EXPECT_EQ(policy.sched_content, "{}");
  EXPECT_EQ(policy.retention_policy, "{}");
  EXPECT_EQ(policy.bandwidth, "");
  const Json::Value json = policy.toJson();
  EXPECT_EQ(json["source_type"], 1);
  EXPECT_EQ(json["include_boot_partition"], true);
  EXPECT_EQ(json["sched_content"], Json::Value(Json::objectValue));
  EXPECT_TRUE(json.isMember("bandwidth"));
  EXPECT_TRUE(json["bandwidth"].isNull());
  EXPECT_EQ(json["custom_volume"], Json::Value(Json::arrayValue));
  EXPECT_EQ(json.size(), 26u);
  EXPECT_EQ(policy.toJsonString(), Helper::toJsonString(json));
  EXPECT_EQ(policy.customVolumeToString(), "[]");
}

TEST(BackupPolicyTest, JsonRoundTripKeepsAllButTheSuccessTime) {
  const BackupPolicy written = samplePolicy((uint64_t{1} << 31) + 5, "O'Hara's policy");
  BackupPolicy read;
  read.fromJson(written.toJson());
  BackupPolicy expected = written;
  expected.last_backup_success_time = 0;
  EXPECT_EQ(read.toJson(), expected.toJson());
  EXPECT_EQ(read.sched_content, written.sched_content);
  EXPECT_EQ(read.custom_volume, written.custom_volume);
}

TEST(BackupPolicyTest, FromJsonRules) {
  const struct {
    const char* json;
    void (*check)(const BackupPolicy&);
  } cases[] = {
      {R"({"policy_id":3})", [](const BackupPolicy& p) { EXPECT_EQ(p.source_type, 0); }},
      {R"({})", [](const BackupPolicy& p) { EXPECT_TRUE(p.include_boot_partition); }},
      {R"({"include_boot_partition":false})", [](const BackupPolicy& p) { EXPECT_FALSE(p.include_boot_partition); }},
      {R"({})", [](const BackupPolicy& p) { EXPECT_FALSE(p.enable_app_aware_bkp); }},
      {R"({"last_backup_success_time":99})", [](const BackupPolicy& p) { EXPECT_EQ(p.last_backup_success_time, 42u); }},
      {R"({"sched_content":{ "b" : [1, 2], "a" : "x" }})",
       [](const BackupPolicy& p) { EXPECT_EQ(p.sched_content, R"({"a":"x","b":[1,2]})"); }},
      {R"({"bandwidth":null,"retention_policy":null})",
       [](const BackupPolicy& p) {
         EXPECT_EQ(p.bandwidth, "before");
         EXPECT_EQ(p.retention_policy, "{}");
       }},
      {R"({"custom_volume":["b"]})",
       [](const BackupPolicy& p) {
         EXPECT_EQ(p.custom_volume, (std::vector<std::string>{"a", "b"}));
       }},
      {R"({"pre_script_extension":".x"})",
       [](const BackupPolicy& p) {
         EXPECT_EQ(p.pre_script_extension, ".x");
         EXPECT_EQ(p.post_script_extension, ".keep");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    BackupPolicy policy;
    policy.enable_app_aware_bkp = true;
    policy.last_backup_success_time = 42;
    policy.bandwidth = "before";
    policy.custom_volume = {"a"};
    policy.post_script_extension = ".keep";
    policy.fromJson(parsedJson(c.json));
    c.check(policy);
  }
}

TEST(BackupPolicyTest, TextThatIsNotJson) {
  korvi::testing::LogCapture log;
  BackupPolicy policy = samplePolicy((uint64_t{1} << 31) + 5, "O'Hara's policy");
  policy.fromJsonString("{damaged");
  EXPECT_TRUE(log.contains("Failed to parse json string: ["));
  EXPECT_EQ(policy.policy_id, 0u);
  EXPECT_EQ(policy.policy_name, "");
  EXPECT_FALSE(policy.enable_app_aware_bkp);
  EXPECT_EQ(policy.pre_script_extension, ".s'h");
  policy.policy_id = 5;
  policy.fromJsonString("[1]");
  EXPECT_EQ(policy.policy_id, 0u);

  BackupPolicy volumes;
  volumes.customVolumeFromJsonString("not json");
  EXPECT_TRUE(log.contains("failed to parse custom volume from json string ("));
  volumes.customVolumeFromJsonString("[]");
  volumes.customVolumeFromJsonString("7");
  EXPECT_TRUE(volumes.custom_volume.empty());
  volumes.customVolumeFromJsonString(R"(["x","y"])");
  EXPECT_EQ(volumes.custom_volume, (std::vector<std::string>{"x", "y"}));
}

// A record reused for another policy must not carry the volumes of the one before.
TEST(BackupPolicyTest, ClearEmptiesTheVolumesSoARefillDoesNotRepeatThem) {
  BackupPolicy policy = samplePolicy((uint64_t{1} << 31) + 5, "O'Hara's policy");
  const Json::Value json = policy.toJson();
  policy.clear();
  EXPECT_TRUE(policy.custom_volume.empty());
  EXPECT_FALSE(policy.include_boot_partition);
  EXPECT_EQ(policy.source_type, 1);
  EXPECT_EQ(policy.sched_content, "{}");
  policy.fromJson(json);
  EXPECT_EQ(policy.custom_volume, samplePolicy((uint64_t{1} << 31) + 5, "O'Hara's policy").custom_volume);
}

}  // namespace
