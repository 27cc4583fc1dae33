/*
 * Exercises the atomic writer against real files in a temporary directory, watching two paths: the
 * target, state.json, and its ".open" sibling. Inner braces or a try block end the writer's life,
 * since publishing or dropping the content happens in its destructor, and the checks that follow
 * read the result from disk. Constructors that throw are judged by their exception and by what
 * they leave behind.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>

#include <tolvkit/exception/classes.h>
#include <tolvkit/scoped_resource/scoped_atomic_fd.h>
#include <tolvkit/testing/raised_message.h>
#include <tolvkit/testing/temp_dir.h>

#include <tolvkit/testing/scoped_resource_test_support.h>

namespace ex = tolvkit::exception;
using tolvkit::testing::raisedMessage;
using tolvkit::testing::readFile;
namespace fs = std::filesystem;
using tolvkit::ScopedAtomicFd;

namespace {

class ScopedAtomicFdTest : public ::testing::Test {
 protected:
  std::string target() const { return dir_.file("state.json"); }
  std::string temporary() const { return target() + ".open"; }
  void writeTarget(const std::string& text) const { std::ofstream(target()) << text; }

  tolvkit::testing::TempDir dir_;
};

TEST_F(ScopedAtomicFdTest, TargetChangesOnlyAtCleanDestruction) {
  writeTarget("old");
  {
    ScopedAtomicFd fd(target(), O_WRONLY | O_CREAT | O_TRUNC);
    EXPECT_EQ(fd.getPath().posix_str(), temporary());
    fd.write("new content", 11);
    // Until the writer is destroyed, readers of the target still get the previous content.
    EXPECT_EQ(readFile(target()), "old");
    EXPECT_TRUE(fs::exists(temporary()));
  }
  EXPECT_EQ(readFile(target()), "new content");
  EXPECT_FALSE(fs::exists(temporary()));
}

TEST_F(ScopedAtomicFdTest, ExceptionWhileWritingKeepsTheTargetAndRemovesTheTemporaryFile) {
  writeTarget("old");
  try {
    ScopedAtomicFd fd(target(), O_WRONLY | O_CREAT | O_TRUNC);
    fd.write("half", 4);
    // Thrown while fd is alive, so its destructor sees one more uncaught exception than the
    // constructor counted and drops the file.
    throw std::runtime_error("writer failed");
  } catch (const std::runtime_error&) {}
  EXPECT_EQ(readFile(target()), "old");
  EXPECT_FALSE(fs::exists(temporary()));
  // The target stays writable.
  {
    ScopedAtomicFd fd(target(), O_WRONLY | O_CREAT | O_TRUNC);
    fd.write("whole", 5);
  }
  EXPECT_EQ(readFile(target()), "whole");
}

// A writer created and finished inside a destructor that runs during unwinding is
// itself clean and must still publish its file.
TEST_F(ScopedAtomicFdTest, WriterInsideAnUnwindingDestructorStillPublishes) {
  struct WritesOnDestruction {
    std::string path;
    ~WritesOnDestruction() {
      // The constructor and the destructor both count one uncaught exception here; 1 > 1 is false,
      // so the rename goes ahead. A plain test for an uncaught exception would drop the file.
      ScopedAtomicFd fd(path, O_WRONLY | O_CREAT | O_TRUNC);
      fd.write("from cleanup", 12);
    }
  };
  try {
    WritesOnDestruction w{target()};
    throw std::runtime_error("unwinding");
  } catch (const std::runtime_error&) {}
  EXPECT_EQ(readFile(target()), "from cleanup");
  EXPECT_FALSE(fs::exists(temporary()));
}

TEST_F(ScopedAtomicFdTest, FlagChecksAgainstTheTarget) {
  // O_WRONLY is 1, and the message shows the caller's flags, without the O_CREAT and O_EXCL added
  // for the temporary file.
  EXPECT_NE(raisedMessage<ex::InvalidArgument>([&] {
              ScopedAtomicFd fd(target(), O_WRONLY);
            }).find("rename without O_TRUNC flag[" + target() + "][1]"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(temporary()));

  // Without O_CREAT the writer must not bring a missing target into being.
  const std::string missing = raisedMessage<ex::FileNotExist>([&] { ScopedAtomicFd fd(target(), O_WRONLY | O_TRUNC); });
  EXPECT_NE(missing.find("failed to open[" + target() + "], file not exists"), std::string::npos) << missing;
  EXPECT_FALSE(fs::exists(temporary()));
  EXPECT_FALSE(fs::exists(target()));

  { ScopedAtomicFd fd(target(), O_WRONLY | O_CREAT | O_EXCL); }
  EXPECT_TRUE(fs::exists(target()));
  EXPECT_NE(raisedMessage<ex::FileExist>([&] {
              ScopedAtomicFd fd(target(), O_WRONLY | O_CREAT | O_EXCL);
            }).find("failed to open[" + target() + "], file exists"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(temporary()));

  // O_TRUNC without O_CREAT replaces an existing target.
  {
    ScopedAtomicFd fd(target(), O_WRONLY | O_TRUNC);
    fd.write("t", 1);
  }
  EXPECT_EQ(readFile(target()), "t");

  // The temporary file cannot be opened in a missing directory, so this fails in the base class,
  // before the target is checked.
  EXPECT_THROW(ScopedAtomicFd(dir_.file("no/such/dir/f"), O_WRONLY | O_CREAT | O_TRUNC), ex::FileNotExist);
  EXPECT_THROW(ScopedAtomicFd("", O_WRONLY | O_CREAT | O_TRUNC), ex::InvalidArgument);
}

TEST_F(ScopedAtomicFdTest, LeftoverTemporaryFileIsRefused) {
  writeTarget("old");
  std::ofstream(temporary()) << "crashed writer";
  // The base constructor refuses, so discard() is not reached and the other writer's file stays as
  // it is.
  EXPECT_THROW(ScopedAtomicFd(target(), O_WRONLY | O_CREAT | O_TRUNC), ex::FileExist);
  EXPECT_EQ(readFile(temporary()), "crashed writer");
  EXPECT_EQ(readFile(target()), "old");
}

TEST_F(ScopedAtomicFdTest, ModeCarriesOverToTheTarget) {
  {
    // The mode applies when the temporary file is created; the rename moves that same file,
    // permissions included.
    ScopedAtomicFd fd(target(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    fd.write("secret", 6);
  }
  EXPECT_EQ(tolvkit::testing::modeOf(target()), 0600u);
}

TEST_F(ScopedAtomicFdTest, FailedRenameIsLoggedAndLeavesNoTemporaryFile) {
  tolvkit::testing::CapturedLog log;
  // A directory in the target's place makes the rename fail.
  fs::create_directories(target() + "/inside");
  {
    ScopedAtomicFd fd(target(), O_WRONLY | O_CREAT | O_TRUNC);
    fd.write("x", 1);
  }
  EXPECT_TRUE(fs::is_directory(target()));
  EXPECT_FALSE(fs::exists(temporary()));
  EXPECT_EQ(log.grep("failed to rename back[" + target() + "], ").size(), 1u);
}

}  // namespace
