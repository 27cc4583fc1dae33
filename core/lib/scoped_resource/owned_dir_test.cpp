#include <tolvkit/scoped_resource/owned_dir.h>

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <tolvkit/exception/classes.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/machine_needs.h>
#include <tolvkit/testing/other_user.h>
#include <tolvkit/testing/raised_message.h>
#include <tolvkit/testing/temp_dir.h>

namespace {

using ::testing::HasSubstr;
using tolvkit::testing::raisedMessage;
namespace ex = tolvkit::exception;

TEST(OwnedDirTest, AcceptsOnlyAPrivateRealDirectory) {
  tolvkit::testing::TempDir dir;
  const std::string good = dir.file("good");
  ASSERT_EQ(::mkdir(good.c_str(), 0755), 0);
  EXPECT_GE(tolvkit::openOwnedDir(good).getFd(), 0);

  const std::string link = dir.file("link");
  ASSERT_EQ(::symlink(good.c_str(), link.c_str()), 0);
  EXPECT_THROW(tolvkit::openOwnedDir(link), ex::Exception);

  const std::string file = dir.file("file");
  std::ofstream(file) << "x";
  EXPECT_THROW(tolvkit::openOwnedDir(file), ex::NotDir);

  for (mode_t mode : {0775, 0757, 0777 | S_ISVTX}) {
    ASSERT_EQ(::chmod(good.c_str(), mode), 0);
    EXPECT_THAT(raisedMessage<ex::NoPerm>([&] { tolvkit::openOwnedDir(good); }), HasSubstr("unsafe folder[" + good));
  }
  ASSERT_EQ(::chmod(good.c_str(), 0700), 0);
  if (::chown(good.c_str(), 65534, 65534) == 0) {  // possible only with privileges
    EXPECT_THAT(raisedMessage<ex::NoPerm>([&] { tolvkit::openOwnedDir(good); }), HasSubstr("owner[65534]"));
  }
}

// A folder every user may write, as the shared temporary folder is, below a temporary one.
class ClaimedNameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TOLVKIT_SKIP_UNLESS(Need::kRoot);
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(shared_.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(shared_.c_str(), 01777), 0);
  }
  // The names in the shared folder that start with `prefix`.
  std::vector<std::string> namesStartingWith(const std::string& prefix) const {
    std::vector<std::string> names;
    DIR* folder = ::opendir(shared_.c_str());
    while (const dirent* entry = folder != nullptr ? ::readdir(folder) : nullptr) {
      if (std::string(entry->d_name).rfind(prefix, 0) == 0) names.push_back(entry->d_name);
    }
    if (folder != nullptr) ::closedir(folder);
    return names;
  }

  tolvkit::testing::TempDir dir_;
  std::string shared_ = dir_.file("shared");
  std::string name_ = shared_ + "/engine";
};

