#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <tolvkit/log/log_files.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/killed_at_step.h>
#include <tolvkit/testing/machine_needs.h>
#include <tolvkit/testing/other_user.h>
#include <tolvkit/testing/temp_dir.h>

// A namespace of its own: the unity build joins this file with others of the folder.
namespace log_files_test {

using tolvkit::log::compressLogFile;
using tolvkit::testing::readFile;
using tolvkit::testing::readGzipFile;
using tolvkit::testing::writeFile;

std::string noise(size_t size) {
  std::mt19937 random(7);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

struct stat lstatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

TEST(CompressLogFileTest, TheLogBecomesAGzipFileOfItsOwnerAlone) {
  struct Case {
    const char* what;
    std::string content;
    bool olderArchive;  // an archive of ours from before, readable by all
  };
  const Case cases[] = {
      {"empty", "", false},
      {"a line", "2026/01/02 03:04:05 +0000 [INFO] a line\n", false},
      {"several blocks that do not compress", noise(300 * 1024), false},
      {"over an older archive", std::string(200000, 'z'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tolvkit::testing::TempDir dir;
    const std::string log = dir.file("kernel.txt");
    writeFile(log, c.content);
    if (c.olderArchive) {
      writeFile(log + ".gz", "older");
      ASSERT_EQ(::chmod((log + ".gz").c_str(), 0644), 0);
    }
    ASSERT_EQ(compressLogFile(log), 0);
    EXPECT_FALSE(std::filesystem::exists(log));
    EXPECT_EQ(readGzipFile(log + ".gz"), std::optional<std::string>(c.content));
    EXPECT_EQ(lstatOf(log + ".gz").st_mode & 07777, 0600u);
  }
}

// What stops the compression leaves the log as it was and no archive beside it.
TEST(CompressLogFileTest, AFailureKeepsTheLog) {
  tolvkit::testing::TempDir dir;
  const std::string log = dir.file("kernel.txt");
  errno = 0;
  EXPECT_EQ(compressLogFile(log), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(std::filesystem::exists(log + ".gz"));

  writeFile(log, "kept");
  ASSERT_TRUE(std::filesystem::create_directory(log + ".gz"));
  errno = 0;
  EXPECT_EQ(compressLogFile(log), -1);
  EXPECT_EQ(errno, EISDIR);
  EXPECT_EQ(readFile(log), "kept");
  EXPECT_TRUE(std::filesystem::is_directory(log + ".gz"));
}

// Killed after any change it makes, the compression leaves the older archive or the whole new one, never a part
// of either, and the log until its archive is whole; compressing again then ends with the new archive alone.
TEST(CompressLogFileTest, AKillAtAnyPointLeavesAWholeArchive) {
  const std::string older = "the older archive's lines\n";
  const std::string lines = noise(200 * 1024);  // several blocks, each its own write
  bool killed = true;
  for (size_t point = 0; killed; ++point) {
    SCOPED_TRACE("killed after change " + std::to_string(point));
    tolvkit::testing::TempDir dir;
    const std::string log = dir.file("kernel.txt");
    writeFile(log, older);
    ASSERT_EQ(compressLogFile(log), 0);
    writeFile(log, lines);

    killed = tolvkit::testing::killedAfterChanges(point, [&] { compressLogFile(log); });
    const std::optional<std::string> archived = readGzipFile(log + ".gz");
    if (std::filesystem::exists(log)) {
      EXPECT_EQ(readFile(log), lines);
      EXPECT_TRUE(archived == older || archived == lines) << (archived ? archived->size() : 0);
    } else {
      EXPECT_EQ(archived, std::optional<std::string>(lines));
    }
    if (std::filesystem::exists(log)) {
      ASSERT_EQ(compressLogFile(log), 0);
    }
    EXPECT_EQ(readGzipFile(log + ".gz"), std::optional<std::string>(lines));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
  }
}

// A crash of the machine keeps a folder's changes only in the order they reached its disk: the archive's rename is
// synced, through the folder, before the log is removed, so no crash keeps the removal and loses the archive.
TEST(CompressLogFileTest, TheArchivesNameIsSyncedBeforeTheLogIsRemoved) {
  tolvkit::testing::TempDir dir;
  const std::string folder = std::filesystem::canonical(dir.path()).string();
  const std::string log = folder + "/kernel.txt";
  writeFile(log, "a line\n");
  const std::vector<tolvkit::testing::FileChange> changes =
      tolvkit::testing::fileChangesOf([&] { compressLogFile(log); });
  const auto indexOf = [&](const std::function<bool(const tolvkit::testing::FileChange&)>& is) {
    return std::find_if(changes.begin(), changes.end(), is) - changes.begin();
  };
  const auto renamed = indexOf([&](const tolvkit::testing::FileChange& c) {
    return c.call.rfind("rename", 0) == 0 && c.result == 0 &&
           c.paths == std::vector<std::string>{log + ".gz.partial", log + ".gz"};
  });
  const auto removed = indexOf([&](const tolvkit::testing::FileChange& c) {
    return (c.call == "unlink" || c.call == "unlinkat") && c.result == 0 && c.paths == std::vector<std::string>{log};
  });
  ASSERT_LT(renamed, static_cast<std::ptrdiff_t>(changes.size()));
  ASSERT_LT(removed, static_cast<std::ptrdiff_t>(changes.size()));
  ASSERT_LT(renamed, removed);
  const bool synced = std::any_of(changes.begin() + renamed, changes.begin() + removed, [&](const auto& c) {
    return (c.call == "fsync" || c.call == "fdatasync") && c.result == 0 && c.paths == std::vector<std::string>{folder};
  });
  EXPECT_TRUE(synced) << "the folder is not synced between the archive's rename and the log's removal";
  EXPECT_FALSE(std::filesystem::exists(log));
  EXPECT_EQ(readGzipFile(log + ".gz"), std::optional<std::string>("a line\n"));
}

// A user who may write in the log's folder plants names at the log and at its archive: what they point at is
// neither read nor written, only a log of root's own is compressed, and only into a file of root's own.
TEST(CompressLogFileTest, NamesPlantedInASharedFolderAreNeverFollowed) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot);  // to plant names as a second user (nobody)
  tolvkit::testing::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string folder = dir.file("log");
  tolvkit::testing::makeSharedFolderOfNobody(folder);
  // As a system file nobody may read, and one that sits in a folder nobody may enter.
  const std::string system = dir.file("system");
  writeFile(system, "root's secret\n");
  ASSERT_EQ(::chmod(system.c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(dir.file("private").c_str(), 0700), 0);
  const std::string hidden = dir.file("private/readable");
  writeFile(hidden, "root's hidden file\n");
  ASSERT_EQ(::chmod(hidden.c_str(), 0644), 0);
  const std::string log = folder + "/kernel.txt";
  const std::string mine = folder + "/mine";

  using Plant = std::function<int(const std::string& name)>;
  const Plant toSystem = [&](const std::string& name) { return ::symlink(system.c_str(), name.c_str()); };
  const Plant toHidden = [&](const std::string& name) { return ::symlink(hidden.c_str(), name.c_str()); };
  const Plant ownFile = [&](const std::string& name) {
    std::ofstream(name) << "user's\n";
    return 0;
  };
  const Plant hardLink = [&](const std::string& name) {
    if (!std::filesystem::exists(mine)) std::ofstream(mine) << "user's\n";
    return ::link(mine.c_str(), name.c_str());
  };
  struct Case {
    const char* what;
    const char* at;  // "log", "archive" or "partial" (the name the archive is written at first)
    Plant plant;
  };
  const Case cases[] = {
      {"a link to a system file at the log", "log", toSystem},
      {"a link to a hidden file at the log", "log", toHidden},
      {"the user's own file at the log", "log", ownFile},
      {"a hard link to the user's file at the log", "log", hardLink},
      {"a link to a system file at the archive", "archive", toSystem},
      {"a link to a hidden file at the archive", "archive", toHidden},
      {"the user's own file at the archive", "archive", ownFile},
      {"a hard link to the user's file at the archive", "archive", hardLink},
      {"a link to a system file at the partial archive", "partial", toSystem},
      {"the user's own file at the partial archive", "partial", ownFile},
      {"a hard link to the user's file at the partial archive", "partial", hardLink},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const bool atLog = std::string(c.at) == "log";
    if (!atLog) writeFile(log, "root's log\n");
    const std::string name = atLog ? log : std::string(c.at) == "archive" ? log + ".gz" : log + ".gz.partial";
    ASSERT_EQ(tolvkit::testing::runAsNobody([&] { return c.plant(name) == 0 ? 0 : 1; }), 0);

    EXPECT_EQ(compressLogFile(log), atLog ? -1 : 0);
    EXPECT_EQ(readFile(system), "root's secret\n");
    EXPECT_EQ(readFile(hidden), "root's hidden file\n");
    if (std::filesystem::exists(mine)) {
      EXPECT_EQ(readFile(mine), "user's\n");
    }
    if (atLog) {
      // The planted name is gone, nothing was made of it.
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(log)));
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(log + ".gz")));
    } else {
      EXPECT_FALSE(std::filesystem::exists(log));
      const struct stat st = lstatOf(log + ".gz");
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_uid, 0u);
      EXPECT_EQ(st.st_nlink, 1u);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      EXPECT_EQ(readGzipFile(log + ".gz"), std::optional<std::string>("root's log\n"));
      // Whatever was planted is gone: the archive is root's own file alone.
      for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        EXPECT_TRUE(entry.path() == log + ".gz" || entry.path() == mine) << entry.path();
      }
    }
    for (const auto& entry : std::filesystem::directory_iterator(folder)) std::filesystem::remove(entry.path());
  }
}

