#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <korvi-daemon/system_db/resume_info.h>
#include <korvi-daemon/system_db/system_db.h>

#include <korvi-daemon/testing/log_capture.h>
#include <korvi-daemon/testing/sqlite_peer.h>
#include "system_db_fixture.h"

namespace {

using korvi::testing::LogCapture;
using korvi::testing::SqlitePeer;

ResumeInfo resumeOf(uint64_t task, const std::string& image, int32_t retries) {
  ResumeInfo info;
  info.keep_resume = true;
  info.running_task_id = task;
  info.total_progress = 12.5;
  info.delta_upload.current = 10;
  info.transfer.resume = uint64_t{1} << 40;
  ImageResumeInfo& entry = info.image_info_map[image];
  entry.retry_count = retries;
  entry.volume_progress_infos["vol'1"] = 50.0;
  entry.offset = ImageResumeInfo::kCompleteOffset;
  return info;
}

using ResumeTableTest = korvi::testing::OpenSystemDBTest;

TEST_F(ResumeTableTest, StoredStateComesBackAndFillsInPlace) {
  const uint64_t task = (uint64_t{1} << 33) + 1;
  ASSERT_EQ(SystemDB::addResumeInfo(resumeOf(task, "disk.img", 2)), 0);

  ResumeInfo read;
  read.keep_resume = false;
  read.image_info_map["kept.img"].retry_count = 9;
  read.image_info_map["disk.img"].open_number = 4;
  ASSERT_EQ(SystemDB::getResumeInfo(task, read), 0);
  EXPECT_TRUE(read.keep_resume);
  EXPECT_EQ(read.running_task_id, task);
  EXPECT_DOUBLE_EQ(read.total_progress, 12.5);
  EXPECT_EQ(read.delta_upload.toJson(), resumeOf(task, "", 0).delta_upload.toJson());
  EXPECT_EQ(read.transfer.resume, uint64_t{1} << 40);
  ASSERT_EQ(read.image_info_map.size(), 2u);
  EXPECT_EQ(read.image_info_map["kept.img"].retry_count, 9);
  EXPECT_EQ(read.image_info_map["disk.img"].toJson(),
            resumeOf(task, "disk.img", 2).image_info_map["disk.img"].toJson());

  ResumeInfo untouched = resumeOf(5, "u.img", 1);
  EXPECT_EQ(SystemDB::getResumeInfo(6, untouched), -2);
  EXPECT_EQ(untouched.toJson(), resumeOf(5, "u.img", 1).toJson());
}

TEST_F(ResumeTableTest, TwoRowsOfOneTask) {
  ASSERT_EQ(SystemDB::addResumeInfo(resumeOf(1, "first.img", 1)), 0);
  ASSERT_EQ(SystemDB::addResumeInfo(resumeOf(1, "second.img", 2)), 0);
  ASSERT_EQ(SystemDB::addResumeInfo(resumeOf(2, "other.img", 3)), 0);
  ResumeInfo read;
  ASSERT_EQ(SystemDB::getResumeInfo(1, read), 0);
  EXPECT_EQ(read.image_info_map.count("first.img"), 1u);
  EXPECT_EQ(read.image_info_map.count("second.img"), 0u);

  ResumeInfo update = resumeOf(1, "new.img", 4);
  update.keep_resume = false;
  update.total_progress = 33.3333333;
  ASSERT_EQ(SystemDB::updateResumeInfo(update), 0);
  ProgressInfo progress;
  progress.display = 77;
  ASSERT_EQ(SystemDB::updateResumeDelta(1, progress), 0);
  progress.display = 88;
  ASSERT_EQ(SystemDB::updateResumeTransfer(1, progress), 0);
  EXPECT_EQ(SystemDB::updateTotalProgress(99, 1.0), 0);
  SqlitePeer peer(path_);
  const std::vector<std::string> rows = peer.rows(
      "SELECT keep_resume, total_progress, image_info_map LIKE '%new.img%', delta_size LIKE '%\"display\":77%', "
      "transfer_size LIKE '%\"display\":88%' FROM resume_info_table WHERE running_task_id = 1");
  EXPECT_EQ(rows, (std::vector<std::string>{"1|33.333333|1|1|1", "1|33.333333|1|1|1"}));
  EXPECT_EQ(peer.value("SELECT total_progress FROM resume_info_table WHERE running_task_id = 2"), "12.5");

  ASSERT_EQ(SystemDB::updateTotalProgress(2, 1.25), 0);
  ASSERT_EQ(SystemDB::updateResumeImageInfoMap(resumeOf(2, "map.img", 0)), 0);
  EXPECT_EQ(peer.rows("SELECT total_progress, image_info_map LIKE '%map.img%' FROM resume_info_table "
                      "WHERE running_task_id = 2"),
            (std::vector<std::string>{"1.25|1"}));

  ASSERT_EQ(SystemDB::removeResumeInfo(1), 0);
  EXPECT_EQ(peer.rows("SELECT running_task_id FROM resume_info_table"), (std::vector<std::string>{"2"}));
  ASSERT_EQ(SystemDB::removeAllResumeInfo(), 0);
  EXPECT_EQ(peer.value("SELECT count(*) FROM resume_info_table"), "0");
}

TEST_F(ResumeTableTest, HasTellsAboutOneTaskOrAny) {
  const uint64_t any = std::numeric_limits<uint64_t>::max();
  bool exists = true;
  ASSERT_EQ(SystemDB::hasResumeInfo(exists, any), 0);
  EXPECT_FALSE(exists);
  ASSERT_EQ(SystemDB::addResumeInfo(resumeOf(3, "a.img", 0)), 0);
  const struct {
    uint64_t task;
    bool exists;
  } cases[] = {{3, true}, {4, false}, {any, true}};
  for (const auto& c : cases) {
    exists = !c.exists;
    ASSERT_EQ(SystemDB::hasResumeInfo(exists, c.task), 0);
    EXPECT_EQ(exists, c.exists) << c.task;
  }
}

TEST_F(ResumeTableTest, DamagedColumnsReadAsEmptyAndFailuresAreLogged) {
  SqlitePeer peer(path_);
  peer.exec("INSERT INTO resume_info_table VALUES (0, 8, '[1,2]', 'not json', 3.5, '\"text\"');");
  ResumeInfo read;
  read.delta_upload.current = 5;
  ASSERT_EQ(SystemDB::getResumeInfo(8, read), 0);
  EXPECT_FALSE(read.keep_resume);
  EXPECT_EQ(read.delta_upload.current, 0u);
  EXPECT_TRUE(read.image_info_map.empty());

  LogCapture log;
  SystemDB::destroy();
  bool exists = true;
  EXPECT_EQ(SystemDB::hasResumeInfo(exists, 8), -1);
  EXPECT_TRUE(exists);
  EXPECT_TRUE(log.contains("hasResumeInfo: sqlite3_prepare_v2: "));
  EXPECT_EQ(SystemDB::updateResumeDelta(8, ProgressInfo()), -1);
  EXPECT_TRUE(log.contains("updateResumeProgressInfoInternal: sqlite3_exec failed ("));
}

}  // namespace