// Whatever another user put at the name first (a folder, a file, a link to a folder of root's) is set aside,
// untouched and never followed, and the name holds a fresh folder of ours with the mode asked for; so does a
// folder of ours that others may write into.
TEST_F(ClaimedNameTest, WhatHoldsTheNameIsSetAsideAndAFreshPrivateFolderMade) {
  const std::string rootsFolder = dir_.file("roots");
  ASSERT_EQ(::mkdir(rootsFolder.c_str(), 0755), 0);
  tolvkit::testing::writeFile(rootsFolder + "/kept", "root's");
  const std::string nameText = name_;
  const struct {
    const char* what;
    std::function<int()> plantAsNobody;
    std::function<void()> plantAsRoot;
  } cases[] = {
      {"another user's folder",
       [&] {
         if (::mkdir(nameText.c_str(), 0755) != 0) return 1;
         std::ofstream(nameText + "/theirs") << "theirs";
         return 0;
       },
       nullptr},
      {"another user's file", [&] { return std::ofstream(nameText) << "theirs" ? 0 : 1; }, nullptr},
      {"another user's link", [&] { return ::symlink(rootsFolder.c_str(), nameText.c_str()); }, nullptr},
      {"a folder of ours others may write", nullptr,
       [&] {
         ASSERT_EQ(::mkdir(nameText.c_str(), 0700), 0);
         ASSERT_EQ(::chmod(nameText.c_str(), 0777), 0);
       }},
  };
  for (const auto& planted : cases) {
    SCOPED_TRACE(planted.what);
    if (planted.plantAsNobody) {
      ASSERT_EQ(tolvkit::testing::runAsNobody(planted.plantAsNobody), 0);
    } else {
      planted.plantAsRoot();
    }
    struct stat before {};
    ASSERT_EQ(::lstat(name_.c_str(), &before), 0);

    const tolvkit::ScopedFd claimed = tolvkit::claimOwnedDir(name_, 0700);

    struct stat st {};
    ASSERT_EQ(::lstat(name_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_NE(st.st_ino, before.st_ino);
    struct stat opened {};
    ASSERT_EQ(::fstat(claimed.getFd(), &opened), 0);
    EXPECT_EQ(opened.st_ino, st.st_ino);
    // The planted entry itself went aside as it was.
    const std::vector<std::string> aside = namesStartingWith("engine.set-aside-");
    ASSERT_EQ(aside.size(), 1u);
    struct stat moved {};
    ASSERT_EQ(::lstat((shared_ + "/" + aside[0] + "/engine").c_str(), &moved), 0);
    EXPECT_EQ(moved.st_ino, before.st_ino);
    EXPECT_EQ(moved.st_uid, before.st_uid);
    EXPECT_EQ(moved.st_mode, before.st_mode);
    // A link's folder was neither entered nor changed.
    EXPECT_EQ(tolvkit::testing::readFile(rootsFolder + "/kept"), "root's");
    struct stat roots {};
    ASSERT_EQ(::stat(rootsFolder.c_str(), &roots), 0);
    EXPECT_EQ(roots.st_mode & 07777, 0755u);

    std::filesystem::remove_all(shared_ + "/" + aside[0]);
    std::filesystem::remove_all(name_);
  }
}

// Our own private folder is kept with what it holds; a missing one is made.
TEST_F(ClaimedNameTest, OurPrivateFolderIsKeptAndAMissingOneMade) {
  {
    const tolvkit::ScopedFd made = tolvkit::claimOwnedDir(name_, 0700);
    EXPECT_GE(made.getFd(), 0);
  }
  tolvkit::testing::writeFile(name_ + "/ours", "ours");
  const tolvkit::ScopedFd again = tolvkit::claimOwnedDir(name_, 0700);
  EXPECT_EQ(tolvkit::testing::readFile(name_ + "/ours"), "ours");
  EXPECT_TRUE(namesStartingWith("engine.set-aside-").empty());
  EXPECT_THROW(tolvkit::claimOwnedDir(dir_.file("missing/parent"), 0700), ex::Exception);
}

// Claimers of one account at once (parallel workers after a boot, a daemon and its worker) all end with the one
// folder at the name: none sets aside the folder another has made and may be using already, whether the name was
// free or held by another user's folder, which alone goes aside.
TEST_F(ClaimedNameTest, ClaimersOfOneAccountAtOnceAllTakeTheFolderAtTheName) {
  const std::string nameText = name_;
  const struct {
    const char* what;
    std::function<int()> plantAsNobody;
    size_t claimers;
    size_t setAside;
  } cases[] = {
      {"a free name", nullptr, 8, 0},
      {"another user's folder", [&] { return ::mkdir(nameText.c_str(), 0755); }, 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (int round = 0; round < 30; ++round) {
      if (c.plantAsNobody) {
        ASSERT_EQ(tolvkit::testing::runAsNobody(c.plantAsNobody), 0);
      }
      std::atomic<bool> go{false};
      std::vector<ino_t> taken(c.claimers, 0);
      std::vector<std::string> errors(c.claimers);
      std::vector<std::thread> claimers;
      for (size_t i = 0; i < c.claimers; ++i) {
        claimers.emplace_back([&, i] {
          while (!go.load()) std::this_thread::yield();
          try {
            const tolvkit::ScopedFd claimed = tolvkit::claimOwnedDir(name_, 0700);
            struct stat st {};
            if (::fstat(claimed.getFd(), &st) == 0) taken[i] = st.st_ino;
          } catch (const std::exception& e) {
            errors[i] = e.what();
          }
        });
      }
      go = true;
      for (std::thread& claimer : claimers) claimer.join();
      struct stat live {};
      ASSERT_EQ(::lstat(name_.c_str(), &live), 0);
      EXPECT_EQ(live.st_uid, ::geteuid());
      for (size_t i = 0; i < c.claimers; ++i) {
        EXPECT_EQ(errors[i], "") << "claimer " << i;
        EXPECT_EQ(taken[i], live.st_ino) << "claimer " << i << " holds a folder no longer at the name";
      }
      const std::vector<std::string> aside = namesStartingWith("engine.set-aside-");
      EXPECT_EQ(aside.size(), c.setAside) << "round " << round;
      for (const std::string& folder : aside) {
        struct stat moved {};
        EXPECT_EQ(::lstat((shared_ + "/" + folder + "/engine").c_str(), &moved), 0);
        EXPECT_EQ(moved.st_uid, tolvkit::testing::kNobodyId);
        std::filesystem::remove_all(shared_ + "/" + folder);
      }
      std::filesystem::remove_all(name_);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// Without the right to move what another user put at the name, a private folder is made only where
// nothing was; everything else at the name is refused and left exactly as it was.
TEST_F(ClaimedNameTest, APrivateFolderIsMadeOrFoundButNothingPlantedIsTaken) {
  const std::string rootsFolder = dir_.file("roots");
  ASSERT_EQ(::mkdir(rootsFolder.c_str(), 0700), 0);
  const std::string nameText = name_;
  const struct {
    const char* what;
    std::function<int()> plantAsNobody;
    std::function<void()> plantAsRoot;
    bool usable;
  } cases[] = {
      {"nothing", nullptr, [] {}, true},
      {"a private folder of ours", nullptr, [&] { ASSERT_EQ(::mkdir(nameText.c_str(), 0700), 0); }, true},
      {"a folder of ours others may enter", nullptr,
       [&] {
         ASSERT_EQ(::mkdir(nameText.c_str(), 0700), 0);
         ASSERT_EQ(::chmod(nameText.c_str(), 0701), 0);
       },
       false},
      {"another user's private folder", [&] { return ::mkdir(nameText.c_str(), 0700); }, nullptr, false},
      {"another user's link to a private folder of ours",
       [&] { return ::symlink(rootsFolder.c_str(), nameText.c_str()); }, nullptr, false},
      {"another user's file", [&] { return std::ofstream(nameText) << "theirs" ? 0 : 1; }, nullptr, false},
  };
  for (const auto& planted : cases) {
    SCOPED_TRACE(planted.what);
    std::filesystem::remove_all(name_);
    if (planted.plantAsNobody) {
      ASSERT_EQ(tolvkit::testing::runAsNobody(planted.plantAsNobody), 0);
    } else {
      planted.plantAsRoot();
    }
    struct stat before {};
    const bool existed = ::lstat(name_.c_str(), &before) == 0;

    EXPECT_EQ(tolvkit::ensurePrivateDir(name_), planted.usable);
    EXPECT_EQ(tolvkit::isPrivateDir(name_), planted.usable);
    struct stat st {};
    ASSERT_EQ(::lstat(name_.c_str(), &st), 0);
    if (planted.usable) {
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_uid, ::geteuid());
      EXPECT_EQ(st.st_mode & 07777, 0700u);
    }
    if (existed) {
      EXPECT_EQ(st.st_ino, before.st_ino);
      EXPECT_EQ(st.st_mode, before.st_mode);
      EXPECT_EQ(st.st_uid, before.st_uid);
    }
  }
  EXPECT_TRUE(std::filesystem::is_empty(rootsFolder));
}

// Another user who takes the name again and again, with a folder, a file or a link to a folder of root's, does
// not keep it: every claim ends with a fresh private folder of ours, and the link's folder is never changed.
TEST_F(ClaimedNameTest, AUserRacingForTheNameNeverKeepsIt) {
  const std::string rootsFolder = dir_.file("roots");
  ASSERT_EQ(::mkdir(rootsFolder.c_str(), 0755), 0);
  const std::string nameText = name_;
  const struct {
    const char* what;
    std::function<void()> take;
  } racers[] = {
      {"a folder", [&] { ::mkdir(nameText.c_str(), 0755); }},
      {"a file", [&] { ::close(::open(nameText.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)); }},
      {"a link", [&] { ::symlink(rootsFolder.c_str(), nameText.c_str()); }},
  };
  for (const auto& racer : racers) {
    SCOPED_TRACE(racer.what);
    tolvkit::testing::NobodyLoop race(racer.take);
    for (int claim = 0; claim < 20; ++claim) {
      const tolvkit::ScopedFd claimed = tolvkit::claimOwnedDir(name_, 0700);
      struct stat st {};
      ASSERT_EQ(::fstat(claimed.getFd(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_uid, ::geteuid());
      EXPECT_EQ(st.st_mode & 07777, 0700u);
      // Free again, for the racer to take.
      ASSERT_EQ(::rmdir(name_.c_str()), 0);
    }
    EXPECT_EQ(race.stop(), 0);
    std::filesystem::remove_all(name_);
    // Each claim set aside at most the one entry that held the name.
    const std::vector<std::string> aside = namesStartingWith("engine.set-aside-");
    EXPECT_LE(aside.size(), 20u);
    for (const std::string& folder : aside) std::filesystem::remove_all(shared_ + "/" + folder);
    struct stat roots {};
    ASSERT_EQ(::stat(rootsFolder.c_str(), &roots), 0);
    EXPECT_EQ(roots.st_mode & 07777, 0755u);
  }
}

// Where others may rename our entries (a parent that is not sticky), a user who swaps the new folder for a link
// to a folder of root's as soon as it appears still never has that folder's mode changed: the mode is set on the
// folder made, never through the name.
TEST_F(ClaimedNameTest, TheModeIsNeverSetThroughALinkPutAtTheName) {
  ASSERT_EQ(::chmod(shared_.c_str(), 0777), 0);
  const std::string rootsFolder = dir_.file("roots");
  ASSERT_EQ(::mkdir(rootsFolder.c_str(), 0755), 0);
  const std::string nameText = name_;
  // The moment a folder appears at the name it becomes a link.
  tolvkit::testing::NobodyLoop race([&] {
    if (::rmdir(nameText.c_str()) == 0) ::symlink(rootsFolder.c_str(), nameText.c_str());
  });
  for (int claim = 0; claim < 1000; ++claim) {
    try {
      const tolvkit::ScopedFd claimed = tolvkit::claimOwnedDir(name_, 0700);
    } catch (const ex::Exception&) {
      // Here a user may take the name from us; what counts is that nothing of root's was changed.
    }
    ::unlink(name_.c_str());
    ::rmdir(name_.c_str());
  }
  EXPECT_EQ(race.stop(), 0);
  struct stat roots {};
  ASSERT_EQ(::stat(rootsFolder.c_str(), &roots), 0);
  EXPECT_EQ(roots.st_mode & 07777, 0755u);
  EXPECT_EQ(roots.st_uid, 0u);
}

// A folder another user could write, set aside privately, becomes root's and 0700 with what it holds left as it
// was: a process of that user that kept the folder open can add no name to it any more. What is no folder (a
// file, a link) is only moved, and what a link leads to is never touched.
TEST_F(ClaimedNameTest, AFolderSetAsidePrivatelyIsClosedEvenToWhoKeptItOpen) {
  struct Case {
    const char* what;
    std::function<void(const std::string& name)> plant;  // as nobody
    bool folder;
  };
  const std::string target = dir_.file("target");
  ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
  const Case cases[] = {
      {"a shared folder of theirs with entries",
       [](const std::string& name) {
         if (::mkdir(name.c_str(), 0700) != 0 || ::chmod(name.c_str(), 01777) != 0) ::_exit(1);
         tolvkit::testing::writeFile(name + "/planted", "theirs");
       },
       true},
      {"a file of theirs", [](const std::string& name) { tolvkit::testing::writeFile(name, "theirs"); }, false},
      {"a link of theirs to a folder of root's",
       [&](const std::string& name) {
         if (::symlink(target.c_str(), name.c_str()) != 0) ::_exit(1);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = shared_ + "/log-" + std::to_string(&c - cases);
    // The other user plants the entry, keeps the folder it made open and, once it is set aside, tries to add to it.
    int ready[2];
    int go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    int added = -1;
    std::thread user([&] {
      added = tolvkit::testing::runAsNobody([&] {
        c.plant(name);
        const int held = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        char byte = 'r';
        if (::write(ready[1], &byte, 1) != 1 || ::read(go[0], &byte, 1) != 1) return 3;
        if (held < 0) return 2;
        const int made = ::openat(held, "added", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        return made >= 0 ? 1 : 0;
      });
      // A child that ended before it was ready ends the wait for it.
      ::close(ready[1]);
    });
    char byte = 0;
    const bool planted = ::read(ready[0], &byte, 1) == 1;
    struct stat before {};
    const bool found = planted && ::lstat(name.c_str(), &before) == 0;
    std::optional<tolvkit::Path> aside;
    if (found) {
      const tolvkit::ScopedFd parent(tolvkit::Path(shared_), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      aside = tolvkit::setAsidePrivately(parent.getFd(), name.substr(shared_.size() + 1), tolvkit::Path(name));
    }
    EXPECT_EQ(::write(go[1], &byte, 1), 1);
    user.join();
    for (const int fd : {ready[0], go[0], go[1]}) ::close(fd);
    ASSERT_TRUE(found) << "the other user planted nothing: " << added;

    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(name)));
    struct stat after {};
    ASSERT_EQ(::lstat(aside->posix_str().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    if (c.folder) {
      EXPECT_EQ(added, 0) << "the other user still added a name to the folder set aside";
      EXPECT_EQ(after.st_uid, 0u);
      EXPECT_EQ(after.st_mode & 07777, 0700u);
      EXPECT_EQ(tolvkit::testing::readFile(aside->posix_str() + "/planted"), "theirs");
    } else {
      EXPECT_EQ(added, 2);
      EXPECT_EQ(after.st_uid, tolvkit::testing::kNobodyId);
      EXPECT_EQ(after.st_mode, before.st_mode);
    }
    struct stat linked {};
    ASSERT_EQ(::stat(target.c_str(), &linked), 0);
    EXPECT_EQ(linked.st_uid, 0u);
    EXPECT_EQ(linked.st_mode & 07777, 0755u);
  }
}

// A flag file counts only when this user alone can have made it: its own regular file in its own folder that
// nobody else may change.
TEST(OwnFlagFileTest, OnlyTheUsersOwnFileInItsOwnFolderCounts) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot);
  tolvkit::testing::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string folder = dir.file("flags");
  const std::string flag = folder + "/profile";
  const std::string elsewhere = dir.file("elsewhere");
  tolvkit::testing::writeFile(elsewhere, "");
  const unsigned nobody = tolvkit::testing::kNobodyId;
  const struct {
    const char* what;
    std::function<void()> make;
    bool counts;
  } cases[] = {
      {"root's file in root's folder", [&] { tolvkit::testing::writeFile(flag, ""); }, true},
      {"another user's file",
       [&] {
         tolvkit::testing::writeFile(flag, "");
         ASSERT_EQ(::chown(flag.c_str(), nobody, nobody), 0);
       },
       false},
      {"root's file in another user's folder",
       [&] {
         tolvkit::testing::writeFile(flag, "");
         ASSERT_EQ(::chown(folder.c_str(), nobody, nobody), 0);
       },
       false},
      {"root's file in a folder others may write",
       [&] {
         tolvkit::testing::writeFile(flag, "");
         ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
       },
       false},
      {"a link to root's file", [&] { ASSERT_EQ(::symlink(elsewhere.c_str(), flag.c_str()), 0); }, false},
      {"a folder", [&] { ASSERT_EQ(::mkdir(flag.c_str(), 0755), 0); }, false},
      {"nothing", [] {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    c.make();
    EXPECT_EQ(tolvkit::ownFlagFileExists(flag), c.counts);
    std::filesystem::remove_all(folder);
  }
  ASSERT_EQ(::symlink(dir.path().c_str(), folder.c_str()), 0);  // a link to a folder of root's with the flag
  tolvkit::testing::writeFile(dir.file("profile"), "");
  EXPECT_FALSE(tolvkit::ownFlagFileExists(flag));
}

}  // namespace
