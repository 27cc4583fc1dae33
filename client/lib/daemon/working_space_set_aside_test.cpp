// What an earlier start set aside in the working space and was stopped before closing all of it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <korvi-daemon/daemon/working_space.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/machine_needs.h>
#include <tolvkit/testing/other_user.h>
#include <tolvkit/testing/temp_dir.h>

namespace {

using tolvkit::testing::kNobodyId;

void makeOwnedFolder(const std::string& path, mode_t mode, uid_t owner) {
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
  ASSERT_EQ(::chown(path.c_str(), owner, owner), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// A start stopped while it closed a folder it set aside (out of descriptors, killed) left the folder set aside root's
// and private with the other user's folders still below. The next start closes them before it uses the working
// space, and leaves what they hold as it is; the start after that finds nothing left to do.
TEST(PrepareWorkingSpaceTest, ASetAsideAnEarlierStartLeftHalfDoneIsClosedBeforeTheWorkingSpaceIsUsed) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot);  // folders of another user
  tolvkit::testing::TempDir root;
  ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
  const std::string ws = root.file("ws");
  makeOwnedFolder(ws, 0755, 0);
  const std::string aside = ws + "/log.set-aside-Ab3dE9";
  const std::string top = aside + "/log";
  makeOwnedFolder(aside, 0700, 0);
  makeOwnedFolder(top, 0700, 0);
  for (const char* folder : {"/old", "/old/deeper"}) makeOwnedFolder(top + folder, 0777, kNobodyId);
  const std::string theirs = top + "/old/deeper/theirs.txt";
  tolvkit::testing::writeFile(theirs, "theirs");
  ASSERT_EQ(::chown(theirs.c_str(), kNobodyId, kNobodyId), 0);

  std::string problem;
  std::string note;
  ASSERT_TRUE(KorviDaemon::prepareWorkingSpace(ws, problem, note)) << problem;

  for (const char* folder : {"", "/old", "/old/deeper"}) {
    struct stat st {};
    ASSERT_EQ(::lstat((top + folder).c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_uid, 0u) << "still the other user's: " << top + folder;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << top + folder;
  }
  struct stat file {};
  ASSERT_EQ(::lstat(theirs.c_str(), &file), 0);
  EXPECT_EQ(file.st_uid, kNobodyId);
  EXPECT_EQ(tolvkit::testing::readFile(theirs), "theirs");
  EXPECT_NE(note.find(aside), std::string::npos) << note;

  ASSERT_TRUE(KorviDaemon::prepareWorkingSpace(ws, problem, note)) << problem;
  EXPECT_EQ(note, "");
}

}  // namespace
