#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <korvi-daemon/protocol/api_errors.h>
#include <korvi-daemon/utility/zipper.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/temp_dir.h>

#include <korvi-daemon/testing/archive_reader.h>
#include <korvi-daemon/testing/log_capture.h>

namespace {

using korvi::testing::ArchivedFile;
using korvi::testing::readArchive;

class ZipperTest : public ::testing::Test {
 protected:
  std::unique_ptr<Helper::Zipper> zipper_{Helper::createZipper()};
  tolvkit::testing::TempDir dir_;
};

TEST_F(ZipperTest, EmptyListIsAValidArchive) {
  EXPECT_EQ(zipper_->zip(dir_.file("out.tar.gz")), 0);
  EXPECT_TRUE(readArchive(dir_.file("out.tar.gz")).empty());
}

// Flat names (two x.log entries), 0755 whatever the file's mode, missing and unreadable files left
// out with their lines, and a second zip writing the same list again.
TEST_F(ZipperTest, PacksListedFilesFlat) {
  korvi::testing::LogCapture log;
  ASSERT_EQ(::mkdir(dir_.file("a").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(dir_.file("b").c_str(), 0700), 0);
  tolvkit::testing::writeFile(dir_.file("a/x.log"), "first");
  tolvkit::testing::writeFile(dir_.file("b/x.log"), std::string(20000, 'z'));
  ASSERT_EQ(::chmod(dir_.file("a/x.log").c_str(), 0600), 0);
  // A socket stats fine but cannot be opened, whoever runs the test.
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string sockPath = dir_.file("sock.log");
  ASSERT_LT(sockPath.size(), sizeof(address.sun_path));
  std::strcpy(address.sun_path, sockPath.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  for (const char* name : {"a/x.log", "missing.log", "sock.log", "b/x.log"}) zipper_->addFile(dir_.file(name));
  for (int round = 0; round < 2; ++round) {
    const std::string out = dir_.file("out" + std::to_string(round) + ".tar.gz");
    EXPECT_EQ(zipper_->zip(out), 0);
    const std::vector<ArchivedFile> files = readArchive(out);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files.front().name, "x.log");
    EXPECT_EQ(files.front().content, "first");
    EXPECT_EQ(files.back().name, "x.log");
    EXPECT_EQ(files.back().size, 20000);
    EXPECT_EQ(files.back().content, std::string(20000, 'z'));
    for (const ArchivedFile& f : files) EXPECT_EQ(f.perm, 0755u) << f.name;
  }
  EXPECT_TRUE(log.contains("Failed to stat file: " + dir_.file("missing.log"))) << log.text();
  EXPECT_TRUE(log.contains("failed to open file " + sockPath)) << log.text();
  ::close(sock);
}

// Only regular files opened under their own names go in: a link (to a file or a folder) and a pipe are left
// out without being followed or waited on, and a file the caller's admission refuses too.
TEST_F(ZipperTest, TakesOnlyAdmittedRegularFilesAndFollowsNoLink) {
  korvi::testing::LogCapture log;
  tolvkit::testing::writeFile(dir_.file("target.log"), "secret");
  tolvkit::testing::writeFile(dir_.file("kept.log"), "kept");
  tolvkit::testing::writeFile(dir_.file("refused.log"), "refused");
  ASSERT_EQ(::symlink(dir_.file("target.log").c_str(), dir_.file("link.log").c_str()), 0);
  ASSERT_EQ(::symlink(dir_.path().c_str(), dir_.file("folder.log").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir_.file("pipe.log").c_str(), 0600), 0);
  const Helper::Zipper::Admission sizeFour = [](const struct stat& st) { return st.st_size == 4; };
  for (const char* name : {"link.log", "folder.log", "pipe.log", "kept.log", "refused.log"}) {
    zipper_->addFile(dir_.file(name), sizeFour);
  }
  ASSERT_EQ(zipper_->zip(dir_.file("out.tar.gz")), 0);
  const std::vector<ArchivedFile> files = readArchive(dir_.file("out.tar.gz"));
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].name, "kept.log");
  EXPECT_EQ(files[0].content, "kept");
  EXPECT_TRUE(log.contains("left out file " + dir_.file("refused.log"))) << log.text();

  // A refusal that says why has its reason in the line.
  std::unique_ptr<Helper::Zipper> saying(Helper::createZipper());
  saying->addFile(dir_.file("kept.log"), [](const struct stat&) { return Helper::Zipper::Verdict::refused("why"); });
  ASSERT_EQ(saying->zip(dir_.file("refused.tar.gz")), 0);
  EXPECT_TRUE(readArchive(dir_.file("refused.tar.gz")).empty());
  EXPECT_TRUE(log.contains("left out file " + dir_.file("kept.log") + ": why")) << log.text();
}

// The entry holds the file as it was judged: what another process adds meanwhile is not read, and named
// entries go in under their names.
TEST_F(ZipperTest, AFileThatGrowsWhilePackedIsReadNoFurtherThanItWasJudged) {
  const std::string path = dir_.file("growing.log");
  tolvkit::testing::writeFile(path, "judged");
  int shared = -1;  // a copy of the archive's descriptor of the file, which shares its offset
  zipper_->addFile(
      path,
      [&](const struct stat& opened) {
        for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
          struct stat st {};
          const int number = std::stoi(fd.path().filename().string());
          if (::fstat(number, &st) == 0 && st.st_dev == opened.st_dev && st.st_ino == opened.st_ino) {
            shared = ::dup(number);
          }
        }
        std::ofstream(path, std::ios::app) << std::string(1 << 20, 'g');
        return true;
      },
      "grown/growing.log");
  ASSERT_EQ(zipper_->zip(dir_.file("out.tar.gz")), 0);
  ASSERT_GE(shared, 0);
  EXPECT_EQ(::lseek(shared, 0, SEEK_CUR), 6);
  ::close(shared);
  const std::vector<ArchivedFile> files = readArchive(dir_.file("out.tar.gz"));
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].name, "grown/growing.log");
  EXPECT_EQ(files[0].content, "judged");
}

TEST_F(ZipperTest, UnwritableArchiveRaisesInternalError) {
  tolvkit::testing::writeFile(dir_.file("x.log"), "x");
  zipper_->addFile(dir_.file("x.log"));
  struct Case {
    std::string path;
    int code;  // expected error number; 0: any
  };
  const Case cases[] = {{dir_.file("no/such/folder/out.tar.gz"), ENOENT}, {"/dev/full", 0}};
  for (const Case& c : cases) {
    try {
      zipper_->zip(c.path);
      ADD_FAILURE() << "no exception for " << c.path;
    } catch (const Korvi::Agent::InternalError& e) {
      if (c.code != 0) {
        EXPECT_EQ(e.getErrorCode(), c.code) << e.what();
      }
      EXPECT_NE(std::string(e.what()), "") << c.path;
    }
  }
}

}  // namespace
