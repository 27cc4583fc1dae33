/*
 * Checks the utility functions by what they return, what they leave on disk and what they log. The
 * string and bitmap tests run on tables of input and expected output, while the file tests work on
 * real files in a temporary folder. The computer name and network tests swap in shell scripts for
 * the platform's commands, or run the platform's own. Process-wide state, such as the umask and
 * the installed commands, is changed through scope guards that put the old value back. Log lines
 * are read through a LogCapture, which has to exist before the call that logs.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <korvi-daemon/platform/system_commands.h>
#include <korvi-daemon/utility/utility.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/temp_dir.h>

#include <korvi-daemon/testing/file_mode.h>
#include <korvi-daemon/testing/log_capture.h>

namespace {

using korvi::testing::modeOf;
using namespace AgentBackup;
using korvi::testing::LogCapture;
using tolvkit::testing::readFile;
using tolvkit::testing::TempDir;
using tolvkit::testing::writeFile;
namespace fs = std::filesystem;

// A name runs from the first "{" to the next "}", so in "{a{b}" the second "{" belongs to the name
// and the callback gets "a{b". Braces without a partner are copied as they are: "{a}}{" gives
// "<A>" followed by "}{". An empty name still reaches the callback.
TEST(UtilityStringTest, FormatPlaceholder) {
  const auto upper = [](const std::string& name) {
    std::string out = name;
    // The unsigned char parameter keeps the argument of toupper in its valid range; a negative
    // char would be undefined behaviour.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
    return "<" + out + ">";
  };
  const std::pair<std::string, std::string> cases[] = {
      {"x{a}y{b}z", "x<A>y<B>z"}, {"a}b{c", "a}b{c"}, {"{a{b}", "<A{B>"},           {"{}", "<>"}, {"", ""},
      {"no braces", "no braces"}, {"{a}}{", "<A>}{"}, {"/v1/{id}/x", "/v1/<ID>/x"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(formatPlaceholder(in, upper), out) << in;
}

TEST(UtilityStringTest, SplitReplaceTrim) {
  using Pieces = std::vector<std::string>;
  // Empty pieces are dropped, whether they come from a leading, trailing or doubled separator. The
  // separator counts as a whole: in "--a-" the last single dash stays part of the piece.
  EXPECT_EQ(split("a--b----c", "--"), (Pieces{"a", "b", "c"}));
  EXPECT_EQ(split("", "--"), Pieces{});
  EXPECT_EQ(split("--", "--"), Pieces{});
  EXPECT_EQ(split("--a-", "--"), (Pieces{"a-"}));
  EXPECT_EQ(split("a,b", ","), (Pieces{"a", "b"}));

  LogCapture log;
  std::string out = "stale";
  // One call replaces the first match only, so the second ":id" stays. Without a match the result
  // is -1, yet the output still receives the unchanged input in place of its former content.
  EXPECT_EQ(replace("/device/:id/:id", ":id", "42", out), 0);
  EXPECT_EQ(out, "/device/42/:id");
  EXPECT_EQ(replace("/device", ":id", "42", out), -1);
  EXPECT_EQ(out, "/device");
  EXPECT_TRUE(log.contains("Failed to find pattern: :id\n")) << log.text();

  EXPECT_EQ(trim("  x  ", " "), "x");
  EXPECT_EQ(trim("   ", " "), "");
  EXPECT_EQ(trim("\t x y\n", " \t\n"), "x y");
  EXPECT_EQ(trim("x", ""), "x");
  EXPECT_EQ(getSystemPathsSlash(), "/");
}

TEST(UtilityStringTest, SmallRules) {
  // The result is what remains after cutting 11 characters from the front and 2 from the end. Thus
  // 13 characters leave nothing and 14 leave one. The runs of "x" show that the cut goes by length
  // and does not compare the prefix.
  EXPECT_EQ(RetrieveVolumeUuid(VOLUME_NAME_PREFIX + "1234-abcd}\\"), "1234-abcd");
  EXPECT_EQ(VOLUME_NAME_PREFIX.size(), 11u);
  EXPECT_EQ(RetrieveVolumeUuid(std::string(13, 'x')), "");
  EXPECT_EQ(RetrieveVolumeUuid(std::string(14, 'x')), "x");

  EXPECT_EQ(getNotifyHost("https://api.example.com"), "agent-api.example.com");
  EXPECT_EQ(getNotifyHost("api.example.com"), "agent-api.example.com");

  const std::tuple<std::string, std::string, std::string> installers[] = {
      {"Ubuntu 22.04", "deb", "deb.zip"},
      {"Debian 12", "deb", "deb.zip"},
      {"RedHat Fedora 39", "rpm", "rpm.zip"},
      {"CentOS 7", "rpm", "rpm.zip"},
      {"RedHat Enterprise 9", "rpm", "rpm.zip"},
      {"Windows 11", "msi", "msi"},
      {"macOS 14", "", ""},
      {"ubuntu", "", ""},
  };
  // Both functions are checked on the same name. They differ for Linux systems, where the distro
  // form adds ".zip", and both return an empty string for a name they do not match.
  for (const auto& [os, ext, distro] : installers) {
    EXPECT_EQ(GetInstallerExtension(os), ext) << os;
    EXPECT_EQ(GetDistroInstallerExtension(os), distro) << os;
  }

  // The result is always four digits here: short numbers are padded with zeros, and longer ones
  // keep their last four, so 12345 becomes 2345 and 10000 becomes 0000. Text after the leading
  // digits is ignored, but text without leading digits throws.
  EXPECT_EQ(GetAgentZRM7CompatibleBuildNumber("42"), "0042");
  EXPECT_EQ(GetAgentZRM7CompatibleBuildNumber("12345"), "2345");
  EXPECT_EQ(GetAgentZRM7CompatibleBuildNumber("10000"), "0000");
  EXPECT_EQ(GetAgentZRM7CompatibleBuildNumber("77-beta"), "0077");
  EXPECT_THROW(GetAgentZRM7CompatibleBuildNumber("beta"), std::invalid_argument);

  const std::string uuid = BoostUuid();
  EXPECT_EQ(uuid.size(), 36u);
  // In the 8-4-4-4-12 layout, index 14 is the first character of the third group (8 + 1 + 4 + 1),
  // which holds the version; 4 means a random UUID.
  EXPECT_EQ(uuid[14], '4');
  EXPECT_NE(uuid, BoostUuid());
}

// Block n is bit n % 8 of byte n / 8, lowest bit first, and a block counts as soon as one byte of
// it is touched. Offset 4095 with length 2 touches blocks 0 and 1, giving 0x03. With 512-byte
// blocks, offset 512 * 7 and length 1024 cover blocks 7 and 8, giving 0x80 and 0x01. A length of 0
// marks nothing.
TEST(UtilityBitmapTest, MarkAndClearIntervals) {
  struct Case {
    int blockSize;
    uint64_t offset;
    uint64_t length;
    unsigned char byte0;
    unsigned char byte1;
  };
  const Case cases[] = {
      {4096, 4095, 2, 0x03, 0x00}, {4096, 0, 1024 * 1024, 0xff, 0xff},  // stops at bit 15
      {4096, 0, 4096, 0x01, 0x00}, {4096, 4096 * 9, 1, 0x00, 0x02},
      {4096, 0, 0, 0x00, 0x00},    {512, 512 * 7, 1024, 0x80, 0x01},
  };
  for (const auto& c : cases) {
    // The functions are told of 2 bytes; the third is a guard that shows a write beyond that size.
    // The 1 MiB case spans 256 blocks, far more than the 16 bits available.
    unsigned char bitmap[3] = {};
    markIntervalUsed(c.blockSize, 2, bitmap, c.offset, c.length);
    EXPECT_EQ(bitmap[0], c.byte0) << c.offset << "+" << c.length;
    EXPECT_EQ(bitmap[1], c.byte1) << c.offset << "+" << c.length;
    EXPECT_EQ(bitmap[2], 0) << "wrote past the bitmap";
    unsigned char full[3] = {0xff, 0xff, 0xff};
    // Clearing from an all-ones bitmap must touch exactly the bits that marking sets, so the
    // expected bytes are the complements.
    markIntervalUnUsed(c.blockSize, 2, full, c.offset, c.length);
    EXPECT_EQ(full[0], static_cast<unsigned char>(~c.byte0));
    EXPECT_EQ(full[1], static_cast<unsigned char>(~c.byte1));
    EXPECT_EQ(full[2], 0xff);
  }
}

TEST(UtilitySystemTest, CloexecFlag) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  EXPECT_EQ(SetFdCloexecFlag(fds[0], true), 0);
  EXPECT_TRUE(::fcntl(fds[0], F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(SetFdCloexecFlag(fds[0], false), 0);
  EXPECT_FALSE(::fcntl(fds[0], F_GETFD) & FD_CLOEXEC);
  ::close(fds[0]);
  ::close(fds[1]);
  // The descriptor is closed by now, so the call has to report failure. Nothing may open a file
  // between the close and this line, or the number could be in use again.
  EXPECT_EQ(SetFdCloexecFlag(fds[0], true), -1);
}

// GoogleTest builds a new fixture object for each test, so every test starts with its own TempDir.
class UtilityFileTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

// The umask belongs to the whole process, so a mask left behind would change the modes seen by
// later tests. The destructor also runs when a failed ASSERT returns early.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }

 private:
  mode_t previous_;
};

// The mask can be read through umask() only by setting another, so it is 0 until the second call
// restores it. Call this only while no other thread creates files.
mode_t currentUmask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// mkPath used to set the process umask to 0 while it ran, so files other threads created
// meanwhile lost their mask; it now leaves the mask alone and sets the bits itself.
TEST_F(UtilityFileTest, MkPathMakesExactModeAndLeavesUmask) {
  // Under this mask a plain mkdir with 0755 would yield 0700, so the 0755 checks below hold only
  // if mkPath sets the bits explicitly.
  ScopedUmask mask(077);
  const std::string top = dir_.file("a");
  ASSERT_EQ(::mkdir(top.c_str(), 0700), 0);
  EXPECT_EQ(mkPath(top + "/b/c", 0755), 0);
  EXPECT_EQ(currentUmask(), 077u);
  EXPECT_EQ(modeOf(top), 0700u) << "an existing folder keeps its bits";
  EXPECT_EQ(modeOf(top + "/b"), 0755u);
  EXPECT_EQ(modeOf(top + "/b/c"), 0755u);
  // An existing path is a success and its mode is not adjusted to the one asked for.
  EXPECT_EQ(mkPath(top + "/b/c", 0700), 0);
  EXPECT_EQ(modeOf(top + "/b/c"), 0755u);
  EXPECT_EQ(mkPath("", 0755), 0);

  writeFile(dir_.file("file"), "x");
  // A regular file in the middle of the path is a failure, and the umask must be intact on this
  // way out too.
  EXPECT_EQ(mkPath(dir_.file("file") + "/sub", 0755), -1);
  EXPECT_EQ(currentUmask(), 077u);
}

// The threads compete for the same five nested folders. A thread that finds a folder just made by
// another must go on as if it had made it, or it would count a failure.
TEST_F(UtilityFileTest, MkPathRacingCreatorsAllSucceed) {
  const std::string deep = dir_.file("r/s/t/u/v");
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (mkPath(deep, 0750) != 0) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(fs::is_directory(deep));
}

// Suffixes are tried upwards from 0. A check that followed links would take ".old_1" for free, and
// the rename would then replace the link.
TEST_F(UtilityFileTest, RenameToOldTakesFirstFreeName) {
  const std::string path = dir_.file("b");
  writeFile(path, "new");
  writeFile(path + ".old_0", "0");
  ASSERT_EQ(::symlink("nowhere", (path + ".old_1").c_str()), 0);  // a dangling link still takes its name
  EXPECT_EQ(renameToOld(path), 0);
  EXPECT_EQ(readFile(path + ".old_2"), "new");
  EXPECT_FALSE(fs::exists(path));

  LogCapture log;
  // The source is gone after the first rename, hence errno 2 (ENOENT). The target is ".old_3"
  // because 0 to 2 are now taken.
  EXPECT_EQ(renameToOld(path), -1);
  EXPECT_TRUE(log.contains("rename path failed, '" + path + "' to '" + path + ".old_3', errno 2")) << log.text();
}

// rmDir and rmDirContents remove links without following them.
TEST_F(UtilityFileTest, RemovalNeverFollowsLinks) {
  const std::string outside = dir_.file("outside");
  fs::create_directories(outside + "/keep");
  writeFile(outside + "/keep/f", "x");
  const std::string tree = dir_.file("tree");
  fs::create_directories(tree + "/sub");
  writeFile(tree + "/sub/f", "y");
  fs::create_directory_symlink(outside, tree + "/sub/link");
  fs::create_symlink(outside + "/keep/f", tree + "/filelink");

  // This empties the folder but keeps the folder itself, whereas rmDir below removes both. The
  // file behind the links must survive either way.
  EXPECT_EQ(rmDirContents(tree), 0);
  EXPECT_TRUE(fs::is_directory(tree));
  EXPECT_TRUE(fs::is_empty(tree));
  EXPECT_EQ(readFile(outside + "/keep/f"), "x");

  fs::create_directory_symlink(outside, tree + "/link");
  EXPECT_EQ(rmDir(tree), 0);
  EXPECT_FALSE(fs::exists(tree));
  EXPECT_EQ(readFile(outside + "/keep/f"), "x");
  EXPECT_EQ(rmDir(tree), 0) << "a missing path is no error";

  LogCapture log;
  // Unlike rmDir, emptying a missing folder is an error and is logged.
  EXPECT_EQ(rmDirContents(tree), -1);
  EXPECT_TRUE(log.contains("remove folder error ")) << log.text();
}

TEST_F(UtilityFileTest, CopyFileFailureIsLogged) {
  writeFile(dir_.file("a"), "x");
  writeFile(dir_.file("b"), "y");
  LogCapture log;
  // With true as the last argument an existing target is refused with errno 17 (EEXIST) and keeps
  // its content.
  EXPECT_EQ(copyFile(dir_.file("a"), dir_.file("b"), true), -1);
  EXPECT_EQ(readFile(dir_.file("b")), "y");
  EXPECT_TRUE(log.contains("cannot do fscopy from '" + dir_.file("a") + "' to '" + dir_.file("b") + "', errno 17"))
      << log.text();
  EXPECT_EQ(copyFile(dir_.file("a"), dir_.file("c"), false), 0);
  EXPECT_EQ(readFile(dir_.file("c")), "x");
}

// Commands of the test's own making, run as real processes.
class ShellCommands : public Platform::SystemCommands {
 public:
  ShellCommands(std::string name, std::string network) : name_(std::move(name)), network_(std::move(network)) {}
  std::vector<std::string> computerNameCommand() const override { return {"/bin/sh", "-c", name_}; }
  std::vector<std::string> networkInfoCommand() const override { return {"/bin/sh", "-c", network_}; }

 private:
  std::string name_;
  std::string network_;
};

// Only the pointer is installed, so the commands object must outlive this guard. Declaring it
// first ensures that, since locals are destroyed in reverse order.
class ScopedCommands {
 public:
  explicit ScopedCommands(const Platform::SystemCommands* commands)
      : previous_(Platform::setSystemCommandsForTesting(commands)) {}
  ~ScopedCommands() { Platform::setSystemCommandsForTesting(previous_); }

 private:
  const Platform::SystemCommands* previous_;
};

// Only text before the first newline counts, and a missing newline does no harm. Blanks, tabs and
// carriage returns around the name are dropped, while those inside it stay.
TEST(UtilityComputerNameTest, TrimsTheFirstLine) {
  const std::pair<std::string, std::string> cases[] = {
      {"printf '  Anna\\047s Mac \\t\\r\\nsecond line\\n'", "Anna's Mac"},
      {"printf 'plain'", "plain"},
      {"printf '   \\n'", "   "},  // only blanks: kept as it is
      {"true", ""},
  };
  for (const auto& [script, name] : cases) {
    const ShellCommands commands(script, "true");
    ScopedCommands installed(&commands);
    EXPECT_EQ(getComputerName(), name) << script;
  }
}

TEST(UtilityComputerNameTest, LongOutputWarnsAndFailuresGiveEmpty) {
  LogCapture log;
  {
    const ShellCommands commands("head -c 2000 /dev/zero | tr '\\0' x", "true");
    ScopedCommands installed(&commands);
    // Of the 2000 characters written, the first 1024 are returned, along with a warning.
    EXPECT_EQ(getComputerNameByPlatform(), std::string(1024, 'x'));
    EXPECT_TRUE(log.contains("buffer size too small")) << log.text();
  }
  {
    // The script prints a name before it fails; the exit status decides, so that output is
    // discarded.
    const ShellCommands commands("echo name; exit 3", "true");
    ScopedCommands installed(&commands);
    EXPECT_EQ(getComputerName(), "");
    EXPECT_TRUE(log.contains("exec command '/bin/sh -c echo name; exit 3' failed, errno 3")) << log.text();
  }
  {
    class Missing : public Platform::SystemCommands {
      std::vector<std::string> computerNameCommand() const override { return {"/nonexistent/scutil"}; }
      std::vector<std::string> networkInfoCommand() const override { return {"/nonexistent/ifconfig"}; }
    } missing;
    ScopedCommands installed(&missing);
    EXPECT_EQ(getComputerName(), "");
    EXPECT_TRUE(log.contains("popen() failed")) << log.text();
    dumpNetworkInfo();
    EXPECT_TRUE(log.contains("dumpNetworkInfo popen error")) << log.text();
  }
}

TEST(UtilityComputerNameTest, PlatformCommandAnswers) {
  // Linux: the host name, as the kernel knows it.
  char host[256] = {};
  // One byte is held back so that the zeroed buffer stays terminated even if the name fills it.
  ASSERT_EQ(::gethostname(host, sizeof(host) - 1), 0);
  EXPECT_EQ(getComputerName(), host);
}

TEST(UtilityNetworkTest, DumpGoesToTheNetworkLogger) {
  // The dump is written to a logger of its own, so the capture has to name it.
  LogCapture network("network_info");
  const ShellCommands commands("true", "printf 'eth0: flags=4163\\n  inet 10.0.0.2\\n'");
  ScopedCommands installed(&commands);
  dumpNetworkInfo();
  EXPECT_TRUE(network.contains("Network Info:\neth0: flags=4163\n  inet 10.0.0.2\n")) << network.text();
}

TEST(UtilityNetworkTest, PlatformDumpListsLoopback) {
  LogCapture network("network_info");
  dumpNetworkInfo();
  EXPECT_TRUE(network.contains("Network Info:\n")) << network.text();
  // The leading newline pins "lo" to the start of a line, so an interface whose name merely ends
  // in "lo" does not match.
  EXPECT_TRUE(network.contains("\nlo: flags=")) << network.text();
}

}  // namespace
