#include <tolvkit/process/run_record.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <tolvkit/platform/boot_id.h>
#include <tolvkit/platform/process_lineage.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/scoped_env.h>
#include <tolvkit/testing/temp_dir.h>

namespace {

using tolvkit::process::RecordedRun;
using tolvkit::process::RunRecord;

// What one program writes and another adds through the environment reads back whole, paths with blanks, tabs,
// newlines and backslashes too; what an earlier run left is carried into a new record.
TEST(RunRecordTest, WhatIsAddedReadsBackAndCarriesOver) {
  const tolvkit::testing::TempDir dir;
  const std::string path = dir.file("run-record");
  const std::string odd = dir.file("a b\tc\nd\\e");
  RecordedRun carried;
  carried.processes.push_back({4242, 77, "old host"});
  std::unique_ptr<RunRecord> record = RunRecord::begin(path, carried);
  record->addAccount(65534);
  record->addProcess(::getpid());
  record->addFolder(65534, odd);
  record->addLoop({7, 3, 2049, 1234, odd});
  record->addLoop({7, 4, 2049, 1235, odd});
  record->addLoopAttached({7, 3, 2049, 1234, "", 618});
  record->addMount({odd, 2050});
  {
    const tolvkit::testing::ScopedEnv named(tolvkit::process::kRunRecordVariable, path);
    std::unique_ptr<RunRecord> child = RunRecord::fromEnvironment();
    ASSERT_TRUE(child);
    child->addProcess({99, 5, "host"});
  }

  const std::optional<RecordedRun> run = tolvkit::process::readRunRecord(path);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->pid, ::getpid());
  EXPECT_EQ(run->startTicks, tolvkit::platform::processStartTicks(::getpid()).value_or(0));
  EXPECT_EQ(run->accounts, std::vector<unsigned>{65534});
  ASSERT_EQ(run->processes.size(), 3u);
  EXPECT_EQ(run->processes[0].pid, 4242);
  EXPECT_EQ(run->processes[0].command, "old host");
  EXPECT_EQ(run->processes[1].pid, ::getpid());
  EXPECT_EQ(run->processes[1].startTicks, run->startTicks);
  EXPECT_EQ(run->processes[2].pid, 99);
  ASSERT_EQ(run->folders.size(), 1u);
  EXPECT_EQ(run->folders[0].path, odd);
  EXPECT_EQ(run->folders[0].owner, 65534u);
  ASSERT_EQ(run->loops.size(), 2u);
  EXPECT_EQ(run->loops[0].diskSeq, 618u);
  EXPECT_EQ(run->loops[1].diskSeq, 0u) << "recorded, never attached";
  EXPECT_EQ(run->loops[0].minor, 3u);
  EXPECT_EQ(run->loops[0].backingDevice, 2049u);
  EXPECT_EQ(run->loops[0].backingInode, 1234u);
  EXPECT_EQ(run->loops[0].backing, odd);
  ASSERT_EQ(run->mounts.size(), 1u);
  EXPECT_EQ(run->mounts[0].point, odd);
  EXPECT_EQ(run->mounts[0].beneath, 2050u);
}

// A record tells the boot its run began in: the one it writes is of this boot; one of another boot, or one of an
// earlier build that names none, is not.
TEST(RunRecordTest, ARecordTellsItsBoot) {
  const tolvkit::testing::TempDir dir;
  const std::string path = dir.file("run-record");
  ASSERT_FALSE(tolvkit::platform::bootId().empty());
  RunRecord::begin(path)->addProcess({10, 20, "kept"});
  const std::optional<RecordedRun> written = tolvkit::process::readRunRecord(path);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->boot, tolvkit::platform::bootId());
  EXPECT_TRUE(tolvkit::process::ofThisBoot(*written));

  const struct {
    const char* runLine;
    const char* boot;
  } others[] = {{"run 12 34 00000000-0000-4000-8000-000000000000", "00000000-0000-4000-8000-000000000000"},
                {"run 12 34", ""}};
  for (const auto& other : others) {
    tolvkit::testing::writeFile(path, std::string("korvi-run-record 1\n") + other.runLine + "\nprocess 10 20 kept\n");
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    const std::optional<RecordedRun> run = tolvkit::process::readRunRecord(path);
    ASSERT_TRUE(run) << other.runLine;
    EXPECT_EQ(run->pid, 12);
    EXPECT_EQ(run->startTicks, 34u);
    EXPECT_EQ(run->boot, other.boot);
    EXPECT_FALSE(tolvkit::process::ofThisBoot(*run)) << other.runLine;
    EXPECT_EQ(run->processes.size(), 1u);
  }
}

// A kill in the middle of an add leaves a last line without its end: the reader drops it (its thing was never
// attached) and keeps the rest; a file of another form, or none, is no record.
TEST(RunRecordTest, ATornLastLineIsDroppedAndOtherFilesAreNoRecord) {
  const tolvkit::testing::TempDir dir;
  const std::string path = dir.file("run-record");
  RunRecord::begin(path)->addProcess({10, 20, "kept"});
  {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "process 11 2", 12), 12);
    ::close(fd);
  }
  const std::optional<RecordedRun> run = tolvkit::process::readRunRecord(path);
  ASSERT_TRUE(run);
  ASSERT_EQ(run->processes.size(), 1u);
  EXPECT_EQ(run->processes[0].pid, 10);

  EXPECT_FALSE(tolvkit::process::readRunRecord(dir.file("none")));
  for (const char* other : {"", "korvi-run-record 1\n", "korvi-run-record 1\nrun 12", "something else\nrun 1 2\n",
                            "korvi-test 12 34\nconsole 65534\n"}) {
    tolvkit::testing::writeFile(dir.file("other"), other);
    EXPECT_FALSE(tolvkit::process::readRunRecord(dir.file("other"))) << other;
  }
}

// A program told of a record through the environment adds to it only where it is a file of its own account's alone,
// and a record is read only where it is such a file.
TEST(RunRecordTest, TheEnvironmentsRecordMustBeTheCallersAlone) {
  const tolvkit::testing::TempDir dir;
  const std::string path = dir.file("run-record");
  RunRecord::begin(path);
  {
    const tolvkit::testing::ScopedEnv none(tolvkit::process::kRunRecordVariable, std::nullopt);
    EXPECT_FALSE(RunRecord::fromEnvironment());
  }
  std::filesystem::create_symlink(path, dir.file("link"));
  ASSERT_EQ(::chmod(dir.file("run-record").c_str(), 0622), 0);
  for (const std::string& named : {dir.file("link"), path, dir.file("missing")}) {
    const tolvkit::testing::ScopedEnv env(tolvkit::process::kRunRecordVariable, named);
    EXPECT_ANY_THROW(RunRecord::fromEnvironment()) << named;
  }
  // Nor is one read that others could have written, or reached through a link.
  EXPECT_ANY_THROW(tolvkit::process::readRunRecord(path));
  EXPECT_ANY_THROW(tolvkit::process::readRunRecord(dir.file("link")));
  ASSERT_EQ(::chmod(dir.file("run-record").c_str(), 0600), 0);
  EXPECT_TRUE(tolvkit::process::readRunRecord(path));
}

}  // namespace
