/*
 * Exercises named shared memory backed by files in a folder below a temporary directory: creation,
 * sharing between processes, removal and refusal. The tests turn on one distinction: an object
 * opened with O_CREAT sizes the file and unlinks its name on destruction, while one opened without
 * it does neither. The later tests plant links and an open folder to check that nothing outside
 * the private folder is touched.
 */
#include <tolvkit/scoped_resource/scoped_shared_mem.h>

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include <tolvkit/exception/classes.h>
#include <tolvkit/testing/raised_message.h>
#include <tolvkit/testing/temp_dir.h>

namespace {

using ::testing::HasSubstr;
using tolvkit::ScopedSharedMem;
using tolvkit::testing::raisedMessage;
namespace ex = tolvkit::exception;

constexpr int kRW = PROT_READ | PROT_WRITE;

class SharedMemTest : public ::testing::Test {
 protected:
  // Only names the folder; unless a test makes it first, the ScopedSharedMem constructor does.
  std::string shmDir() const { return dir_.file("tolvkit_shm"); }
  bool exists(const std::string& name) const { return ::access((shmDir() + "/" + name).c_str(), F_OK) == 0; }
  tolvkit::testing::TempDir dir_;
};

TEST_F(SharedMemTest, DefaultFolderIsUnderTmp) {
  EXPECT_EQ(tolvkit::SHMDIRPATH.posix_str(), "/tmp/tolvkit_shm");
  EXPECT_STREQ(tolvkit::SHMDIR, "tolvkit_shm");
}

TEST_F(SharedMemTest, CreatorMakesTheFolderSizesTheFileAndRemovesIt) {
  // A fixed umask keeps the exact modes checked below independent of the environment; 022 clears
  // no bit of 0700 or 0600.
  const mode_t old = ::umask(022);
  {
    ScopedSharedMem shm("seg", O_RDWR | O_CREAT | O_EXCL, 0600, 8192, kRW, MAP_SHARED, 0, shmDir());
    struct stat st {};
    ASSERT_EQ(::stat(shmDir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((shmDir() + "/seg").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 8192);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A freshly extended file already reads as zeros, so it is filled first to make bzero()
    // observable; index 8191 is the last byte.
    std::memset(shm.map->get(), 'a', 8192);
    shm.bzero();
    EXPECT_EQ(static_cast<const char*>(shm.map->cget())[8191], 0);
  }
  ::umask(old);
  EXPECT_FALSE(exists("seg"));
}

TEST_F(SharedMemTest, TwoProcessesShareTheBytes) {
  ScopedSharedMem creator("pair", O_RDWR | O_CREAT | O_EXCL, 0600, 4096, kRW, MAP_SHARED, 0, shmDir());
  std::strcpy(static_cast<char*>(creator.map->get()), "from parent");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The exit code carries the child's result to the parent: 0 for matching text, 1 for different
    // text, 2 for an exception.
    int code = 1;
    try {
      // Opens by name instead of using the mapping inherited through fork, so the lookup itself is
      // tested. Without O_CREAT the mode is unused and the destructor leaves the name in place.
      ScopedSharedMem other("pair", O_RDWR, 0, 4096, kRW, MAP_SHARED, 0, shmDir());
      char* p = static_cast<char*>(other.map->get());
      if (std::strcmp(p, "from parent") == 0) code = 0;
      // Offset 100 lies clear of the parent's text, so both strings can be checked.
      std::strcpy(p + 100, "from child");
    } catch (...) {
      code = 2;
    }
    ::_exit(code);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(child, &st, 0), child);
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_STREQ(static_cast<const char*>(creator.map->cget()) + 100, "from child");
  EXPECT_TRUE(exists("pair"));  // a non-creator leaves the name alone
}

TEST_F(SharedMemTest, MappingsOutliveTheCreatorsName) {
  auto creator = std::make_unique<ScopedSharedMem>("gone", O_RDWR | O_CREAT, 0600, 4096, kRW, MAP_SHARED, 0, shmDir());
  std::strcpy(static_cast<char*>(creator->map->get()), "kept");
  ScopedSharedMem reader("gone", O_RDONLY, 0, 4096, PROT_READ, MAP_SHARED, 0, shmDir());
  // bzero() obtains its pointer from map->get(), which throws for a PROT_READ mapping before any
  // byte is written.
  EXPECT_THAT(raisedMessage<ex::InvalidArgument>([&] { reader.bzero(); }),
              HasSubstr("get memory for write in ReadOnly mode"));
  // Unlinking removes only the name; the file's pages last as long as the reader maps them, while
  // a new open by name fails.
  creator.reset();
  EXPECT_FALSE(exists("gone"));
  EXPECT_STREQ(static_cast<const char*>(reader.map->cget()), "kept");
  EXPECT_THAT(raisedMessage<ex::FileNotExist>(
                  [&] { ScopedSharedMem("gone", O_RDONLY, 0, 4096, PROT_READ, MAP_SHARED, 0, shmDir()); }),
              HasSubstr("failed to open shm path [" + shmDir() + "/gone]"));
}

TEST_F(SharedMemTest, ExclusiveCreateOfAnExistingNameRemovesNothing) {
  ScopedSharedMem first("x", O_RDWR | O_CREAT | O_EXCL, 0600, 4096, kRW, MAP_SHARED, 0, shmDir());
  std::strcpy(static_cast<char*>(first.map->get()), "first");
  // O_EXCL makes openat fail before the constructor reaches its cleanup block, so the first
  // owner's file is not unlinked.
  EXPECT_THROW(ScopedSharedMem("x", O_RDWR | O_CREAT | O_EXCL, 0600, 4096, kRW, MAP_SHARED, 0, shmDir()),
               ex::FileExist);
  EXPECT_TRUE(exists("x"));
  ScopedSharedMem again("x", O_RDWR, 0, 4096, kRW, MAP_SHARED, 0, shmDir());
  EXPECT_STREQ(static_cast<const char*>(again.map->cget()), "first");
}

TEST_F(SharedMemTest, OpenerNeitherSizesNorMapsBeyondTheFile) {
  ScopedSharedMem creator("small", O_RDWR | O_CREAT, 0600, 4096, kRW, MAP_SHARED, 0, shmDir());
  // Without O_CREAT the file is not resized, so 8192 bytes exceed its 4096 and the mapping is
  // refused; the cleanup then leaves the name, as this object did not create it.
  EXPECT_THAT(raisedMessage<ex::InvalidArgument>(
                  [&] { ScopedSharedMem("small", O_RDWR, 0, 8192, kRW, MAP_SHARED, 0, shmDir()); }),
              HasSubstr("file size not enough for mmap"));
  EXPECT_TRUE(exists("small"));
  // A creator whose mapping fails removes what it created.
  EXPECT_THROW(ScopedSharedMem("bad", O_RDWR | O_CREAT, 0600, 4096, kRW, MAP_SHARED, 1LL << 62, shmDir()),
               ex::Exception);
  // Whether sizing or mapping rejects the huge offset, both run inside the block whose handler
  // unlinks a created file.
  EXPECT_FALSE(exists("bad"));
}

TEST_F(SharedMemTest, NamesAreSinglePlainComponents) {
  for (const std::string name : {"", ".", "..", "a/b", "../escape", "/tmp/abs"}) {
    EXPECT_THAT(raisedMessage<ex::InvalidArgument>(
                    [&] { ScopedSharedMem(name, O_RDWR | O_CREAT, 0600, 4096, kRW, MAP_SHARED, 0, shmDir()); }),
                HasSubstr("invalid shm name[" + name + "]"));
  }
}

TEST_F(SharedMemTest, NamesWithANulAreRefusedAndMapNothing) {
  // The explicit lengths keep the NUL; built from the literal alone, the string would end before
  // it.
  for (const std::string& name : {std::string("a\0b", 3), std::string("a\0", 2), std::string("\0", 1)}) {
    // Only the prefix is matched, because the message formats the name as a C string and stops at
    // the NUL.
    EXPECT_THAT(raisedMessage<ex::InvalidArgument>(
                    [&] { ScopedSharedMem(name, O_RDWR | O_CREAT, 0600, 4096, kRW, MAP_SHARED, 0, shmDir()); }),
                HasSubstr("invalid shm name["));
  }
  EXPECT_FALSE(exists("a"));
}

TEST_F(SharedMemTest, PlantedLinksAreRefusedAndUnsafeFoldersSetAside) {
  ASSERT_EQ(::mkdir(shmDir().c_str(), 0755), 0);
  const std::string victim = dir_.file("victim");
  std::ofstream(victim) << "precious";
  ASSERT_EQ(::symlink(victim.c_str(), (shmDir() + "/link").c_str()), 0);
  // The folder is acceptable at this point, so the refusal comes from the link itself: O_NOFOLLOW
  // makes openat fail. Had the folder been set aside, the name would have been free and creation
  // would have succeeded.
  EXPECT_THROW(ScopedSharedMem("link", O_RDWR | O_CREAT, 0600, 4096, kRW, MAP_SHARED, 0, shmDir()), ex::Exception);
  std::ifstream in(victim);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "precious");

  // A folder others may write into, or a link in the folder's place, could hold their files: it goes aside
  // and the memory lives in a fresh private folder.
  ASSERT_EQ(::chmod(shmDir().c_str(), 0777), 0);
  {
    ScopedSharedMem shm("seg", O_RDWR | O_CREAT, 0600, 4096, kRW, MAP_SHARED, 0, shmDir());
    EXPECT_TRUE(exists("seg"));
    // The link stayed behind in the old folder, which shows that this one is new.
    EXPECT_FALSE(exists("link"));
    struct stat st {};
    // lstat does not follow a link, so one left in the folder's place would not pass for it; 07777
    // also covers the setuid, setgid and sticky bits.
    ASSERT_EQ(::lstat(shmDir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }

  const std::string realDir = dir_.file("real");
  const std::string linkedDir = dir_.file("linked");
  ASSERT_EQ(::mkdir(realDir.c_str(), 0755), 0);
  ASSERT_EQ(::symlink(realDir.c_str(), linkedDir.c_str()), 0);
  {
    ScopedSharedMem shm("seg", O_RDWR | O_CREAT, 0600, 4096, kRW, MAP_SHARED, 0, linkedDir);
    EXPECT_EQ(::access((linkedDir + "/seg").c_str(), F_OK), 0);
  }
  // Nothing was created through the link in the directory it pointed to.
  EXPECT_NE(::access((realDir + "/seg").c_str(), F_OK), 0);
  struct stat st {};
  ASSERT_EQ(::lstat(linkedDir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

}  // namespace
