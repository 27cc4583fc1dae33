/*
 * Checks the life of a progress record from creation to withdrawal, both through Progress and
 * through the file itself. The cases cover the byte layout and file mode, the refusal of a second
 * creator, the replacement of a stale file or link, and reading across a process boundary. Each
 * test works in its own temporary directory.
 */
#include <tolvdedup-engine/util/progress.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include <tolvkit/exception/classes.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/temp_dir.h>

namespace DedupEngine {
namespace {

namespace ex = tolvkit::exception;

TEST(Progress, WriterPublishesAndWithdrawsItsRecord) {
  tolvkit::testing::TempDir shm;
  const tolvkit::Path dir(shm.path());
  auto writer = std::make_unique<Progress>("123-456.prog", ProgAct::CreateNew, dir);
  const Progress reader("123-456.prog", ProgAct::Read, dir);
  ProgressSnapshot s = reader.get();
  EXPECT_TRUE(s.valid);
  // The constructor zeroes the record, so a reader sees a valid start before the first update.
  EXPECT_EQ(s.stage, 0u);
  EXPECT_EQ(s.percent, 0.0f);

  writer->update(7, 42.5f);
  s = reader.get();
  EXPECT_EQ(s.stage, 7u);
  EXPECT_EQ(s.percent, 42.5f);

  // Layout: magic, then stage and percent in the machine's byte order.
  const std::string bytes = tolvkit::testing::readFile(shm.file("123-456.prog"));
  ASSERT_EQ(bytes.size(), 12u);
  EXPECT_EQ(bytes.substr(0, 4), "pRog");
  uint32_t stage;
  float percent;
  std::memcpy(&stage, bytes.data() + 4, 4);
  std::memcpy(&percent, bytes.data() + 8, 4);
  EXPECT_EQ(stage, 7u);
  EXPECT_EQ(percent, 42.5f);
  struct stat st {};
  ASSERT_EQ(::stat(shm.file("123-456.prog").c_str(), &st), 0);
  // The mask drops the file type and keeps the permission bits: only the owner may read and write.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // The exclusive open throws inside the constructor, so no destructor runs that could clear the
  // first writer's record.
  EXPECT_THROW(Progress("123-456.prog", ProgAct::CreateNew, dir), ex::FileExist);
  EXPECT_EQ(reader.get().stage, 7u);  // the refused creator removed nothing

  // Runs the writer's destructor, which zeroes the magic in the memory that the reader still maps.
  writer.reset();
  s = reader.get();  // still mapped, but withdrawn
  EXPECT_FALSE(s.valid);
  EXPECT_EQ(s.stage, 0u);
  EXPECT_EQ(s.percent, 0.0f);
  EXPECT_FALSE(std::filesystem::exists(shm.file("123-456.prog")));
  // The withdrawn name is gone, so a new reader cannot open it, although the old mapping still
  // works.
  EXPECT_THROW(Progress("123-456.prog", ProgAct::Read, dir), ex::FileNotExist);
}

TEST(Progress, CreateOrTruncateReplacesAStaleNameWithoutWritingThroughIt) {
  tolvkit::testing::TempDir shm, outside;
  const tolvkit::Path dir(shm.path());
  std::ofstream(shm.file("stale.prog")) << "left over by a dead writer";
  {
    Progress progress("stale.prog", ProgAct::CreateOrTruncate, dir);
    // The leftover text does not start with the magic, so a valid result shows that a new record
    // took its place. The temporary reader's destructor returns early and leaves the record alone.
    EXPECT_TRUE(Progress("stale.prog", ProgAct::Read, dir).get().valid);
  }
  // A link planted at the name: the link goes, its target stays as it was.
  std::ofstream(outside.file("victim")) << "precious";
  std::filesystem::create_symlink(outside.file("victim"), shm.file("linked.prog"));
  {
    Progress progress("linked.prog", ProgAct::CreateOrTruncate, dir);
    // Had the record been mapped through the link, this update would land in the victim file
    // checked below.
    progress.update(1, 2.0f);
    EXPECT_FALSE(std::filesystem::is_symlink(shm.file("linked.prog")));
  }
  EXPECT_EQ(tolvkit::testing::readFile(outside.file("victim")), "precious");
}

TEST(Progress, AnotherProcessReadsTheRecord) {
  tolvkit::testing::TempDir shm;
  const tolvkit::Path dir(shm.path());
  // One pipe for each direction: "ready" tells the parent that the record is written, "done" tells
  // the child that the parent has read it.
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    {
      // Sits in an inner block because _exit() runs no destructors; leaving the block is what
      // withdraws the record.
      Progress progress("child.prog", ProgAct::CreateOrTruncate, dir);
      progress.update(3, 66.5f);
      (void)!::write(ready[1], "r", 1);
      // The child blocks here, which keeps the record alive until the parent has looked at it.
      char c;
      (void)!::read(done[0], &c, 1);
    }
    ::_exit(0);
  }
  char c;
  // Blocks until the child has published, so the open below finds the file and the values.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  {
    const Progress reader("child.prog", ProgAct::Read, dir);
    const ProgressSnapshot s = reader.get();
    EXPECT_TRUE(s.valid);
    EXPECT_EQ(s.stage, 3u);
    EXPECT_EQ(s.percent, 66.5f);
    ASSERT_EQ(::write(done[1], "d", 1), 1);
    // The parent must wait for the child's exit before the next check, otherwise the record might
    // not be withdrawn yet.
    int status = 0;
    ::waitpid(child, &status, 0);
    // The parent's mapping outlives the child and now shows the zeroed record.
    EXPECT_FALSE(reader.get().valid);
  }
  EXPECT_THROW(Progress("child.prog", ProgAct::Read, dir), ex::FileNotExist);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
}

}  // namespace
}  // namespace DedupEngine