// A log of ours given a further name elsewhere gets a file of its own back at its name, holding what it held; the
// file the other name leads to is left as it was. Anything else at the name is left to the opener.
TEST(CarryLinkedLogTest, ALogWithASecondNameIsCarriedIntoAFileOfItsOwn) {
  struct Case {
    const char* what;
    std::function<void(const std::string& log, const std::string& other)> scene;
    int result;
  };
  const std::string lines = noise(100 * 1024);  // several blocks
  const Case cases[] = {
      {"a second name elsewhere",
       [&](const std::string& log, const std::string& other) {
         writeFile(log, lines);
         ASSERT_EQ(::link(log.c_str(), other.c_str()), 0);
       },
       1},
      {"a second name and a copy a killed call left",
       [&](const std::string& log, const std::string& other) {
         writeFile(log, lines);
         writeFile(log + ".one-name", "half");
         ASSERT_EQ(::link(log.c_str(), other.c_str()), 0);
       },
       1},
      {"one name", [&](const std::string& log, const std::string&) { writeFile(log, lines); }, 0},
      {"missing", [](const std::string&, const std::string&) {}, 0},
      {"a symbolic link",
       [](const std::string& log, const std::string& other) {
         writeFile(other, "elsewhere");
         ASSERT_EQ(::symlink(other.c_str(), log.c_str()), 0);
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tolvkit::testing::TempDir dir;
    ASSERT_TRUE(std::filesystem::create_directory(dir.file("log")));
    const std::string log = dir.file("log/log.txt");
    const std::string other = dir.file("other");
    c.scene(log, other);
    const bool existed = std::filesystem::exists(std::filesystem::symlink_status(log));
    struct stat before {};
    if (existed) before = lstatOf(log);
    const std::optional<std::string> elsewhere =
        std::filesystem::exists(other) ? std::optional<std::string>(readFile(other)) : std::nullopt;
    const int folder = ::open(dir.file("log").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    long long carried = -1;
    EXPECT_EQ(tolvkit::log::carryLinkedLog(folder, "log.txt", carried), c.result);
    ::close(folder);
    EXPECT_FALSE(std::filesystem::exists(log + ".one-name"));
    if (elsewhere) {
      EXPECT_EQ(readFile(other), *elsewhere);
    }
    if (c.result == 1) {
      EXPECT_EQ(carried, static_cast<long long>(lines.size()));
      EXPECT_TRUE(readFile(log) == lines);
      const struct stat after = lstatOf(log);
      EXPECT_EQ(after.st_nlink, 1u);
      EXPECT_EQ(after.st_mode & 07777, 0600u);
      EXPECT_EQ(lstatOf(other).st_nlink, 1u);
    } else if (existed) {
      const struct stat after = lstatOf(log);
      EXPECT_TRUE(after.st_ino == before.st_ino && after.st_nlink == before.st_nlink);
    }
  }
}

// Killed after any change it makes, the carrying leaves the linked log or the whole copy at the name, and carrying
// again then ends with the copy alone.
TEST(CarryLinkedLogTest, AKillAtAnyPointLeavesTheWholeHistoryAtTheName) {
  const std::string lines = noise(200 * 1024);
  bool killed = true;
  for (size_t point = 0; killed; ++point) {
    SCOPED_TRACE("killed after change " + std::to_string(point));
    tolvkit::testing::TempDir dir;
    ASSERT_TRUE(std::filesystem::create_directory(dir.file("log")));
    const std::string log = dir.file("log/log.txt");
    writeFile(log, lines);
    ASSERT_EQ(::link(log.c_str(), dir.file("other").c_str()), 0);
    const int folder = ::open(dir.file("log").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    long long carried = 0;
    killed =
        tolvkit::testing::killedAfterChanges(point, [&] { tolvkit::log::carryLinkedLog(folder, "log.txt", carried); });
    EXPECT_TRUE(readFile(log) == lines);
    EXPECT_GE(tolvkit::log::carryLinkedLog(folder, "log.txt", carried), 0);
    ::close(folder);
    EXPECT_TRUE(readFile(log) == lines);
    EXPECT_EQ(lstatOf(log).st_nlink, 1u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.file("log")), {}), 1);
    EXPECT_TRUE(readFile(dir.file("other")) == lines);
  }
}

}  // namespace log_files_test
