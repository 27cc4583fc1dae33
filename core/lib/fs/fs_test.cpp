#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <tolvkit/exception/classes.h>
#include <tolvkit/fs/align.h>
#include <tolvkit/fs/dir.h>
#include <tolvkit/fs/file_size.h>
#include <tolvkit/fs/same_file.h>
#include <tolvkit/scoped_resource/scoped_fd.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/folder_chain.h>
#include <tolvkit/testing/machine_needs.h>
#include <tolvkit/testing/open_file_limit.h>
#include <tolvkit/testing/other_user.h>
#include <tolvkit/testing/temp_dir.h>

namespace ex = tolvkit::exception;
namespace fs = std::filesystem;
using tolvkit::Path;

namespace {

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

bool isDir(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void writeFile(const std::string& path, const std::string& content) { std::ofstream(path) << content; }

mode_t currentUmask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

std::string suffixAfterPrefix(const std::exception& e) {
  const std::string what = e.what();
  return what.substr(what.find(' ') + 1);
}

TEST(AlignTest, Table) {
  struct Case {
    uint64_t x;
    bool aligned;
    uint64_t down, up;
  };
  const Case cases[] = {
      {0, true, 0, 0},          {1, false, 0, 4096},       {4095, false, 0, 4096},
      {4096, true, 4096, 4096}, {4097, false, 4096, 8192}, {1ULL << 40, true, 1ULL << 40, 1ULL << 40},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tolvkit::is_aligned(c.x), c.aligned) << c.x;
    EXPECT_EQ(tolvkit::lalign(c.x), c.down) << c.x;
    EXPECT_EQ(tolvkit::ralign(c.x), c.up) << c.x;
  }
}

TEST(MkdirRecursiveTest, CreatesMissingChainAndIsRepeatable) {
  tolvkit::testing::TempDir dir;
  const Path base(dir.path());
  const Path made = tolvkit::mkdirRecursive(base, Path("a/b"));
  EXPECT_EQ(made.posix_str(), dir.path() + "/a/b");
  EXPECT_TRUE(isDir(dir.file("a/b")));
  EXPECT_EQ(modeOf(dir.file("a")), 0755 & ~currentUmask());
  EXPECT_EQ(modeOf(dir.file("a/b")), 0755 & ~currentUmask());
  EXPECT_EQ(tolvkit::mkdirRecursive(base, Path("a/b")).posix_str(), made.posix_str());
  EXPECT_EQ(tolvkit::mkdirRecursive(base, Path("a/b/c/")).posix_str(), dir.path() + "/a/b/c/");
  EXPECT_TRUE(isDir(dir.file("a/b/c")));
  // An empty relative part names the base itself.
  EXPECT_EQ(tolvkit::mkdirRecursive(base, Path()).posix_str(), dir.path());
  // An absolute relative part no longer than the base creates nothing.
  EXPECT_EQ(tolvkit::mkdirRecursive(base, Path("/q")).posix_str(), "/q");
  EXPECT_FALSE(Path("/q").exists());
}

TEST(MkdirRecursiveTest, Errors) {
  tolvkit::testing::TempDir dir;
  try {
    tolvkit::mkdirRecursive(Path("rel/base"), Path("a"));
    FAIL() << "not thrown";
  } catch (const ex::InvalidArgument& e) {
    EXPECT_EQ(suffixAfterPrefix(e), "Invalid path base[rel/base]");
  }

  writeFile(dir.file("a"), "");
  try {
    tolvkit::mkdirRecursive(Path(dir.path()), Path("a/b"));
    FAIL() << "not thrown";
  } catch (const ex::Exception& e) {
    EXPECT_EQ(e.getExceptionName(), "tolvkit::exception::Exception");
    EXPECT_EQ(suffixAfterPrefix(e), "path[" + dir.path() + "/a] exists but not directory");
  }

  ::symlink(dir.path().c_str(), dir.file("link").c_str());
  EXPECT_THROW(tolvkit::mkdirRecursive(Path(dir.path()), Path("link/b")), ex::Exception);
  EXPECT_FALSE(fs::exists(dir.file("b")));

  try {
    tolvkit::mkdirRecursive(Path(dir.file("missing")), Path("a/b"));
    FAIL() << "not thrown";
  } catch (const ex::FileNotExist& e) {
    EXPECT_NE(std::string(e.what()).find("failed to create directory[" + dir.path() + "/missing/a], errno=[2/"),
              std::string::npos)
        << e.what();
  }
}

TEST(PrepareDirTest, CreatesParentsOnly) {
  tolvkit::testing::TempDir dir;
  const Path file = tolvkit::prepareDir(Path(dir.path()), Path("d/f.json"));
  EXPECT_EQ(file.posix_str(), dir.path() + "/d/f.json");
  EXPECT_TRUE(isDir(dir.file("d")));
  EXPECT_FALSE(fs::exists(dir.file("d/f.json")));
  EXPECT_EQ(tolvkit::prepareDir(Path(dir.path()), Path("top.json")).posix_str(), dir.path() + "/top.json");
  try {
    tolvkit::prepareDir(Path(dir.path()), Path());
    FAIL() << "not thrown";
  } catch (const ex::InvalidArgument& e) {
    EXPECT_EQ(suffixAfterPrefix(e), "Invalid path base[" + dir.path() + "], file[]");
  }
  EXPECT_THROW(tolvkit::prepareDir(Path("x"), Path("f")), ex::InvalidArgument);
}

TEST(PrepareDirTest, CreatesWithTheGivenModeAndLeavesExistingOnes) {
  tolvkit::testing::TempDir dir;
  fs::create_directory(dir.file("old"));
  fs::permissions(dir.file("old"), fs::perms(0755));
  tolvkit::prepareDir(Path(dir.path()), Path("old/new/deeper/f"), 0700);
  EXPECT_EQ(fs::status(dir.file("old/new")).permissions(), fs::perms(0700));
  EXPECT_EQ(fs::status(dir.file("old/new/deeper")).permissions(), fs::perms(0700));
  EXPECT_EQ(fs::status(dir.file("old")).permissions(), fs::perms(0755));
}

TEST(DirTreeTest, RemoveAndCopy) {
  tolvkit::testing::TempDir dir;
  EXPECT_NO_THROW(tolvkit::rmdir_recursively(Path(dir.file("missing"))));
  fs::create_directories(dir.file("src/sub"));
  writeFile(dir.file("src/sub/f"), "data");
  writeFile(dir.file("src/g"), "g");

  tolvkit::cpdir_recursively(Path(dir.file("src")), Path(dir.file("dst")));
  std::ifstream copied(dir.file("dst/sub/f"));
  std::string content;
  copied >> content;
  EXPECT_EQ(content, "data");
  EXPECT_TRUE(fs::exists(dir.file("dst/g")));
  EXPECT_THROW(tolvkit::cpdir_recursively(Path(dir.file("src")), Path(dir.file("dst"))), fs::filesystem_error);

  tolvkit::rmdir_recursively(Path(dir.file("src")));
  EXPECT_FALSE(fs::exists(dir.file("src")));
  EXPECT_TRUE(fs::exists(dir.file("dst/sub/f")));
}

TEST(ChmodRecursivelyTest, SetsTreeAndSkipsSymbolicLinks) {
  tolvkit::testing::TempDir dir;
  fs::create_directories(dir.file("tree/sub/deeper"));
  fs::create_directories(dir.file("outside/inner"));
  writeFile(dir.file("tree/f"), "");
  writeFile(dir.file("tree/sub/deeper/g"), "");
  writeFile(dir.file("outside/target"), "");
  writeFile(dir.file("outside/inner/h"), "");
  ::chmod(dir.file("outside/target").c_str(), 0604);
  ::chmod(dir.file("outside/inner").c_str(), 0711);
  ::chmod(dir.file("outside/inner/h").c_str(), 0640);
  ASSERT_EQ(::symlink(dir.file("outside/target").c_str(), dir.file("tree/sub/file_link").c_str()), 0);
  ASSERT_EQ(::symlink(dir.file("outside/inner").c_str(), dir.file("tree/dir_link").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", dir.file("tree/dangling").c_str()), 0);

  tolvkit::chmod_recursively(Path(dir.file("tree")), fs::perms(0750));

  for (const char* inside : {"tree", "tree/f", "tree/sub", "tree/sub/deeper", "tree/sub/deeper/g"}) {
    EXPECT_EQ(modeOf(dir.file(inside)), 0750U) << inside;
  }
  EXPECT_EQ(modeOf(dir.file("outside/target")), 0604U);
  EXPECT_EQ(modeOf(dir.file("outside/inner")), 0711U);
  EXPECT_EQ(modeOf(dir.file("outside/inner/h")), 0640U);

  // A link handed in as the root changes nothing either.
  tolvkit::chmod_recursively(Path(dir.file("tree/dir_link")), fs::perms(0700));
  EXPECT_EQ(modeOf(dir.file("outside/inner")), 0711U);
  EXPECT_EQ(modeOf(dir.file("outside/inner/h")), 0640U);

  // A single file is changed alone; a missing path is a file-system error.
  tolvkit::chmod_recursively(Path(dir.file("tree/f")), fs::perms(0600));
  EXPECT_EQ(modeOf(dir.file("tree/f")), 0600U);
  EXPECT_THROW(tolvkit::chmod_recursively(Path(dir.file("missing")), fs::perms(0700)), fs::filesystem_error);
}

// What an older release left readable loses its group and other bits, the owner's stay; links
// and what they point to are left alone.
TEST(RestrictToOwnerTest, TakesGroupAndOtherBitsBelowThePathAndFollowsNoLink) {
  tolvkit::testing::TempDir dir;
  fs::create_directories(dir.file("tree/sub"));
  fs::create_directories(dir.file("outside"));
  writeFile(dir.file("tree/f"), "");
  writeFile(dir.file("tree/sub/g"), "");
  writeFile(dir.file("tree/sub/mine"), "");
  writeFile(dir.file("outside/target"), "");
  ::chmod(dir.file("tree").c_str(), 0755);
  ::chmod(dir.file("tree/sub").c_str(), 01777);
  ::chmod(dir.file("tree/f").c_str(), 0644);
  ::chmod(dir.file("tree/sub/g").c_str(), 0777);
  ::chmod(dir.file("tree/sub/mine").c_str(), 0400);
  ::chmod(dir.file("outside").c_str(), 0755);
  ::chmod(dir.file("outside/target").c_str(), 0644);
  ASSERT_EQ(::symlink(dir.file("outside/target").c_str(), dir.file("tree/file_link").c_str()), 0);
  ASSERT_EQ(::symlink(dir.file("outside").c_str(), dir.file("tree/sub/dir_link").c_str()), 0);

  tolvkit::restrictToOwner(Path(dir.file("tree")));

  const std::pair<const char*, mode_t> expected[] = {
      {"tree", 0700},          {"tree/sub", 01700}, {"tree/f", 0600},        {"tree/sub/g", 0700},
      {"tree/sub/mine", 0400}, {"outside", 0755},   {"outside/target", 0644}};
  for (const auto& [path, mode] : expected) EXPECT_EQ(modeOf(dir.file(path)), mode) << path;
  EXPECT_THROW(tolvkit::restrictToOwner(Path(dir.file("missing"))), fs::filesystem_error);
}

// Without the process file system the C library cannot change an entry's bits without following it
// (EOPNOTSUPP): folders, files and FIFOs are then tightened through their own descriptors, links still left
// alone, and an entry that cannot be opened without effects (a device) fails the walk instead of staying open.
TEST(RestrictToOwnerTest, TightensWhereBitsCannotBeChangedWithoutFollowing) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot);  // a private mount namespace without the process file system
  const struct {
    const char* what;
    bool withDevice;
    bool succeeds;
  } cases[] = {{"folders, files and a FIFO", false, true}, {"a device among them", true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tolvkit::testing::TempDir dir;
    fs::create_directories(dir.file("tree/sub"));
    writeFile(dir.file("tree/f"), "");
    writeFile(dir.file("tree/sub/g"), "");
    writeFile(dir.file("outside"), "");
    ASSERT_EQ(::mkfifo(dir.file("tree/sub/fifo").c_str(), 0666), 0);
    ASSERT_EQ(::symlink(dir.file("outside").c_str(), dir.file("tree/link").c_str()), 0);
    if (c.withDevice) {
      ASSERT_EQ(::mknod(dir.file("tree/null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    }
    for (const char* loose : {"tree", "tree/sub", "tree/f", "tree/sub/g", "tree/sub/fifo", "outside"}) {
      ASSERT_EQ(::chmod(dir.file(loose).c_str(), 0777), 0);
    }
    const std::string tree = dir.file("tree");
    const pid_t pid = ::fork();
    if (pid == 0) {
      // A slave copy: the machine's unmounts reach it, so it keeps no other test's file system alive.
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0 ||
          ::umount2("/proc", MNT_DETACH) != 0) {
        ::_exit(77);
      }
      // The case at hand: the library's way without following needs the process file system.
      if (::fchmodat(AT_FDCWD, tree.c_str(), 0777, AT_SYMLINK_NOFOLLOW) == 0 || errno != EOPNOTSUPP) ::_exit(78);
      try {
        tolvkit::restrictToOwner(Path(tree));
      } catch (const fs::filesystem_error&) {
        ::_exit(1);
      }
      ::_exit(0);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 77) << "the kernel refused root a mount namespace without /proc";
    ASSERT_NE(WEXITSTATUS(status), 78) << "changing bits without following works without /proc here";
    EXPECT_EQ(WEXITSTATUS(status), c.succeeds ? 0 : 1) << "a walk that left entries open reports success";
    if (!c.succeeds) continue;
    for (const char* tightened : {"tree", "tree/sub", "tree/sub/g", "tree/f", "tree/sub/fifo"}) {
      EXPECT_EQ(modeOf(dir.file(tightened)), 0700U) << tightened;
    }
    EXPECT_EQ(modeOf(dir.file("outside")), 0777U);
  }
}

// Files that lost bits and were picked get new files with the same content, holes kept and only the owner's bits;
// a descriptor opened before reads nothing written through the name after. Files not picked, files that were
// private already and links keep what they were.
TEST(RestrictToOwnerTest, PickedFilesThatWereOpenGetNewFilesWithTheirContent) {
  tolvkit::testing::TempDir dir;
  fs::create_directories(dir.file("tree/sub"));
  writeFile(dir.file("outside"), "outside");
  const struct {
    const char* name;
    mode_t mode;
    bool picked;
    bool renewed;
  } rows[] = {{"tree/lock", 0644, true, true},
              {"tree/sub/cache", 0666, true, true},
              {"tree/sub/data", 0644, false, false},
              {"tree/private", 0600, true, false},
              {"tree/sub/link", 0644, true, false}};
  std::vector<std::unique_ptr<tolvkit::ScopedFd>> before;
  std::vector<ino_t> inodes;
  for (const auto& row : rows) {
    const std::string path = dir.file(row.name);
    if (std::string(row.name) == "tree/sub/link") {
      ASSERT_EQ(::symlink(dir.file("outside").c_str(), path.c_str()), 0);
    } else {
      writeFile(path, "old " + std::string(row.name));
      ASSERT_EQ(::chmod(path.c_str(), row.mode), 0);
    }
    before.push_back(std::make_unique<tolvkit::ScopedFd>(Path(path), O_RDONLY));
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    inodes.push_back(st.st_ino);
  }
  ::chmod(dir.file("tree").c_str(), 0755);

  std::vector<std::string> asked;
  tolvkit::restrictToOwner(Path(dir.file("tree")), [&](const Path& file) {
    asked.push_back(file.posix_str());
    return file.basename().posix_str() != "data";
  });

  EXPECT_EQ(asked.size(), 3u);  // the files that lost bits, and only they
  for (size_t i = 0; i < std::size(rows); ++i) {
    const auto& row = rows[i];
    const std::string path = dir.file(row.name);
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_ino != inodes[i], row.renewed) << row.name;
    if (S_ISLNK(st.st_mode)) continue;
    EXPECT_EQ(st.st_mode & 07777, row.mode & 0700) << row.name;
    EXPECT_EQ(tolvkit::testing::readFile(path), "old " + std::string(row.name)) << row.name;
    writeFile(path, "new");
    char buffer[3] = {};
    EXPECT_EQ(before[i]->pread(buffer, 3, 0), 3u);
    EXPECT_EQ(std::string(buffer, 3) == "new", !row.renewed) << row.name;
  }
  EXPECT_FALSE(fs::exists(dir.file("tree/lock.renew")));
}

// A renewal cut short (here the disk was full while a large image was copied) leaves no copy behind and is taken up
// by the next walk, once there is room: the picked files get their new files with all their content then.
TEST(RestrictToOwnerTest, ARenewalCutShortIsTakenUpByTheNextWalk) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot);  // a small file system of its own
  tolvkit::testing::TempDir dir;
  const std::string volume = dir.file("volume");
  fs::create_directories(volume);
  ASSERT_EQ(::mount("tmpfs", volume.c_str(), "tmpfs", 0, "size=8m"), 0) << errno;
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{volume};
  const std::string tree = volume + "/tree";
  fs::create_directories(tree);
  const std::string image = std::string(3 << 20, 'i');
  writeFile(tree + "/image", image);
  writeFile(tree + "/lock", "lock");
  writeFile(volume + "/filler", std::string(4 << 20, 'f'));
  for (const char* name : {"", "/image", "/lock"}) ASSERT_EQ(::chmod((tree + name).c_str(), 0755), 0);
  tolvkit::ScopedFd before(Path(tree + "/image"), O_RDONLY);
  struct stat old {};
  ASSERT_EQ(::fstat(before.getFd(), &old), 0);
  const auto pick = [](const Path&) { return true; };

  EXPECT_THROW(tolvkit::restrictToOwner(Path(tree), pick), ex::Exception);
  EXPECT_FALSE(fs::exists(tree + "/image.renew"));
  EXPECT_EQ(modeOf(tree), 0700U);

  fs::remove(volume + "/filler");
  tolvkit::restrictToOwner(Path(tree), pick);
  struct stat st {};
  ASSERT_EQ(::stat((tree + "/image").c_str(), &st), 0);
  EXPECT_NE(st.st_ino, old.st_ino) << "the image's renewal was never taken up";
  EXPECT_EQ(st.st_mode & 07777, 0700U);
  EXPECT_EQ(tolvkit::testing::readFile(tree + "/image"), image);
  EXPECT_EQ(tolvkit::testing::readFile(tree + "/lock"), "lock");
  EXPECT_EQ(modeOf(tree + "/lock"), 0700U);
  writeFile(tree + "/image", "new");
  char buffer[3] = {};
  EXPECT_EQ(before.pread(buffer, 3, 0), 3u);
  EXPECT_EQ(std::string(buffer, 3), "iii");
}

// A picked file left private by its bits with a half-written copy beside it, by a renewal killed in its midst, is
// renewed by the next walk with its whole content.
TEST(RestrictToOwnerTest, AFileWithAHalfWrittenCopyBesideItIsRenewed) {
  tolvkit::testing::TempDir dir;
  fs::create_directories(dir.file("tree"));
  writeFile(dir.file("tree/cache"), "the whole cache");
  writeFile(dir.file("tree/cache.renew"), "the wh");
  ASSERT_EQ(::chmod(dir.file("tree/cache").c_str(), 0600), 0);
  ASSERT_EQ(::chmod(dir.file("tree/cache.renew").c_str(), 0600), 0);
  const tolvkit::ScopedFd before(Path(dir.file("tree/cache")), O_RDONLY);
  struct stat old {};
  ASSERT_EQ(::fstat(before.getFd(), &old), 0);

  tolvkit::restrictToOwner(Path(dir.file("tree")),
                           [](const Path& file) { return file.basename().posix_str() == "cache"; });

  struct stat st {};
  ASSERT_EQ(::stat(dir.file("tree/cache").c_str(), &st), 0);
  EXPECT_NE(st.st_ino, old.st_ino);
  EXPECT_EQ(tolvkit::testing::readFile(dir.file("tree/cache")), "the whole cache");
  EXPECT_FALSE(fs::exists(dir.file("tree/cache.renew")));
}

TEST(RestrictToOwnerTest, RenewedFilesKeepTheirHoles) {
  tolvkit::testing::TempDir dir;
  const std::string path = dir.file("cache");
  {
    tolvkit::ScopedFd cache(Path(path), O_WRONLY | O_CREAT, 0644);
    cache.pwrite("head", 4, 0);
    cache.pwrite("tail", 4, (8 << 20) - 4);
  }
  tolvkit::restrictToOwner(Path(dir.path()), [](const Path&) { return true; });
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 8 << 20);
  EXPECT_LT(st.st_blocks * 512, 1 << 20);  // the 8 MiB between are still a hole
  const std::string content = tolvkit::testing::readFile(path);
  EXPECT_EQ(content.substr(0, 4), "head");
  EXPECT_EQ(content.substr(content.size() - 4), "tail");
  EXPECT_EQ(content.find_first_not_of('\0', 4), content.size() - 4);
}

// A tree deeper than the open-file limit (here 256; systemd's default is 1024) is changed all the way
// down, each folder through its parent's descriptor.
TEST(RestrictToOwnerTest, AChainDeeperThanTheOpenFileLimitIsChangedAllTheWayDown) {
  constexpr size_t kDepth = 600;
  const struct {
    const char* what;
    std::function<void(const Path& tree)> change;
  } walks[] = {
      {"restrictToOwner", [](const Path& tree) { tolvkit::restrictToOwner(tree); }},
      {"chmod_recursively", [](const Path& tree) { tolvkit::chmod_recursively(tree, fs::perms(0700)); }},
  };
  for (const auto& walk : walks) {
    SCOPED_TRACE(walk.what);
    tolvkit::testing::TempDir dir;
    const std::string tree = dir.file("tree");
    ASSERT_EQ(::mkdir(tree.c_str(), 0755), 0);
    struct RemoveChain {
      std::string top;
      ~RemoveChain() { EXPECT_TRUE(tolvkit::testing::removeFolderChain(top)) << top; }
    } removeChain{tree};
    const int bottom = tolvkit::testing::makeFolderChain(tree, kDepth, 0755);
    ASSERT_GE(bottom, 0) << std::strerror(errno);
    ::close(bottom);
    {
      const tolvkit::testing::ScopedOpenFileLimit limit(256);
      ASSERT_EQ(limit.refusal(), "");
      try {
        walk.change(Path(tree));
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
    }
    const std::vector<struct stat> chain = tolvkit::testing::folderChain(tree);
    EXPECT_EQ(chain.size(), kDepth);
    size_t unchanged = 0;
    for (const struct stat& st : chain) unchanged += (st.st_mode & 07777) == 0700 ? 0 : 1;
    EXPECT_EQ(unchanged, 0u) << "folders of the chain that kept their bits";
  }
}

// A tree taken over goes whole: files, links (their folders untouched), FIFOs, wide folders and a chain deeper than
// the open-file limit, each folder through a descriptor of its parent's; a missing entry is no error.
TEST(RemoveTakenOverTreeTest, RemovesEveryEntryAndAChainDeeperThanTheOpenFileLimitNeverFollowingALink) {
  constexpr int kDepth = 600;
  tolvkit::testing::TempDir dir;
  const std::string outside = dir.file("outside");
  fs::create_directories(outside);
  writeFile(outside + "/kept", "kept");
  const std::string tree = dir.file("tree");
  fs::create_directories(tree + "/wide");
  for (int i = 0; i < 40; ++i) {
    fs::create_directories(tree + "/wide/" + std::to_string(i) + "/in");
    writeFile(tree + "/wide/" + std::to_string(i) + "/in/file", "x");
  }
  ASSERT_EQ(::symlink(outside.c_str(), (tree + "/link").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (tree + "/wide/0/link").c_str()), 0);
  ASSERT_EQ(::mkfifo((tree + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((tree + "/chain").c_str(), 0700), 0);
  const int bottom = tolvkit::testing::makeFolderChain(tree + "/chain", kDepth, 0700);
  ASSERT_GE(bottom, 0) << std::strerror(errno);
  const int deepest = ::openat(bottom, "deepest", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  EXPECT_GE(deepest, 0) << std::strerror(errno);
  ::close(deepest);
  ::close(bottom);
  const tolvkit::ScopedFd parent(Path(dir.path()), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  {
    const tolvkit::testing::ScopedOpenFileLimit limit(256);
    ASSERT_EQ(limit.refusal(), "");
    try {
      tolvkit::removeTakenOverTree(parent.getFd(), "tree", Path(tree));
      tolvkit::removeTakenOverTree(parent.getFd(), "tree", Path(tree));
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
  struct stat st {};
  EXPECT_NE(::lstat(tree.c_str(), &st), 0) << "the tree is still there";
  EXPECT_EQ(tolvkit::testing::readFile(outside + "/kept"), "kept");
  if (::lstat(tree.c_str(), &st) == 0) tolvkit::testing::removeFolderChain(tree + "/chain");
}

// The folders of a tree an older release left open, owned by `owner`, with a file: tree/one/moving/file, tree/two.
// Descriptors of them, opened before the walk, stand for what their user's processes kept: the kernel judges a name
// added or moved through one by who does it, whoever opened it.
struct OpenTree {
  OpenTree(const tolvkit::testing::TempDir& dir, unsigned owner) : tree(dir.file("tree")) {
    fs::create_directories(tree + "/one/moving");
    fs::create_directories(tree + "/two");
    writeFile(tree + "/one/moving/file", "");
    for (const char* name : {"", "/one", "/one/moving", "/two"}) {
      EXPECT_EQ(::chmod((tree + name).c_str(), 0755), 0) << name;
      if (*name != '\0') {
        EXPECT_EQ(::chown((tree + name).c_str(), owner, owner), 0) << name;
      }
      kept.push_back(std::make_unique<tolvkit::ScopedFd>(Path(tree + name), O_RDONLY | O_DIRECTORY));
    }
    EXPECT_EQ(::chmod((tree + "/one/moving/file").c_str(), 0644), 0);
    EXPECT_EQ(::chown((tree + "/one/moving/file").c_str(), owner, owner), 0);
  }
  int fdOf(size_t index) const { return kept[index]->getFd(); }

  std::string tree;
  std::vector<std::unique_ptr<tolvkit::ScopedFd>> kept;  // the tree, one, one/moving, two
};

// The user's folders are taken over before the walk lists them: the user, moving a folder between two of theirs
// while the walk is in it, moves nothing, and the walk finishes. Only the walker moves its own (here through the
// renewal's pick, which runs inside the walk): that fails the walk (ESTALE), rather than have it go on in the folder
// it then finds above.
TEST(RestrictToOwnerTest, AFolderMovedWhileTheWalkIsInIt) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot);  // another user's folders
  const struct {
    const char* what;
    unsigned owner;  // of the folders below the tree and the mover
    int moved;       // the errno of the move, 0 when it was made
  } cases[] = {{"another user's folders, moved by that user", tolvkit::testing::kNobodyId, EACCES},
               {"the walker's own, moved by the walker", 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tolvkit::testing::TempDir dir;
    const OpenTree open(dir, c.owner);
    int moved = -1;
    try {
      tolvkit::restrictToOwner(Path(open.tree), [&](const Path& file) {
        if (file.posix_str() == open.tree + "/one/moving/file") {
          moved = tolvkit::testing::runAsUser(c.owner, c.owner, [&] {
            return ::renameat(open.fdOf(1), "moving", open.fdOf(3), "moving") == 0 ? 0 : errno;
          });
        }
        return false;
      });
      EXPECT_NE(c.moved, 0) << "the walk went on above a folder moved away";
    } catch (const fs::filesystem_error& e) {
      EXPECT_EQ(c.moved, 0) << e.what();
      EXPECT_EQ(e.code().value(), ESTALE) << e.what();
      EXPECT_NE(std::string(e.what()).find(open.tree + "/one/moving"), std::string::npos) << e.what();
    }
    EXPECT_EQ(moved, c.moved) << std::strerror(moved);
    if (c.moved == 0) continue;
    EXPECT_EQ(modeOf(open.tree + "/one/moving/file"), 0600U);
    for (const char* name : {"", "/one", "/one/moving", "/two"}) {
      struct stat st {};
      ASSERT_EQ(::lstat((open.tree + name).c_str(), &st), 0) << name;
      EXPECT_EQ(st.st_uid, 0U) << name;
      EXPECT_EQ(st.st_mode & 07777, 0700U) << name;
    }
  }
}

// Once the walk is done, another user's folders in the tree are no longer theirs: through the descriptors they kept
// (their working folder, say) they can neither add names nor give bits back, also to a folder that was private to
// them already. Their files are left theirs.
TEST(RestrictToOwnerTest, AnotherUsersFolderIsNoLongerTheirsAfterTheWalk) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot);  // another user's folders
  tolvkit::testing::TempDir dir;
  const unsigned nobody = tolvkit::testing::kNobodyId;
  const OpenTree open(dir, nobody);
  ASSERT_EQ(::chmod((open.tree + "/two").c_str(), 0700), 0);

  tolvkit::restrictToOwner(Path(open.tree));

  for (size_t i = 1; i < open.kept.size(); ++i) {
    SCOPED_TRACE(open.kept[i]->getPath().posix_str());
    const int fd = open.fdOf(i);
    const int added = tolvkit::testing::runAsNobody([&] {
      const int made = ::openat(fd, "added", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      return made >= 0 ? 0 : errno;
    });
    EXPECT_EQ(added, EACCES) << std::strerror(added);
    EXPECT_EQ(tolvkit::testing::runAsNobody([&] { return ::fchmod(fd, 0777) == 0 ? 0 : errno; }), EPERM);
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_EQ(st.st_uid, 0U);
    EXPECT_EQ(st.st_mode & 07777, 0700U);
  }
  struct stat file {};
  ASSERT_EQ(::lstat((open.tree + "/one/moving/file").c_str(), &file), 0);
  EXPECT_EQ(file.st_uid, nobody);
  EXPECT_EQ(file.st_mode & 07777, 0600U);
}

// A second name in the tree of a file elsewhere (a user's, as a Mac lets any user make one to a file of root's) keeps
// the file's bits and is told to the caller; the name's folder is closed all the same. A picked one is renewed: the
// tree's name gets a private file of its own, the one elsewhere stays as it was.
TEST(RestrictToOwnerTest, ANameWithASecondOneLeavesTheFileElsewhereAsItWas) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot);  // another user's folder
  const struct {
    const char* what;
    unsigned folderOwner;
    bool picked;
  } cases[] = {{"in another user's folder", tolvkit::testing::kNobodyId, false},
               {"in a folder of the walker's", 0, false},
               {"picked for renewal", tolvkit::testing::kNobodyId, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tolvkit::testing::TempDir dir;
    const std::string tree = dir.file("tree");
    const std::string elsewhere = dir.file("elsewhere");
    fs::create_directories(tree + "/theirs");
    writeFile(elsewhere, "root's");
    ASSERT_EQ(::chmod(elsewhere.c_str(), 0644), 0);
    ASSERT_EQ(::chmod((tree + "/theirs").c_str(), 0777), 0);
    ASSERT_EQ(::chown((tree + "/theirs").c_str(), c.folderOwner, c.folderOwner), 0);
    const std::string linked = tree + "/theirs/cache";
    ASSERT_EQ(::link(elsewhere.c_str(), linked.c_str()), 0);
    struct stat before {};
    ASSERT_EQ(::lstat(elsewhere.c_str(), &before), 0);

    const std::vector<Path> left = tolvkit::restrictToOwner(Path(tree), [&](const Path&) { return c.picked; });

    struct stat after {};
    ASSERT_EQ(::lstat(elsewhere.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, 0644U) << "the walk changed a file elsewhere through its second name";
    EXPECT_EQ(tolvkit::testing::readFile(elsewhere), "root's");
    EXPECT_EQ(modeOf(tree + "/theirs"), 0700U);
    struct stat name {};
    ASSERT_EQ(::lstat(linked.c_str(), &name), 0);
    EXPECT_EQ(name.st_ino != before.st_ino, c.picked);
    if (c.picked) {
      EXPECT_TRUE(left.empty());
      EXPECT_EQ(name.st_mode & 07777, 0600U);
      EXPECT_EQ(tolvkit::testing::readFile(linked), "root's");
      continue;
    }
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].posix_str(), linked);
    const std::string note = tolvkit::linkedLeftNote(Path(tree), left);
    EXPECT_NE(note.find("1 entry"), std::string::npos) << note;
    EXPECT_NE(note.find("[" + linked + "]"), std::string::npos) << note;
  }
}

// A file system mounted below the tree is not the tree's: neither its root nor what it holds is changed, and the
// folders around it are.
TEST(RestrictToOwnerTest, AFileSystemMountedBelowIsLeftAsItIs) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot);  // a mount
  tolvkit::testing::TempDir dir;
  const std::string tree = dir.file("tree");
  for (const char* folder : {"", "/mounted", "/beside"}) {
    ASSERT_EQ(::mkdir((tree + folder).c_str(), 0777), 0);
    ASSERT_EQ(::chmod((tree + folder).c_str(), 0777), 0);
  }
  const std::string mounted = tree + "/mounted";
  ASSERT_EQ(::mount("tmpfs", mounted.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=0777"), 0)
      << std::strerror(errno);
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{mounted};
  ASSERT_EQ(::mkdir((mounted + "/inside").c_str(), 0777), 0);
  ASSERT_EQ(::chmod((mounted + "/inside").c_str(), 0777), 0);
  writeFile(mounted + "/file", "");
  ASSERT_EQ(::chmod((mounted + "/file").c_str(), 0666), 0);

  tolvkit::restrictToOwner(Path(tree));

  const std::pair<const char*, mode_t> expected[] = {
      {"", 0700}, {"/beside", 0700}, {"/mounted", 0777}, {"/mounted/inside", 0777}, {"/mounted/file", 0666}};
  for (const auto& [path, mode] : expected) EXPECT_EQ(modeOf(tree + path), mode) << path;
}

TEST(GetFileSizeTest, SizeOfThePathItself) {
  tolvkit::testing::TempDir dir;
  writeFile(dir.file("f"), "12345");
  EXPECT_EQ(tolvkit::getFileSize(Path(dir.file("f"))), 5U);
  const std::string target = dir.file("f");
  ASSERT_EQ(::symlink(target.c_str(), dir.file("l").c_str()), 0);
  EXPECT_EQ(tolvkit::getFileSize(Path(dir.file("l"))), target.size());
  try {
    tolvkit::getFileSize(Path(dir.file("missing")));
    FAIL() << "not thrown";
  } catch (const ex::FileNotExist& e) {
    EXPECT_NE(std::string(e.what()).find("lstat path [" + dir.file("missing") + "] failed, errno=[2/"),
              std::string::npos)
        << e.what();
  }
}

// Whether a name still leads to an open file: only the name's own entry counts, never what a link there points to.
TEST(WhereNameLeadsTest, OnlyTheNamesOwnEntryCounts) {
  using tolvkit::NameLeads;
  struct Case {
    const char* what;
    // Changes what "file" of the folder leads to after it was opened.
    std::function<void(const std::string& dir)> change;
    NameLeads expected;
  };
  const Case cases[] = {
      {"left as it was", [](const std::string&) {}, NameLeads::kToIt},
      {"written to", [](const std::string& dir) { writeFile(dir + "/file", "more"); }, NameLeads::kToIt},
      {"also named by a hard link",
       [](const std::string& dir) { ASSERT_EQ(::link((dir + "/file").c_str(), (dir + "/second").c_str()), 0); },
       NameLeads::kToIt},
      {"replaced by another file",
       [](const std::string& dir) {
         writeFile(dir + "/other", "other");
         ASSERT_EQ(::rename((dir + "/other").c_str(), (dir + "/file").c_str()), 0);
       },
       NameLeads::kElsewhere},
      {"replaced by a link to it",
       [](const std::string& dir) {
         ASSERT_EQ(::rename((dir + "/file").c_str(), (dir + "/moved").c_str()), 0);
         ASSERT_EQ(::symlink((dir + "/moved").c_str(), (dir + "/file").c_str()), 0);
       },
       NameLeads::kElsewhere},
      {"replaced by a folder",
       [](const std::string& dir) {
         ASSERT_EQ(::unlink((dir + "/file").c_str()), 0);
         ASSERT_EQ(::mkdir((dir + "/file").c_str(), 0700), 0);
       },
       NameLeads::kElsewhere},
      {"removed", [](const std::string& dir) { ASSERT_EQ(::unlink((dir + "/file").c_str()), 0); }, NameLeads::kNowhere},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tolvkit::testing::TempDir dir;
    const std::string file = dir.file("file");
    writeFile(file, "content");
    const tolvkit::ScopedFd open(Path(file), O_RDONLY | O_CLOEXEC);
    c.change(dir.path());
    EXPECT_EQ(tolvkit::whereNameLeads(AT_FDCWD, file, open.getFd()), c.expected);
    EXPECT_EQ(tolvkit::nameLeadsTo(file, open.getFd()), c.expected == NameLeads::kToIt);
    // The same, named within the folder's descriptor.
    const tolvkit::ScopedFd folder(Path(dir.path()), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_EQ(tolvkit::whereNameLeads(folder.getFd(), "file", open.getFd()), c.expected);
  }
}

TEST(WhereNameLeadsTest, WhatCannotBeLookedAtIsToldApart) {
  using tolvkit::NameLeads;
  tolvkit::testing::TempDir dir;
  const std::string file = dir.file("file");
  writeFile(file, "content");
  const tolvkit::ScopedFd open(Path(file), O_RDONLY | O_CLOEXEC);
  errno = 0;
  EXPECT_EQ(tolvkit::whereNameLeads(AT_FDCWD, file + "/below", open.getFd()), NameLeads::kNowhere);
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_EQ(tolvkit::whereNameLeads(AT_FDCWD, dir.file("missing/file"), open.getFd()), NameLeads::kNowhere);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(tolvkit::whereNameLeads(AT_FDCWD, file, -1), NameLeads::kUnknown);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(tolvkit::whereNameLeads(AT_FDCWD, std::string(PATH_MAX + 1, 'a'), open.getFd()), NameLeads::kUnknown);
  EXPECT_EQ(errno, ENAMETOOLONG);
}

}  // namespace
