/*
 * Runs the helpers against real files in temporary directories and checks results, exception types
 * and what is left on disk after a refusal. The rename tests follow renameWrite through creation,
 * replacement, editing in place, refused flags, a failing writer and a rename refused by the
 * kernel. That last case needs root and a recording clock in place of real waiting. The remaining
 * tests cover the directory sum and logger set-up with and without a log folder.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include <tolvkit/log/log.h>
#include <tolvkit/scoped_resource/scoped_fd.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/machine_needs.h>
#include <tolvkit/testing/recording_time_source.h>
#include <tolvkit/testing/scoped_env.h>
#include <tolvkit/testing/temp_dir.h>
#include <tolvkit/transfer_agent/restclient/auth_info.h>

#include <tolvdedup-engine/util/exception.h>
#include <tolvdedup-engine/util/file_util.h>

namespace ex = tolvkit::exception;
namespace dex = tolvkit::exception::DedupEngine;
namespace du = DedupEngine;
using tolvkit::testing::TempDir;

namespace {

// Opening the stream truncates, so an existing file is replaced as a whole.
void writeFile(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

using tolvkit::testing::readFile;

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

TEST(FileUtilTest, Lz4RoundTripAndRefusals) {
  std::string chunk(4096, '\0');
  // Runs of 64 equal bytes with values 0 to 6 compress well, which the check for a length below
  // 4096 relies on.
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>((i / 64) % 7);
  auto [compressed, length] = du::lz4Compress(chunk.data(), chunk.size());
  ASSERT_GT(length, 0u);
  EXPECT_LT(length, chunk.size());
  // Filled with 'x', which the chunk does not contain, so a byte left unwritten would show in the
  // comparison.
  std::string back(4096, 'x');
  EXPECT_EQ(du::lz4Decompress(compressed.get(), length, 4096, back.data()), 4096u);
  EXPECT_EQ(back, chunk);
  // The block holds 4096 bytes and cannot fit the 4000 announced, so the decoder reports an error
  // and not a shortened result.
  EXPECT_THROW(du::lz4Decompress(compressed.get(), length, 4000, back.data()), ex::DataCorrupt);
  EXPECT_THROW(du::lz4Decompress(compressed.get(), 0, 4096, back.data()), ex::InvalidArgument);
  EXPECT_THROW(du::lz4Compress(nullptr, 4096), ex::InvalidArgument);
  EXPECT_THROW(du::lz4Compress(chunk.data(), 0), ex::InvalidArgument);
}

TEST(FileUtilTest, UnlinkRenameAndCopy) {
  TempDir dir;
  const std::string a = dir.file("a");
  const std::string b = dir.file("b");
  EXPECT_NO_THROW(du::forceUnlink(dir.file("missing")));
  EXPECT_THROW(du::safeUnlink(dir.file("missing")), ex::FileNotExist);

  writeFile(a, "first");
  writeFile(b, "second");
  // A refused rename must leave both files as they were, which the next two checks confirm.
  EXPECT_THROW(du::safeRename(a, b), ex::FileExist);
  EXPECT_EQ(readFile(a), "first");
  EXPECT_EQ(readFile(b), "second");
  du::forceRename(a, b);
  EXPECT_FALSE(exists(a));
  EXPECT_EQ(readFile(b), "first");
  du::safeRename(b, a);
  EXPECT_EQ(readFile(a), "first");
  EXPECT_THROW(du::safeRename(dir.file("missing"), dir.file("c")), ex::FileNotExist);

  du::safeCopy(a, dir.file("copy"));
  EXPECT_EQ(readFile(dir.file("copy")), "first");
  EXPECT_THROW(du::safeCopy(a, dir.file("copy")), ex::FileExist);
  // Longer than "first" on purpose: a copy that did not truncate would leave the rest of this text
  // behind.
  writeFile(dir.file("long"), "a much longer text");
  du::forceCopy(a, dir.file("long"));
  EXPECT_EQ(readFile(dir.file("long")), "first");

  const tolvkit::ScopedFd from(a, O_RDONLY);
  const tolvkit::ScopedFd to(dir.file("part"), O_WRONLY | O_CREAT);
  // A nonzero count limits the copy: 3 bytes of "first" are "fir".
  du::copyFd(from, to, 3);
  EXPECT_EQ(readFile(dir.file("part")), "fir");
}

// The text of a failure is that of the code raised, whatever errno an earlier call left behind:
// an existing rename target was once reported as "No such file or directory".
TEST(FileUtilTest, FailuresNameTheTextOfTheirOwnErrno) {
  TempDir dir;
  writeFile(dir.file("a"), "a");
  writeFile(dir.file("b"), "b");
  // `err` is checked twice, as the exception's code and as the number and text that end its
  // message.
  struct Case {
    const char* name;
    std::function<void()> call;
    int err;
  } cases[] = {
      {"rename onto an existing file", [&] { du::safeRename(dir.file("a"), dir.file("b")); }, EEXIST},
      {"rename below a file", [&] { du::safeRename(dir.file("a"), dir.file("b") + "/c"); }, ENOTDIR},
      {"unlink of a missing file", [&] { du::safeUnlink(dir.file("missing")); }, ENOENT},
      {"forced rename of a missing file", [&] { du::forceRename(dir.file("missing"), dir.file("c")); }, ENOENT},
      {"size of a missing file", [&] { du::safeGetFileBlockSize(dir.file("missing")); }, ENOENT},
  };
  for (const Case& c : cases) {
    // Each case runs after three different leftover errno values, so a message built from the old
    // errno instead of the raised code fails in at least two of the rounds.
    for (const int stale : {ENOENT, EEXIST, EACCES}) {
      errno = stale;
      try {
        c.call();
        ADD_FAILURE() << c.name << ": nothing raised";
      } catch (const ex::Exception& e) {
        EXPECT_EQ(e.getErrorCode(), c.err) << c.name;
        // For EEXIST on Linux this is "errno=[17/File exists]".
        const std::string suffix = "errno=[" + std::to_string(c.err) + "/" + std::strerror(c.err) + "]";
        const std::string what = e.what();
        EXPECT_TRUE(what.size() >= suffix.size() &&
                    what.compare(what.size() - suffix.size(), suffix.size(), suffix) == 0)
            << c.name << " after errno " << stale << ": " << what;
      }
    }
  }
  // None of the refused calls may have replaced the existing target.
  EXPECT_EQ(readFile(dir.file("b")), "b");
}

TEST(FileUtilTest, AllocatedSizes) {
  TempDir dir;
  EXPECT_EQ(du::forceGetFileBlockSize(dir.file("missing")), 0u);
  EXPECT_THROW(du::safeGetFileBlockSize(dir.file("missing")), ex::FileNotExist);
  writeFile(dir.file("f"), std::string(10000, 'z'));
  const uint64_t size = du::safeGetFileBlockSize(dir.file("f"));
  // Only a lower bound and the 512-byte unit are checked, because the exact allocation depends on
  // the file system's block size.
  EXPECT_GE(size, 10000u);
  EXPECT_EQ(size % 512, 0u);
}

TEST(FileUtilTest, TextAndNumberHelpers) {
  EXPECT_TRUE(du::startswith("bucket.buk", "bucket"));
  // A prefix longer than the text is an ordinary false; only an empty one raises.
  EXPECT_FALSE(du::startswith("ab", "abc"));
  EXPECT_THROW(du::startswith("ab", ""), ex::InvalidArgument);
  EXPECT_TRUE(du::endswith("bucket.buk", "uk"));
  EXPECT_FALSE(du::endswith("k", "uk"));
  EXPECT_THROW(du::endswith("ab", ""), ex::InvalidArgument);
  EXPECT_FALSE(du::isNumber(""));
  EXPECT_TRUE(du::isNumber("0123"));
  EXPECT_FALSE(du::isNumber("12a"));
  EXPECT_FALSE(du::isNumber("-1"));
  EXPECT_EQ(du::getBitShift(4096), 12u);
  EXPECT_EQ(du::getBitShift(2), 1u);
  // The highest bit of the 64-bit range still has a shift.
  EXPECT_EQ(du::getBitShift(1ULL << 63), 63u);
  EXPECT_THROW(du::getBitShift(6), ex::InvalidArgument);
  EXPECT_THROW(du::getBitShift(0), ex::InvalidArgument);
  EXPECT_EQ(du::ceilToMB(0), 0u);
  EXPECT_EQ(du::ceilToMB(1), 0x100000u);
  // An exact multiple must not move up to the next megabyte.
  EXPECT_EQ(du::ceilToMB(0x100000), 0x100000u);
  EXPECT_EQ(du::ceilToMB(0x100001), 0x200000u);
  EXPECT_EQ(du::ceilToMB(32u << 20), 32u << 20);
  tolvkit::AuthInfo auth;
  auth.accountId = "acct-17";
  EXPECT_EQ(du::getSwiftTempBase(auth).posix_str(), "acct-17");
}

// Thirteen bytes use both the 8-byte step and the single-byte tail, and the eight shifts give
// every alignment within a word. Bytes outside the range must keep 0xA5, which shows a write
// before the start or past the end.
TEST(FileUtilTest, ParityXorsExactlyTheGivenBytes) {
  for (size_t shift = 0; shift < 8; ++shift) {
    char data[32];
    char parity[32];
    for (int i = 0; i < 32; ++i) {
      data[i] = static_cast<char>(i * 37 + 1);
      parity[i] = static_cast<char>(0xA5);
    }
    du::calculateParity(data + shift, 13, parity + shift);
    for (size_t i = 0; i < 32; ++i) {
      const char expected =
          (i >= shift && i < shift + 13) ? static_cast<char>(0xA5 ^ data[i]) : static_cast<char>(0xA5);
      EXPECT_EQ(parity[i], expected) << shift << ":" << i;
    }
  }
}

TEST(RenameWriteTest, CreatesReplacesAndAppendsThroughATemporaryFile) {
  TempDir dir;
  const std::string target = dir.file("repo_info");
  const auto write = [](const std::string& text) {
    // Captures the text by value, because the returned writer outlives the parameter.
    return [text](tolvkit::ScopedFd& fd) { fd.write(text.data(), text.size()); };
  };
  du::renameWrite(target, O_WRONLY | O_CREAT | O_TRUNC, write("one"));
  EXPECT_EQ(readFile(target), "one");
  EXPECT_FALSE(exists(target + ".temp"));
  du::renameWrite(target, O_WRONLY | O_CREAT | O_TRUNC, write("two!"));
  EXPECT_EQ(readFile(target), "two!");

  // Without O_TRUNC the writer starts from the current content, at offset 0.
  du::renameWrite(target, O_RDWR, [](tolvkit::ScopedFd& fd) {
    char head[3];
    // Reading three bytes moves the offset to 3, so the "+" written next replaces the "!" and
    // "two!" becomes "two+".
    EXPECT_EQ(fd.read(head, 3), 3u);
    EXPECT_EQ(std::string(head, 3), "two");
    fd.write("+", 1);
  });
  EXPECT_EQ(readFile(target), "two+");

  try {
    du::renameWrite(target, O_WRONLY | O_CREAT | O_TRUNC | O_EXCL, write("never"));
    FAIL() << "not thrown";
  } catch (const ex::FileExist& e) {
    // FileExist comes from renameWrite's own check, so the message names the target and not the
    // temporary file.
    EXPECT_NE(std::string(e.what()).find("failed to open[" + target + "], file exists"), std::string::npos);
  }
  // The refusal has to come before the temporary file is created.
  EXPECT_FALSE(exists(target + ".temp"));
  // Without O_CREAT a missing target is an error, even though the temporary file could have been
  // created.
  EXPECT_THROW(du::renameWrite(dir.file("missing"), O_WRONLY, write("x")), ex::FileNotExist);
  EXPECT_FALSE(exists(dir.file("missing.temp")));

  // A failing writer leaves the target as it was.
  EXPECT_THROW(
      du::renameWrite(target, O_WRONLY | O_CREAT | O_TRUNC, [](tolvkit::ScopedFd&) { throw ex::IOError("disk gone"); }),
      ex::IOError);
  EXPECT_EQ(readFile(target), "two+");

  // A relative path renames within the working directory.
  const auto cwd = std::filesystem::current_path();
  // The expectation below is non-fatal, so the working directory is restored even when it fails.
  std::filesystem::current_path(dir.path());
  EXPECT_NO_THROW(du::renameWrite("relative", O_WRONLY | O_CREAT | O_TRUNC, write("r")));
  std::filesystem::current_path(cwd);
  EXPECT_EQ(readFile(dir.file("relative")), "r");
}

// Marks a directory immutable (refused renames even for root) until the scope ends.
class ImmutableDir {
 public:
  explicit ImmutableDir(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_DIRECTORY)) {}
  // Clears the flag first: the directory's entries could not be deleted while it is set.
  ~ImmutableDir() {
    set(false);
    ::close(fd_);
  }
  // Reads the flags and changes one bit, so the directory's other attributes stay. False means
  // that the flags could not be read or changed, for example on a file system without them.
  bool set(bool on) {
    int flags = 0;
    if (::ioctl(fd_, FS_IOC_GETFLAGS, &flags) != 0) return false;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    return ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
  }

 private:
  int fd_;
};

TEST(RenameWriteTest, PermissionRefusedRenameIsRetriedFiveTimesThenRaised) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot);  // setting the immutable flag
  TempDir dir;
  const std::string sub = dir.file("area");
  ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
  const std::string target = sub + "/repo_state";
  writeFile(target, "old");
  // Takes the place of the real clock, so the waits between retries are recorded instead of slept.
  tolvkit::testing::RecordingTimeSource clock;
  tolvkit::setTimeSourceForTesting(&clock);
  ImmutableDir immutable(sub);
  bool locked = false;
  try {
    du::renameWrite(target, O_WRONLY | O_CREAT | O_TRUNC, [&](tolvkit::ScopedFd& fd) {
      fd.write("new", 3);
      // Set inside the writer because the temporary file must already exist: an immutable
      // directory takes no new entries, while an open file can still be written. The result is
      // kept, since the flag may be refused.
      locked = immutable.set(true);  // the rename that follows is refused with EPERM
    });
  } catch (const ex::NoPerm&) {
    // Six attempts with a one-second wait between them make five waits; the sixth failure is
    // raised without another.
    EXPECT_EQ(clock.sleptSeconds(), (std::vector<double>{1, 1, 1, 1, 1}));
  } catch (...) {
    ADD_FAILURE() << "unexpected exception";
  }
  // The clock is a local object, so it is unregistered before the skip or a failed check can end
  // the test.
  tolvkit::setTimeSourceForTesting(nullptr);
  immutable.set(false);
  // Without the flag the rename succeeds and the target holds "new", so the last check would mean
  // nothing.
  if (!locked) TOLVKIT_SKIP_FOR("immutable-flag", "the file system refuses the immutable flag here");
  // When every rename was refused, the old content must still be there.
  EXPECT_EQ(readFile(target), "old");
}

TEST(DuTest, SumsRegularFilesAndSkipsWhatItCannotCount) {
  TempDir dir;
  const std::string root = dir.path();
  ASSERT_EQ(::mkdir((root + "/a").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((root + "/a/b").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((root + "/skip").c_str(), 0755), 0);
  writeFile(root + "/one", std::string(100, '1'));
  writeFile(root + "/a/two", std::string(2000, '2'));
  writeFile(root + "/a/b/three", std::string(30000, '3'));
  writeFile(root + "/skip/four", std::string(4, '4'));
  // Entries that are no regular files, wherever the walk meets them, are skipped.
  ASSERT_EQ(::mkfifo((root + "/a/pipe").c_str(), 0644), 0);
  // A pipe directly under the root, besides the one in a subdirectory, checks that the skip works
  // at both levels.
  ASSERT_EQ(::mkfifo((root + "/0pipe").c_str(), 0644), 0);
  ASSERT_EQ(::symlink((root + "/missing").c_str(), (root + "/a/dangling").c_str()), 0);
  ASSERT_EQ(::symlink((root + "/one").c_str(), (root + "/a/b/link").c_str()), 0);
  // Built from the same `root` string that du receives, because exclusion compares whole path
  // texts.
  const std::set<std::string> excluded = {root + "/skip"};
  // The total is 32200. The file in the excluded directory, both pipes and the dangling link add
  // nothing.
  EXPECT_EQ(du::du(root, &excluded), 100u + 2000 + 30000 + 100);  // the link counts its file
  // Without the exclusion the 4 bytes in "skip" come in, which gives 32204.
  EXPECT_EQ(du::du(root), 100u + 2000 + 30000 + 100 + 4);

  ASSERT_EQ(::mkdir((root + "/empty").c_str(), 0755), 0);
  EXPECT_EQ(du::du(root + "/empty"), 0u);
  // A missing root raises, unlike an unreadable directory further down, which would only be
  // logged.
  EXPECT_THROW(du::du(root + "/missing"), ex::FileNotExist);
}

TEST(InitLoggerTest, NeverThrowsAndWritesTheEngineLog) {
  TempDir dir;
  {
    // This folder is never created, so logger set-up meets a missing directory. The inner scope
    // ends the setting before the second half chooses a usable one.
    tolvkit::testing::ScopedEnv space("KORVI_WORKING_SPACE", dir.file("nowhere/deeper"));
    EXPECT_NO_THROW(du::InitLogger());  // no log folder: logged, not raised
  }
  ASSERT_EQ(::mkdir(dir.file("log").c_str(), 0755), 0);
  tolvkit::testing::ScopedEnv space("KORVI_WORKING_SPACE", dir.path());
  du::InitLogger();
  TOLV_LOG_ERROR("engine log line %d", 42);
  Logger::Destroy(Logger::DEFAULT_NAME);
  const std::string text = readFile(dir.file("log/dedup-engine.log"));
  EXPECT_NE(text.find("engine log line 42"), std::string::npos) << text;
}

}  // namespace
