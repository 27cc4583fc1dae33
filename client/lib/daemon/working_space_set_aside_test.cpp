// What an earlier start set aside in the working space, or had still to judge there, when it was stopped.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sqlite3.h>

#include <korvi-daemon/daemon/working_space.h>
#include <korvi-daemon/system_db/sqlite_file.h>
#include <korvi-daemon/testing/pinned_path.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/killed_at_step.h>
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

// A working space found open, with second names of two of root's files elsewhere planted as the daemon's
// configuration and database (as a kernel that lets users link files they cannot write lets another user do), and
// a file of root's own.
struct PlantedScene {
  tolvkit::testing::TempDir root;
  std::string ws;
  std::string elsewhere;

  PlantedScene() {
    EXPECT_EQ(::chmod(root.path().c_str(), 0755), 0);
    ws = std::filesystem::canonical(root.path()).string() + "/ws";
    elsewhere = root.file("elsewhere");
    makeOwnedFolder(ws, 0777, 0);
    makeOwnedFolder(elsewhere, 0755, 0);
    tolvkit::testing::writeFile(elsewhere + "/settings", "long_poll_host=127.0.0.1\n");
    tolvkit::testing::writeFile(elsewhere + "/records", "");
    tolvkit::testing::writeFile(ws + "/running", "");
    for (const std::string& file : {elsewhere + "/settings", elsewhere + "/records", ws + "/running"}) {
      EXPECT_EQ(::chmod(file.c_str(), 0600), 0) << file;
    }
    EXPECT_EQ(::link((elsewhere + "/settings").c_str(), (ws + "/config.txt").c_str()), 0);
    EXPECT_EQ(::link((elsewhere + "/records").c_str(), (ws + "/system-db.sqlite").c_str()), 0);
  }

  // The next start serves, with the planted names set aside and its own file kept: the daemon's database made
  // there then is a new file, and root's files elsewhere are as they were.
  void expectTheNextStartSetsThePlantedNamesAside() const {
    std::string problem;
    std::string note;
    const std::unique_ptr<tolvkit::ScopedFd> held = KorviDaemon::prepareWorkingSpace(ws, problem, note);
    ASSERT_NE(held, nullptr) << problem;
    for (const char* planted : {"/config.txt", "/system-db.sqlite"}) {
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(ws + planted))) << planted << "; " << note;
    }
    EXPECT_TRUE(std::filesystem::exists(ws + "/running"));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(ws + "/found-open")));
    sqlite3* db = korvi::db::openWithSchema("Test", ws + "/system-db.sqlite", "CREATE TABLE t (v TEXT);", 1000);
    ASSERT_NE(db, nullptr);
    sqlite3_close(db);
    EXPECT_EQ(std::filesystem::file_size(elsewhere + "/records"), 0u);
    EXPECT_EQ(tolvkit::testing::readFile(elsewhere + "/settings"), "long_poll_host=127.0.0.1\n");
  }
};

