/*
 * Pins how task records are read from JSON: which defaults a fresh record has, what absent keys
 * turn into, that wide numbers are not cut, and which values raise. Expected values are written
 * out by hand, so a changed default or a narrower conversion shows up here.
 */
#include <korvi-daemon/state/running_task.h>

#include <gtest/gtest.h>

#include <json/value.h>

#include <korvi-daemon/utility/json_text.h>

namespace {

Json::Value json(const std::string& text) { return Helper::fromJsonString(text); }

TEST(RunningTaskTest, DefaultsDifferFromWhatAnEmptyObjectReads) {
  // No clear() is called, so these are the values a record has from construction on.
  const RunningTask cleared;
  EXPECT_EQ(cleared.type, 1);
  EXPECT_EQ(cleared.job_id, -1);
  EXPECT_EQ(cleared.result_id, -1);
  EXPECT_EQ(cleared.main_account_id, -1);
  EXPECT_EQ(cleared.trigger_uid, UINT32_MAX);

  // An absent key reads as 0 or empty and does not fall back to the default: type is 0 here, not
  // 1, and job_id 0, not -1.
  const RunningTask read = fromJson<RunningTask>(json("{}"));
  EXPECT_EQ(read.id, 0u);
  EXPECT_EQ(read.type, 0);
  EXPECT_EQ(read.job_id, 0);
  EXPECT_EQ(read.result_id, 0);
  EXPECT_EQ(read.main_account_id, 0);
  EXPECT_EQ(read.trigger_uid, 0u);
  EXPECT_EQ(read.dedup_stream_token, "");
}

TEST(RunningTaskTest, EntriesReadEveryKeyInFull) {
  // The wide ids are chosen to show a cut: 8589934593 is 2^33 + 1 and would shrink to 1 in 32
  // bits, as would 4294967297. The nested object lacks trigger_event, which must then read as 0.
  const Json::Value entry = json(R"({"id":5,"type":1,"device_id":8589934593,"policy_id":4294967297,
      "version_id":18446744073709551615,"job_id":6442450944,"result_id":7,"dedup_stream_token":"tok",
      "main_account_id":-3,"create_time":1700000000,"start_time":1700000100,"trigger_uid":501,"status":2,
      "detail_status":-4,"backup_task":{"trigger_type":2}})");
  const RunningTask task = fromJson<RunningTask>(entry);
  EXPECT_EQ(task.id, 5u);
  EXPECT_EQ(task.type, 1);
  // Ids beyond 32 bits come through whole.
  EXPECT_EQ(task.device_id, 8589934593u);
  EXPECT_EQ(task.policy_id, 4294967297u);
  EXPECT_EQ(task.version_id, UINT64_MAX);
  EXPECT_EQ(task.job_id, 6442450944);
  EXPECT_EQ(task.result_id, 7);
  EXPECT_EQ(task.dedup_stream_token, "tok");
  EXPECT_EQ(task.main_account_id, -3);
  EXPECT_EQ(task.create_time, 1700000000u);
  EXPECT_EQ(task.start_time, 1700000100u);
  EXPECT_EQ(task.trigger_uid, 501u);
  EXPECT_EQ(task.status, 2);
  EXPECT_EQ(task.detail_status, -4);
  const BackupTask backup = fromJson<BackupTask>(entry["backup_task"]);
  EXPECT_EQ(backup.trigger_type, 2);
  EXPECT_EQ(backup.trigger_event, 0);
}

TEST(RunningTaskTest, FileRestoreTaskReadsPathsAndAbsentFlagsAsFalse) {
  const FileRestoreTask cleared;
  EXPECT_TRUE(cleared.encryption);
  EXPECT_EQ(cleared.conflict_handle, "overwrite");

  const FileRestoreTask task = fromJson<FileRestoreTask>(json(R"({"running_task_id":9,"device_name":"mac",
      "selected_paths":["/a","/b"],"total_size":5000000000,"error_code":3,"encryption":true})"));
  EXPECT_EQ(task.running_task_id, 9u);
  EXPECT_EQ(task.device_name, "mac");
  // Comparing the written text checks the order of the paths as well.
  EXPECT_EQ(Helper::toJsonString(task.selected_paths), R"(["/a","/b"])");
  EXPECT_TRUE(task.encryption);
  // Absent from the input, so it reads as false although a record starts with true.
  EXPECT_FALSE(task.compression);
  EXPECT_EQ(task.conflict_handle, "");
  EXPECT_EQ(task.total_size, 5000000000u);
  EXPECT_EQ(task.error_code, 3);

  const FileRestoreTask bare = fromJson<FileRestoreTask>(json("{}"));
  EXPECT_FALSE(bare.encryption);
  EXPECT_EQ(bare.conflict_handle, "");
  // Stays an array without the key, so users of the record can loop over it or write it out
  // unchanged.
  EXPECT_TRUE(bare.selected_paths.isArray());
  EXPECT_EQ(bare.selected_paths.size(), 0u);
}

TEST(RunningTaskTest, UnconvertibleValuesRaise) {
  // Each text fails in its own way: a negative number for an unsigned field, an object for a
  // number, 2^32 for a signed and for an unsigned 32-bit field, and a string for a number.
  for (const char* text : {R"({"id":-1})", R"({"device_id":{"x":1}})", R"({"type":4294967296})",
                           R"({"trigger_uid":4294967296})", R"({"job_id":"seven"})"}) {
    EXPECT_THROW(fromJson<RunningTask>(json(text)), Json::LogicError) << text;
  }
  // One bad path is enough to fail the whole record.
  EXPECT_THROW(fromJson<FileRestoreTask>(json(R"({"selected_paths":[{"p":1}]})")), Json::LogicError);
}

}  // namespace
