#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <korvi-daemon/system_db/system_db.h>
#include <korvi-daemon/system_db/system_db_data.h>

#include <korvi-daemon/testing/log_capture.h>
#include <korvi-daemon/testing/sqlite_peer.h>
#include "backup_policy_sample.h"
#include "system_db_fixture.h"

namespace {

using korvi::testing::LogCapture;
using korvi::testing::samplePolicy;
using korvi::testing::SqlitePeer;

std::vector<std::string> policyRows(const std::string& path) {
  SqlitePeer peer(path);
  return peer.rows("SELECT id, name FROM policy_table ORDER BY id");
}

using PolicyTableTest = korvi::testing::OpenSystemDBTest;

TEST_F(PolicyTableTest, EveryColumnRoundTrips) {
  const BackupPolicy written = samplePolicy((uint64_t{1} << 31) + 3, "it's mine");
  ASSERT_EQ(SystemDB::updateBackupPolicy(written), 0);
  std::vector<BackupPolicy> read(3);
  ASSERT_EQ(SystemDB::getBackupPolicies(read), 0);
  ASSERT_EQ(read.size(), 1u);
  EXPECT_FALSE(read[0].is_default);
  BackupPolicy expected = written;
  expected.is_default = false;
  EXPECT_EQ(read[0].toJson(), expected.toJson());
  EXPECT_EQ(read[0].last_backup_success_time, written.last_backup_success_time);
  EXPECT_EQ(read[0].sched_content, written.sched_content);
  EXPECT_EQ(read[0].custom_volume, written.custom_volume);

  SqlitePeer peer(path_);
  EXPECT_EQ(peer.value("SELECT custom_volume FROM policy_table"), R"(["Macintosh HD","O'Hara's disk"])");
}

TEST_F(PolicyTableTest, ReplacingTheTable) {
  ASSERT_EQ(SystemDB::updateBackupPolicies({samplePolicy(1, "a"), samplePolicy(2, "b")}), 0);
  EXPECT_EQ(policyRows(path_), (std::vector<std::string>{"1|a", "2|b"}));
  ASSERT_EQ(SystemDB::updateBackupPolicies({samplePolicy(3, "first"), samplePolicy(3, "later")}), 0);
  EXPECT_EQ(policyRows(path_), (std::vector<std::string>{"3|later"}));
  ASSERT_EQ(SystemDB::updateBackupPolicies({}), 0);
  EXPECT_TRUE(policyRows(path_).empty());
}

TEST_F(PolicyTableTest, AFailedReplacementKeepsTheStoredPolicies) {
  ASSERT_EQ(SystemDB::updateBackupPolicies({samplePolicy(1, "old"), samplePolicy(2, "older")}), 0);
  SqlitePeer peer(path_);
  peer.exec(
      "CREATE TRIGGER fail_second BEFORE INSERT ON policy_table WHEN NEW.name = 'second' "
      "BEGIN SELECT RAISE(ABORT, 'forced'); END;");
  LogCapture log;
  EXPECT_EQ(SystemDB::updateBackupPolicies({samplePolicy(7, "first"), samplePolicy(8, "second")}), -1);
  EXPECT_TRUE(log.contains("updatePolicy: sqlite3_exec failed (19: forced)"));
  EXPECT_TRUE(log.contains("updateBackupPolicies: failed to update policy: 8\n"));
  EXPECT_EQ(policyRows(path_), (std::vector<std::string>{"1|old", "2|older"}));

  // The rollback released the write lock: the next replacement goes through.
  peer.exec("DROP TRIGGER fail_second;");
  EXPECT_EQ(SystemDB::updateBackupPolicies({samplePolicy(9, "new")}), 0);
  EXPECT_EQ(policyRows(path_), (std::vector<std::string>{"9|new"}));
}

TEST_F(PolicyTableTest, ReplacementWhileAnotherConnectionWrites) {
  ASSERT_EQ(SystemDB::updateBackupPolicies({samplePolicy(1, "old")}), 0);
  reopenWithShortBusyTimeout();
  SqlitePeer holder(path_);
  holder.exec("BEGIN IMMEDIATE;");
  LogCapture log;
  EXPECT_EQ(SystemDB::updateBackupPolicies({samplePolicy(2, "new")}), -1);
  EXPECT_TRUE(log.contains("Begin immediate a transation failed (5: database is locked)"));
  holder.exec("ROLLBACK;");
  EXPECT_EQ(policyRows(path_), (std::vector<std::string>{"1|old"}));
}

TEST_F(PolicyTableTest, SingleReadsAndSuccessTime) {
  ASSERT_EQ(SystemDB::updateBackupPolicies({samplePolicy(1, "a"), samplePolicy(2, "b")}), 0);
  BackupPolicy policy;
  ASSERT_EQ(SystemDB::getBackupPolicy(2, policy), 0);
  EXPECT_EQ(policy.policy_name, "b");

  LogCapture log;
  BackupPolicy untouched = samplePolicy(5, "untouched");
  EXPECT_EQ(SystemDB::getBackupPolicy(99, untouched), -1);
  EXPECT_EQ(untouched.toJson(), samplePolicy(5, "untouched").toJson());
  EXPECT_EQ(log.text(), "");

  EXPECT_EQ(SystemDB::updateLastBackupSuccessTime(2, 1234), 0);
  EXPECT_EQ(SystemDB::updateLastBackupSuccessTime(99, 1), 0);
  SqlitePeer peer(path_);
  EXPECT_EQ(peer.rows("SELECT id, last_backup_success_time FROM policy_table ORDER BY id"),
            (std::vector<std::string>{"1|1099511627777", "2|1234"}));

  EXPECT_EQ(SystemDB::removeBackupPolicies(), 0);
  EXPECT_TRUE(policyRows(path_).empty());
}

TEST_F(PolicyTableTest, StoredVolumeTexts) {
  ASSERT_EQ(SystemDB::updateBackupPolicy(samplePolicy(1, "a")), 0);
  ASSERT_EQ(SystemDB::updateBackupPolicy(samplePolicy(2, "b")), 0);
  SqlitePeer peer(path_);
  peer.exec(
      "UPDATE policy_table SET custom_volume = '[]' WHERE id = 1;"
      "UPDATE policy_table SET custom_volume = 'not json' WHERE id = 2;");
  LogCapture log;
  std::vector<BackupPolicy> read;
  ASSERT_EQ(SystemDB::getBackupPolicies(read), 0);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_TRUE(read[0].custom_volume.empty());
  EXPECT_TRUE(read[1].custom_volume.empty());
  EXPECT_TRUE(log.contains("failed to parse custom volume from json string ("));
}

TEST_F(PolicyTableTest, ClosedFacadeFails) {
  SystemDB::destroy();
  LogCapture log;
  std::vector<BackupPolicy> read(1);
  EXPECT_EQ(SystemDB::getBackupPolicies(read), -1);
  EXPECT_TRUE(read.empty());
  EXPECT_TRUE(log.contains("getBackupPolicy: sqlite3_prepare_v2: "));
  BackupPolicy policy;
  EXPECT_EQ(SystemDB::getBackupPolicy(1, policy), -1);
  EXPECT_TRUE(log.contains("failed to get backup policies"));
}

}  // namespace