// A start stopped once it had closed a working space found open and before it had judged every entry (killed at any
// change from the close on, or refused by an entry it could not move that was then removed by hand) leaves the next
// start judging it as found open: the second names planted are set aside, nothing read or written through them.
TEST(PrepareWorkingSpaceTest, AStartStoppedAfterClosingAWorkingSpaceFoundOpenLeavesItJudgedAsOpen) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot);  // root's files linked as another user could, files of another user
  const auto start = [](const std::string& ws) {
    return [ws] {
      std::string problem;
      std::string note;
      KorviDaemon::prepareWorkingSpace(ws, problem, note);
    };
  };
  size_t closedAfter = 0;
  size_t changes = 0;
  {
    const PlantedScene scene;
    const std::vector<tolvkit::testing::FileChange> all = tolvkit::testing::fileChangesOf(start(scene.ws));
    changes = all.size();
    while (closedAfter < changes &&
           !(all[closedAfter].call == "fchmod" && all[closedAfter].paths == std::vector{scene.ws})) {
      ++closedAfter;
    }
    ASSERT_LT(closedAfter, changes) << "the working space was never closed";
  }
  for (size_t killedAt = closedAfter + 1; killedAt < changes; ++killedAt) {
    SCOPED_TRACE("killed after change " + std::to_string(killedAt) + " of " + std::to_string(changes));
    const PlantedScene scene;
    ASSERT_TRUE(tolvkit::testing::killedAfterChanges(killedAt, start(scene.ws)));
    EXPECT_EQ(std::filesystem::status(scene.ws).permissions(), std::filesystem::perms(0755));
    scene.expectTheNextStartSetsThePlantedNamesAside();
  }
  {
    SCOPED_TRACE("refused by an entry it could not move");
    const PlantedScene scene;
    const std::string stuck = scene.ws + "/stuck";
    tolvkit::testing::writeFile(stuck, "");
    ASSERT_EQ(::chown(stuck.c_str(), kNobodyId, kNobodyId), 0);
    {
      const korvi::testing::Pinned pin(stuck);
      if (!pin.held()) TOLVKIT_SKIP_FOR("immutable-flag", "this file system cannot pin a file");
      std::string problem;
      std::string note;
      EXPECT_EQ(KorviDaemon::prepareWorkingSpace(scene.ws, problem, note), nullptr);
      // One line of what to change, nothing of where in the daemon it arose.
      EXPECT_NE(problem.find("cannot set aside '" + stuck +
                             "', not the daemon's own: Operation not permitted; "
                             "remove it from the working space"),
                std::string::npos)
          << problem;
      EXPECT_EQ(problem.find(".cpp"), std::string::npos) << problem;
      EXPECT_EQ(problem.find(std::to_string(::getpid())), std::string::npos) << problem;
      EXPECT_EQ(problem.find('\n'), std::string::npos) << problem;
    }
    ASSERT_EQ(::unlink(stuck.c_str()), 0);
    scene.expectTheNextStartSetsThePlantedNamesAside();
  }
}

// In a working space found open another user may have taken the mark's name first: what they put there marks it as
// well, is never written, and is set aside last.
TEST(PrepareWorkingSpaceTest, WhatAnotherUserPutAtTheMarksNameIsSetAsideUnwritten) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot);  // root's file linked as another user could, another user's folder
  struct Case {
    const char* what;
    void (*plant)(const std::string& mark, const std::string& rootsFile);
  };
  const Case cases[] = {
      {"a second name of root's file",
       [](const std::string& mark, const std::string& rootsFile) {
         ASSERT_EQ(::link(rootsFile.c_str(), mark.c_str()), 0);
       }},
      {"a link to root's file",
       [](const std::string& mark, const std::string& rootsFile) {
         ASSERT_EQ(::symlink(rootsFile.c_str(), mark.c_str()), 0);
         ASSERT_EQ(::lchown(mark.c_str(), kNobodyId, kNobodyId), 0);
       }},
      {"another user's folder",
       [](const std::string& mark, const std::string&) { makeOwnedFolder(mark, 0777, kNobodyId); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tolvkit::testing::TempDir root;
    ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
    const std::string ws = root.file("ws");
    const std::string rootsFile = root.file("secret");
    makeOwnedFolder(ws, 0777, 0);
    tolvkit::testing::writeFile(rootsFile, "root's");
    ASSERT_EQ(::chmod(rootsFile.c_str(), 0600), 0);
    c.plant(ws + "/found-open", rootsFile);
    std::string problem;
    std::string note;
    ASSERT_NE(KorviDaemon::prepareWorkingSpace(ws, problem, note), nullptr) << problem;
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(ws + "/found-open")));
    EXPECT_NE(note.find("set aside '" + ws + "/found-open'"), std::string::npos) << note;
    EXPECT_EQ(tolvkit::testing::readFile(rootsFile), "root's");
    ASSERT_NE(KorviDaemon::prepareWorkingSpace(ws, problem, note), nullptr) << problem;
    EXPECT_EQ(note, "");
  }
}

}  // namespace
