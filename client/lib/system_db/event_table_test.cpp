#include <gtest/gtest.h>

#include <list>
#include <string>

#include <korvi-daemon/system_db/backup_restore_event.h>
#include <korvi-daemon/system_db/system_db.h>

#include <korvi-daemon/testing/log_capture.h>
#include <korvi-daemon/testing/sqlite_peer.h>
#include "system_db_fixture.h"

namespace {

using korvi::testing::LogCapture;
using korvi::testing::SqlitePeer;

BackupRestoreEvent queuedEvent(uint64_t id, const std::string& destination) {
  BackupRestoreEvent event;
  event.id = id;
  event.running_task_id = uint64_t{1} << 40;
  event.policy.policy_id = 12;
  event.policy.policy_name = "O'Hara's policy";
  event.policy.custom_volume = {"Data"};
  event.event_type = EVENT_TYPE_RESTORE;
  event.next_retry_time = BackupRestoreEvent::kNeverRetry;
  event.destination = destination;
  event.base_objects["objects"].append("o'1");
  return event;
}

using EventTableTest = korvi::testing::OpenSystemDBTest;

TEST_F(EventTableTest, WritesReplaceByIdAndLoadFromTheContext) {
  std::list<BackupRestoreEvent> events(2);
  ASSERT_EQ(SystemDB::getBackupRestoreEventList(events), 0);
  EXPECT_TRUE(events.empty());

  ASSERT_EQ(SystemDB::addBackupRestoreEvent(queuedEvent(7, "/first")), 0);
  ASSERT_EQ(SystemDB::addBackupRestoreEvent(queuedEvent(7, "/Users/o'brien/restore")), 0);
  ASSERT_EQ(SystemDB::addBackupRestoreEvent(queuedEvent(3, "/other")), 0);
  SqlitePeer peer(path_);
  EXPECT_EQ(peer.value("SELECT count(*) FROM backup_restore_event_table"), "2");
  EXPECT_EQ(peer.value("SELECT context FROM backup_restore_event_table WHERE id = 7"),
            queuedEvent(7, "/Users/o'brien/restore").toJsonString());

  ASSERT_EQ(SystemDB::getBackupRestoreEventList(events), 0);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events.front().id, 3u);
  EXPECT_EQ(events.back().toJson(), queuedEvent(7, "/Users/o'brien/restore").toJson());
  EXPECT_EQ(events.back().policy.custom_volume, (std::vector<std::string>{"Data"}));

  EXPECT_EQ(SystemDB::removeBackupRestoreEvent(queuedEvent(99, "")), 0);
  EXPECT_EQ(SystemDB::removeBackupRestoreEvent(queuedEvent(3, "")), 0);
  EXPECT_EQ(peer.rows("SELECT id FROM backup_restore_event_table"), (std::vector<std::string>{"7"}));
  EXPECT_EQ(SystemDB::removeAllBackupRestoreEvent(), 0);
  ASSERT_EQ(SystemDB::getBackupRestoreEventList(events), 0);
  EXPECT_TRUE(events.empty());
}

TEST_F(EventTableTest, DamagedOrEmptyContextLoadsAsAClearedEvent) {
  uint64_t largest = 1;
  ASSERT_EQ(SystemDB::getLargestBackupRestoreEventId(largest), 0);
  EXPECT_EQ(largest, 0u);
  SqlitePeer peer(path_);
  peer.exec(
      "INSERT INTO backup_restore_event_table (id, context) VALUES (6, '{\"id\":6,\"event_type\":\"backup\"}');"
      "INSERT INTO backup_restore_event_table (id, context) VALUES (4, '{\"id\":4,');"
      "INSERT INTO backup_restore_event_table (id) VALUES (5);");
  LogCapture log;
  std::list<BackupRestoreEvent> events;
  ASSERT_EQ(SystemDB::getBackupRestoreEventList(events), 0);
  EXPECT_TRUE(log.contains("Failed to parse json string: ["));
  EXPECT_TRUE(log.contains("Event text with a member of the wrong kind ("));
  ASSERT_EQ(events.size(), 3u);
  for (const auto& event : events) EXPECT_EQ(event.toJson(), BackupRestoreEvent().toJson());
  ASSERT_EQ(SystemDB::getLargestBackupRestoreEventId(largest), 0);
  EXPECT_EQ(largest, 6u);
}

TEST_F(EventTableTest, FailuresAreLoggedAndReported) {
  SqlitePeer peer(path_);
  peer.exec(
      "CREATE TRIGGER refuse_events BEFORE INSERT ON backup_restore_event_table "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  LogCapture log;
  EXPECT_EQ(SystemDB::addBackupRestoreEvent(queuedEvent(1, "")), -1);
  EXPECT_TRUE(log.contains("addBackupRestoreEvent: sqlite3_exec failed (19: refused)\n"));

  SystemDB::destroy();
  std::list<BackupRestoreEvent> events(1);
  EXPECT_EQ(SystemDB::getBackupRestoreEventList(events), -1);
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(log.contains("getBackupRestoreEventList: sqlite3_prepare_v2: "));
  EXPECT_EQ(SystemDB::removeAllBackupRestoreEvent(), -1);
  EXPECT_TRUE(log.contains("removeAllBackupRestoreEvent: sqlite3_exec failed ("));
}

}  // namespace
