#include <tolvdedup-engine/worker/shm_name.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tolvkit/exception/classes.h>
#include <tolvkit/process/sub_process.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/raised_message.h>
#include <tolvkit/testing/temp_dir.h>

namespace DedupEngine::Worker {
namespace {

std::vector<std::string> splitAtUnderscore(const std::string& text) {
  std::vector<std::string> pieces;
  std::string::size_type start = 0;
  for (;;) {
    const auto end = text.find('_', start);
    pieces.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return pieces;
    start = end + 1;
  }
}

TEST(SharedMemNameTest, SixPiecesWithDigestAndRandomTail) {
  struct Case {
    uint64_t number;
    uint8_t stream;
    std::string numberText, streamText;
  } cases[] = {{0, 0, "0", "0"}, {UINT64_MAX, 255, "18446744073709551615", "255"}, {42, 7, "42", "7"}};
  for (const Case& c : cases) {
    const std::string name = getSharedMemName("/repo/root", c.number, c.stream);
    const auto pieces = splitAtUnderscore(name);
    ASSERT_EQ(6u, pieces.size()) << name;
    EXPECT_EQ("bkp-dedup-engine", pieces[0]);
    // md5("/repo/root"), as `printf %s /repo/root | md5sum` gives it.
    EXPECT_EQ("e31adc2c688fbb92efc7c3605dddeabe", pieces[1]);
    EXPECT_EQ(c.numberText, pieces[2]);
    EXPECT_EQ(c.streamText, pieces[3]);
    EXPECT_EQ(std::to_string(::getpid()), pieces[4]);
    ASSERT_EQ(16u, pieces[5].size());
    EXPECT_EQ(std::string::npos,
              pieces[5].find_first_not_of("0987654321abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"));
  }
}

TEST(SharedMemNameTest, CallsDifferOnlyInTheTail) {
  const std::string a = getSharedMemName("/r", 3, 1);
  const std::string b = getSharedMemName("/r", 3, 1);
  ASSERT_EQ(a.size(), b.size());
  EXPECT_EQ(a.substr(0, a.size() - 16), b.substr(0, b.size() - 16));
  EXPECT_NE(a.substr(a.size() - 16), b.substr(b.size() - 16));
}

TEST(SharedMemNameTest, EmptyKeyIsRefused) {
  EXPECT_EQ("empty input []",
            tolvkit::testing::messageTail(tolvkit::testing::raisedMessage<tolvkit::exception::InvalidArgument>(
                [] { getSharedMemName("", 1, 1); })));
}

// A child that ran and was reaped: its pid names no process (until the system hands it out again).
int endedPid() {
  tolvkit::process::SubProcess child({"/bin/true"});
  const int pid = child.forkBackground();
  child.wait();
  return pid;
}

TEST(SharedMemNameTest, OnlySegmentsOfGoneProcessesOwnedByTheUserAreSwept) {
  tolvkit::testing::TempDir dir;
  tolvkit::process::SubProcess live({"/bin/sleep", "300"});
  const int livePid = live.forkBackground();
  const int gone = endedPid();
  const auto named = [](int pid, const std::string& tail = "") {
    return "bkp-dedup-engine_e31adc2c688fbb92efc7c3605dddeabe_7_1_" + std::to_string(pid) + "_abcdefghij012345" + tail;
  };
  struct Case {
    std::string name;
    bool removed;
    bool removedWithOwn;
    enum { kFile, kForeignFile, kLink } kind = kFile;
  };
  const Case cases[] = {
      {named(gone), true, true},
      {named(gone, "_readdata"), true, true},
      {named(livePid), false, false},
      {named(::getpid()), false, true},
      {named(::getpid(), "_readdata"), false, true},
      {named(gone), false, false, Case::kForeignFile},
      {named(gone), false, false, Case::kLink},
      {"bkp-dedup-engine-speede31adc2c688fbb92efc7c3605dddeabe_", false, false},
      {named(gone, "_other"), false, false},
      {"bkp-dedup-engine_x_7_1_notapid_abcdefghij012345", false, false},
  };
  for (const bool ownToo : {false, true}) {
    SCOPED_TRACE(ownToo ? "own too" : "others only");
    std::vector<std::string> paths;
    for (size_t i = 0; i < std::size(cases); ++i) {
      // A folder per case: two cases may share a name.
      const std::string folder = dir.file(std::to_string(ownToo) + "-" + std::to_string(i));
      std::filesystem::create_directory(folder);
      const std::string path = folder + "/" + cases[i].name;
      if (cases[i].kind == Case::kLink) {
        tolvkit::testing::writeFile(dir.file("target"), "kept");
        std::filesystem::create_symlink(dir.file("target"), path);
      } else {
        tolvkit::testing::writeFile(path, "segment");
        if (cases[i].kind == Case::kForeignFile) {
          ASSERT_EQ(0, ::chown(path.c_str(), 65534, 65534));
        }
      }
      removeLeftSharedMem(folder, ownToo);
      const bool expected = ownToo ? cases[i].removedWithOwn : cases[i].removed;
      std::error_code ignored;
      EXPECT_EQ(!std::filesystem::is_symlink(path, ignored) && !std::filesystem::exists(path, ignored), expected)
          << cases[i].name;
    }
  }
  EXPECT_TRUE(std::filesystem::exists(dir.file("target")));
  EXPECT_NO_THROW(removeLeftSharedMem(dir.file("missing"), true));
  ::kill(livePid, SIGKILL);
  live.wait();
}

}  // namespace
}  // namespace DedupEngine::Worker
