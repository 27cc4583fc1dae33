#include <tolvkit/scoped_resource/owned_dir.h>

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <tolvkit/exception/classes.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/folder_chain.h>
#include <tolvkit/testing/machine_needs.h>
#include <tolvkit/testing/open_file_limit.h>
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

  // The other user's side of a set-aside: `user` runs as nobody and calls its argument once it has planted what it
  // plants at `name` in the shared folder; that call returns (true) once the name is set aside privately, and
  // `user` goes on. `userResult` gets what `user` returned. Nothing is set aside when the user never got that far
  // or `found`, asked first, says no.
  std::optional<tolvkit::Path> setAsideWhileNobodyWaits(const std::string& name,
                                                        const std::function<int(const std::function<bool()>&)>& user,
                                                        const std::function<bool()>& found, int& userResult) {
    int ready[2];
    int go[2];
    if (::pipe(ready) != 0) return std::nullopt;
    if (::pipe(go) != 0) {
      for (const int fd : ready) ::close(fd);
      return std::nullopt;
    }
    std::thread other([&] {
      userResult = tolvkit::testing::runAsNobody([&] {
        return user([&] {
          char byte = 'r';
          return ::write(ready[1], &byte, 1) == 1 && ::read(go[0], &byte, 1) == 1;
        });
      });
      // A child that ended before it was ready ends the wait for it.
      ::close(ready[1]);
    });
    char byte = 0;
    std::optional<tolvkit::Path> aside;
    try {
      if (::read(ready[0], &byte, 1) == 1 && found()) {
        const tolvkit::ScopedFd parent(tolvkit::Path(shared_), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        aside = tolvkit::setAsidePrivately(parent.getFd(), name.substr(shared_.size() + 1), tolvkit::Path(name));
      }
    } catch (const std::exception& e) {
      ADD_FAILURE() << "setting aside " << name << ": " << e.what();
    }
    EXPECT_EQ(::write(go[1], &byte, 1), 1);
    other.join();
    for (const int fd : {ready[0], go[0], go[1]}) ::close(fd);
    return aside;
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

// A name planted at again whenever our folder is gone keeps only the last plant's set-aside; what is not ours to
// remove stays: another user's folder of such a name, and another claimer's in the making (its fresh folder inside).
TEST_F(ClaimedNameTest, KeepingTheLastSetAsideRemovesTheEarlierOnesAndNothingElse) {
  const std::string nameText = name_;
  const std::string theirs = name_ + ".set-aside-theirs";
  ASSERT_EQ(tolvkit::testing::runAsNobody([&] { return ::mkdir(theirs.c_str(), 0700); }), 0);
  const std::string making = name_ + ".set-aside-making";
  ASSERT_EQ(::mkdir(making.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((making + "/engine").c_str(), 0700), 0);
  const std::vector<std::string> untouched = {"engine.set-aside-making", "engine.set-aside-theirs"};
  const std::function<int()> plants[] = {
      [&] {
        if (::mkdir(nameText.c_str(), 0755) != 0 || ::mkdir((nameText + "/sub").c_str(), 0755) != 0) return 1;
        return std::ofstream(nameText + "/sub/theirs") << "theirs" ? 0 : 2;
      },
      [&] { return std::ofstream(nameText) << "theirs" ? 0 : 1; },
  };
  std::vector<std::string> before = untouched;
  for (const auto& plant : plants) {
    ASSERT_EQ(tolvkit::testing::runAsNobody(plant), 0);
    {
      const tolvkit::ScopedFd claimed = tolvkit::claimOwnedDirKeepingLastSetAside(name_, 0700);
      struct stat st {};
      ASSERT_EQ(::fstat(claimed.getFd(), &st), 0);
      EXPECT_EQ(st.st_uid, ::geteuid());
    }
    std::vector<std::string> after = namesStartingWith("engine.set-aside-");
    std::sort(after.begin(), after.end());
    std::vector<std::string> made;
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(made));
    ASSERT_EQ(made.size(), 1u);
    std::vector<std::string> expected = untouched;
    expected.push_back(made[0]);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(after, expected) << "the earlier set-aside is still there, or what is not ours went";
    before = after;
    ASSERT_EQ(::rmdir(name_.c_str()), 0);
  }
  struct stat st {};
  EXPECT_EQ(::lstat((making + "/engine").c_str(), &st), 0);
  EXPECT_EQ(::lstat(theirs.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, tolvkit::testing::kNobodyId);
}

// Claimers of one account at once (parallel workers after a boot, a daemon and its worker) all end with the one
// folder at the name: none sets aside, nor removes, the folder another has made and may be using already, whether the
// name was free or held by another user's folder, which alone goes aside (and for a claimer that keeps only the last
// set-aside, may go with a fellow's claim).
TEST_F(ClaimedNameTest, ClaimersOfOneAccountAtOnceAllTakeTheFolderAtTheName) {
  const std::string nameText = name_;
  for (const bool keepingLast : {false, true}) {
    SCOPED_TRACE(keepingLast ? "claimOwnedDirKeepingLastSetAside" : "claimOwnedDir");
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
              const tolvkit::ScopedFd claimed = keepingLast ? tolvkit::claimOwnedDirKeepingLastSetAside(name_, 0700)
                                                            : tolvkit::claimOwnedDir(name_, 0700);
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
        if (keepingLast) {
          EXPECT_LE(aside.size(), c.setAside) << "round " << round;
        } else {
          EXPECT_EQ(aside.size(), c.setAside) << "round " << round;
        }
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
    int added = -1;
    struct stat before {};
    const std::optional<tolvkit::Path> aside = setAsideWhileNobodyWaits(
        name,
        [&](const std::function<bool()>& planted) {
          c.plant(name);
          const int held = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
          if (!planted()) return 3;
          if (held < 0) return 2;
          const int made = ::openat(held, "added", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
          return made >= 0 ? 1 : 0;
        },
        [&] { return ::lstat(name.c_str(), &before) == 0; }, added);
    ASSERT_TRUE(aside) << "the other user planted nothing: " << added;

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

// Every folder below one set aside privately is closed too: a process of the other user working in one of them
// (a logger whose working folder it is) can add no file there any more. The files are left theirs and as they
// were, and a link below it leads on to a folder of root's that nobody changes.
TEST_F(ClaimedNameTest, EveryFolderBelowOneSetAsidePrivatelyIsClosedToWhoWorksInIt) {
  const std::string target = dir_.file("target");
  ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
  const char* const folders[] = {"", "/logs", "/logs/old", "/logs/old/deep"};
  const struct {
    const char* what;
    const char* workingFolder;  // below the planted folder
  } cases[] = {
      {"a subfolder", "/logs"},
      {"a folder three down", "/logs/old/deep"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = shared_ + "/log-" + std::to_string(&c - cases);
    int refused = -1;  // the errno of a new file in its working folder once the folder is set aside; 0: made
    const std::optional<tolvkit::Path> aside = setAsideWhileNobodyWaits(
        name,
        [&](const std::function<bool()>& planted) {
          for (const char* folder : folders) {
            if (::mkdir((name + folder).c_str(), 0777) != 0 || ::chmod((name + folder).c_str(), 0777) != 0) return 200;
          }
          if (::symlink(target.c_str(), (name + "/logs/link").c_str()) != 0) return 201;
          if (::chdir((name + c.workingFolder).c_str()) != 0) return 202;
          const int before = ::open("before.txt", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
          if (before < 0 || ::write(before, "theirs", 6) != 6 || ::close(before) != 0) return 203;
          if (!planted()) return 204;
          const int after = ::open("after.txt", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
          return after >= 0 ? 0 : errno;
        },
        [] { return true; }, refused);
    ASSERT_TRUE(aside) << "the other user planted nothing: " << refused;

    EXPECT_EQ(refused, EACCES) << "the other user's new file in its working folder: " << std::strerror(refused);
    for (const char* folder : folders) {
      struct stat st {};
      ASSERT_EQ(::lstat((aside->posix_str() + folder).c_str(), &st), 0) << folder;
      EXPECT_EQ(st.st_uid, 0u) << folder;
      EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
    }
    const std::string kept = aside->posix_str() + c.workingFolder + "/before.txt";
    struct stat file {};
    ASSERT_EQ(::lstat(kept.c_str(), &file), 0);
    EXPECT_EQ(file.st_uid, tolvkit::testing::kNobodyId);
    EXPECT_EQ(tolvkit::testing::readFile(kept), "theirs");
    struct stat link {};
    ASSERT_EQ(::lstat((aside->posix_str() + "/logs/link").c_str(), &link), 0);
    EXPECT_TRUE(S_ISLNK(link.st_mode));
    struct stat linked {};
    ASSERT_EQ(::stat(target.c_str(), &linked), 0);
    EXPECT_EQ(linked.st_uid, 0u);
    EXPECT_EQ(linked.st_mode & 07777, 0755u);
  }
}

// A file system the test mounted, unmounted (lazily) when the scope ends, wherever it was moved meanwhile: through a
// descriptor of its root. A FUSE mount is served by no one: its connection is closed after.
class TestMount {
 public:
  // A tmpfs at `at` with `options`, or with `fuse` a FUSE mount of user `uid`'s own (no "allow_other").
  TestMount(const std::string& at, bool fuse, const std::string& options, unsigned uid) {
    std::string all = options;
    if (fuse) {
      fuse_ = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
      if (fuse_ < 0) {
        refusal_ = std::string("cannot open /dev/fuse: ") + std::strerror(errno);
        return;
      }
      all = "fd=" + std::to_string(fuse_) + ",rootmode=40000,user_id=" + std::to_string(uid) +
            ",group_id=" + std::to_string(uid);
    }
    if (::mount(fuse ? "their-fuse" : "tmpfs", at.c_str(), fuse ? "fuse" : "tmpfs", MS_NOSUID | MS_NODEV,
                all.c_str()) != 0) {
      refusal_ = "cannot mount at " + at + ": " + std::strerror(errno);
      return;
    }
    root_ = ::open(at.c_str(), O_PATH | O_CLOEXEC);
    if (root_ < 0) {
      refusal_ = "cannot hold the mount at " + at + ": " + std::strerror(errno);
      ::umount2(at.c_str(), MNT_DETACH);
    }
  }
  ~TestMount() {
    if (root_ >= 0) {
      ::umount2(("/proc/self/fd/" + std::to_string(root_)).c_str(), MNT_DETACH);
      ::close(root_);
    }
    if (fuse_ >= 0) ::close(fuse_);
  }
  TestMount(const TestMount&) = delete;
  TestMount& operator=(const TestMount&) = delete;

  // Empty when mounted, else why not.
  const std::string& refusal() const { return refusal_; }

 private:
  int fuse_ = -1;
  int root_ = -1;
  std::string refusal_;
};

// A folder another file system is mounted at, below one set aside privately, is not the tree's: the walk neither
// goes into it nor stops at it, and the folders around it are closed all the same. Neither another user's own FUSE
// mount, which refuses even root, nor their tmpfs with a private root, which root could enter but need not, is
// changed.
TEST_F(ClaimedNameTest, AFileSystemMountedBelowASetAsideFolderIsLeftAsItIs) {
  TOLVKIT_SKIP_UNLESS(Need::kFuse);  // a user's own mount that refuses root
  const unsigned nobody = tolvkit::testing::kNobodyId;
  const struct {
    const char* what;
    bool fuse;
  } cases[] = {{"another user's tmpfs, its root private", false}, {"another user's own FUSE mount", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = shared_ + "/logs-" + std::to_string(&c - cases);
    ASSERT_EQ(::mkdir(name.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(name.c_str(), 0777), 0);
    for (const char* folder : {"/mounted", "/beside"}) {
      ASSERT_EQ(::mkdir((name + folder).c_str(), 0777), 0);
      ASSERT_EQ(::chmod((name + folder).c_str(), 0777), 0);
      ASSERT_EQ(::chown((name + folder).c_str(), nobody, nobody), 0);
    }
    const std::string mounted = name + "/mounted";
    const TestMount mount(mounted, c.fuse, "size=1m,mode=0700,uid=" + std::to_string(nobody), nobody);
    ASSERT_EQ(mount.refusal(), "");
    if (!c.fuse) {
      ASSERT_EQ(::mkdir((mounted + "/inside").c_str(), 0777), 0);
      ASSERT_EQ(::chmod((mounted + "/inside").c_str(), 0777), 0);
    }
    std::optional<tolvkit::Path> aside;
    try {
      const tolvkit::ScopedFd parent(tolvkit::Path(shared_), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      aside = tolvkit::setAsidePrivately(parent.getFd(), name.substr(shared_.size() + 1), tolvkit::Path(name));
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
    if (!aside) continue;
    const auto ownerAndMode = [](const std::string& path) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) return std::string("refused: ") + std::strerror(errno);
      return std::to_string(st.st_uid) + " " + std::to_string(st.st_mode & 07777);
    };
    const std::string top = aside->posix_str();
    EXPECT_EQ(ownerAndMode(top), "0 448");
    EXPECT_EQ(ownerAndMode(top + "/beside"), "0 448");
    if (c.fuse) {
      EXPECT_EQ(ownerAndMode(top + "/mounted"), std::string("refused: ") + std::strerror(EACCES));
    } else {
      EXPECT_EQ(ownerAndMode(top + "/mounted"), std::to_string(nobody) + " 448");
      EXPECT_EQ(ownerAndMode(top + "/mounted/inside"), "0 511");
    }
  }
}

// A folder tree another user made deeper than the open-file limit (here 256; systemd's default is 1024), set aside
// privately, is closed all the way down: a process of theirs working at the bottom can add no file there any more.
TEST_F(ClaimedNameTest, AChainDeeperThanTheOpenFileLimitIsClosedAllTheWayDown) {
  constexpr size_t kDepth = 600;
  const std::string name = shared_ + "/logs";
  // The chain, wherever it went, goes before the temporary folder, whose removal names whole paths.
  struct AtEnd {
    std::function<void()> run;
    ~AtEnd() { run(); }
  } removeChains{[&] {
    for (const std::string& folder : namesStartingWith("logs.set-aside-")) {
      EXPECT_TRUE(tolvkit::testing::removeFolderChain(shared_ + "/" + folder + "/logs")) << folder;
    }
    tolvkit::testing::removeFolderChain(name);
  }};
  int refused = -1;  // the errno of a new file at the bottom once the tree is set aside; 0: made
  std::optional<tolvkit::Path> aside;
  {
    const tolvkit::testing::ScopedOpenFileLimit limit(256);
    ASSERT_EQ(limit.refusal(), "");
    aside = setAsideWhileNobodyWaits(
        name,
        [&](const std::function<bool()>& planted) {
          if (::mkdir(name.c_str(), 0777) != 0 || ::chmod(name.c_str(), 0777) != 0) return 200;
          const int bottom = tolvkit::testing::makeFolderChain(name, kDepth, 0777);
          if (bottom < 0 || ::fchdir(bottom) != 0) return 201;
          ::close(bottom);
          if (!planted()) return 202;
          const int after = ::open("after.txt", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
          return after >= 0 ? 0 : errno;
        },
        [] { return true; }, refused);
  }
  ASSERT_LT(refused, 200) << "the other user planted nothing";
  // Where a set-aside that failed (reported above) left the tree.
  const std::vector<std::string> folders = namesStartingWith("logs.set-aside-");
  ASSERT_EQ(folders.size(), 1u);
  const std::string top = shared_ + "/" + folders[0] + "/logs";
  EXPECT_EQ(aside ? aside->posix_str() : "", top);

  EXPECT_EQ(refused, EACCES) << "the other user's new file at the bottom: " << std::strerror(refused);
  const std::vector<struct stat> chain = tolvkit::testing::folderChain(top);
  EXPECT_EQ(chain.size(), kDepth);
  size_t theirs = 0;
  for (const struct stat& st : chain) theirs += st.st_uid == 0 && (st.st_mode & 07777) == 0700 ? 0 : 1;
  EXPECT_EQ(theirs, 0u) << "folders of the chain still the other user's or open to them";
}

// A set-aside a start was stopped in (out of descriptors, killed) left its folder root's and private with the other
// user's folders below: finishSetAsides closes them, and the files in them stay as they were. A set-aside that
// finished is marked and not walked again; a folder of that name that is not ours alone is no set-aside of ours.
TEST_F(ClaimedNameTest, ASetAsideStoppedHalfwayIsFinishedAndOnlyOnce) {
  const unsigned nobody = tolvkit::testing::kNobodyId;
  const std::string ws = dir_.file("ws");
  ASSERT_EQ(::mkdir(ws.c_str(), 0755), 0);
  const auto makeFolder = [](const std::string& path, mode_t mode, unsigned owner) {
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
    ASSERT_EQ(::chown(path.c_str(), owner, owner), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  };
  // Stopped halfway: the top taken over, the folders below not yet.
  const std::string halfway = ws + "/log.set-aside-h4lfwy";
  makeFolder(halfway, 0700, 0);
  makeFolder(halfway + "/log", 0700, 0);
  makeFolder(halfway + "/log/old", 0777, nobody);
  makeFolder(halfway + "/log/old/deeper", 0777, nobody);
  tolvkit::testing::writeFile(halfway + "/log/old/deeper/theirs", "theirs");
  ASSERT_EQ(::chmod((halfway + "/log/old/deeper/theirs").c_str(), 0666), 0);
  // Finished, then a folder in it given back by hand: no later call walks it again.
  makeFolder(ws + "/cache", 0777, nobody);
  const tolvkit::ScopedFd wsFd(tolvkit::Path(ws), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const std::string finished =
      tolvkit::setAsidePrivately(wsFd.getFd(), "cache", tolvkit::Path(ws + "/cache")).dirname().posix_str();
  makeFolder(finished + "/cache/given", 0777, nobody);
  // Another user's folder of such a name.
  makeFolder(ws + "/x.set-aside-theirs", 0777, nobody);
  makeFolder(ws + "/x.set-aside-theirs/inside", 0777, nobody);

  std::vector<std::string> done;
  for (const tolvkit::Path& path : tolvkit::finishSetAsides(wsFd.getFd(), tolvkit::Path(ws))) {
    done.push_back(path.posix_str());
  }

  EXPECT_EQ(done, std::vector<std::string>{halfway});
  const auto ownerAndMode = [](const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return std::to_string(st.st_uid) + " " + std::to_string(st.st_mode & 07777);
  };
  for (const char* folder : {"/log", "/log/old", "/log/old/deeper"}) {
    EXPECT_EQ(ownerAndMode(halfway + folder), "0 448") << folder;
  }
  EXPECT_EQ(ownerAndMode(halfway + "/log/old/deeper/theirs"), "0 438");
  EXPECT_EQ(tolvkit::testing::readFile(halfway + "/log/old/deeper/theirs"), "theirs");
  EXPECT_EQ(ownerAndMode(finished + "/cache/given"), std::to_string(nobody) + " 511");
  EXPECT_EQ(ownerAndMode(ws + "/x.set-aside-theirs/inside"), std::to_string(nobody) + " 511");
  EXPECT_TRUE(tolvkit::finishSetAsides(wsFd.getFd(), tolvkit::Path(ws)).empty()) << "finished again";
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
