/*
 * Tests the lifetime of temporary files and folders on the real file system. The cases follow
 * ownership: a fresh object deletes what it made, rename() and preserve() end that duty, and a
 * failed rename leaves it in place. Paths and descriptors are saved in plain variables beforehand,
 * since the objects forget them once ownership ends.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include <tolvkit/exception/classes.h>
#include <tolvkit/scoped_resource/scoped_temp_file.h>
#include <tolvkit/scoped_resource/scoped_temp_folder.h>
#include <tolvkit/testing/raised_message.h>
#include <tolvkit/testing/temp_dir.h>

#include <tolvkit/testing/scoped_resource_test_support.h>

namespace ex = tolvkit::exception;
namespace fs = std::filesystem;
using tolvkit::ScopedTempFile;
using tolvkit::ScopedTempFolder;
using tolvkit::testing::modeOf;
using tolvkit::testing::raisedMessage;
using tolvkit::testing::readFile;
using tolvkit::testing::UmaskGuard;

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(ScopedTempFileTest, DefaultTemplateCreatesAPrivateEmptyFileInTmp) {
  std::string name;
  {
    ScopedTempFile file;
    name = file.getPath().posix_str();
    // The class and count match the six characters that mkstemp puts in place of XXXXXX.
    EXPECT_TRUE(std::regex_match(name, std::regex("/tmp/scoped_temp_file\\.[A-Za-z0-9]{6}"))) << name;
    EXPECT_TRUE(file.isValid());
    EXPECT_GE(file.getFileDescripter(), 0);
    EXPECT_EQ(modeOf(name), 0600u);
    EXPECT_EQ(fs::file_size(name), 0u);
  }
  EXPECT_FALSE(fs::exists(name));
}

TEST(ScopedTempFileTest, TemplatesBesideTheCallersPath) {
  tolvkit::testing::TempDir dir;
  // A path already ending in XXXXXX is used as the template itself; any other path here gets
  // .XXXXXX appended, so state.json becomes state.json.XXXXXX.
  ScopedTempFile exact(dir.file("abcXXXXXX"));
  EXPECT_TRUE(std::regex_match(exact.getPath().posix_str(), std::regex(dir.file("abc") + "[A-Za-z0-9]{6}")))
      << exact.getPath().posix_str();
  ScopedTempFile beside(dir.file("state.json"), true);
  EXPECT_TRUE(
      std::regex_match(beside.getPath().posix_str(), std::regex(dir.file("state\\.json\\.") + "[A-Za-z0-9]{6}")))
      << beside.getPath().posix_str();
  // Closing at once gives up only the descriptor; the file stays on disk and owned.
  EXPECT_EQ(beside.getFileDescripter(), -1);
  EXPECT_TRUE(fs::exists(beside.getPath().posix_str()));

  const std::string what = raisedMessage<ex::FileNotExist>([&] { ScopedTempFile f(dir.file("missing/x")); });
  // The message shows the template with its X's, not a generated name; errno 2 is ENOENT, from the
  // missing parent folder.
  EXPECT_TRUE(contains(what, "Can not mkstemp [" + dir.file("missing/x") + ".XXXXXX], errno=[2/")) << what;
}

TEST(ScopedTempFileTest, RenameReplacesTheTargetAndEndsOwnership) {
  tolvkit::testing::TempDir dir;
  const std::string target = dir.file("target");
  std::ofstream(target) << "old";
  ScopedTempFile file(target);
  const std::string temp = file.getPath().posix_str();
  const int fd = file.getFileDescripter();
  // Written straight through the descriptor, so no user-space buffer has to be flushed before the
  // rename.
  ASSERT_EQ(::write(fd, "new", 3), 3);
  file.rename(target);
  EXPECT_FALSE(file.isValid());
  EXPECT_EQ(file.getPath().posix_str(), "");
  EXPECT_EQ(file.getFileDescripter(), -1);
  // Asks the system about the saved number: -1 shows that the descriptor was really closed, not
  // merely forgotten by the object.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_EQ(readFile(target), "new");

  EXPECT_TRUE(
      contains(raisedMessage<ex::InvalidArgument>([&] { file.rename(dir.file("other")); }), "invalid temp file"));
  EXPECT_TRUE(contains(raisedMessage<ex::InvalidArgument>([&] { file.preserve(); }), "invalid temp file"));
}

TEST(ScopedTempFileTest, RenameOntoItselfIsRefusedElementByElement) {
  tolvkit::testing::TempDir dir;
  ScopedTempFile file(dir.file("f"));
  const std::string temp = file.getPath().posix_str();
  // The doubled slash changes the text but not the path elements, so a plain string comparison
  // would miss that both name the same file.
  const std::string doubled = dir.path() + "//" + fs::path(temp).filename().string();
  for (const std::string& same : {temp, doubled}) {
    EXPECT_TRUE(contains(raisedMessage<ex::InvalidArgument>([&] { file.rename(same); }),
                         "rename to the same path[" + same + "]"));
  }
  // A trailing "/" names something else; the system refuses it and the file stays owned.
  EXPECT_THROW(file.rename(temp + "/"), ex::NotDir);
  EXPECT_TRUE(file.isValid());
  EXPECT_TRUE(fs::exists(temp));
}

TEST(ScopedTempFileTest, FailedRenameKeepsOwnershipSoDestructionCleansUp) {
  tolvkit::testing::TempDir dir;
  std::string temp;
  {
    ScopedTempFile file(dir.file("f"));
    temp = file.getPath().posix_str();
    // The target's parent folder does not exist, so the move fails and path_ keeps the temporary
    // name.
    const std::string what = raisedMessage<ex::FileNotExist>([&] { file.rename(dir.file("missing/f")); });
    EXPECT_TRUE(contains(what, "failed to rename[" + temp + " -> " + dir.file("missing/f") + "]")) << what;
    EXPECT_TRUE(file.isValid());
  }
  // The destructor still removed the file after the failed rename.
  EXPECT_FALSE(fs::exists(temp));
}

TEST(ScopedTempFileTest, PreserveAndUnlink) {
  tolvkit::testing::TempDir dir;
  std::string kept;
  {
    ScopedTempFile file(dir.file("p"));
    const int fd = file.getFileDescripter();
    kept = file.preserve().posix_str();
    EXPECT_FALSE(file.isValid());
    // preserve() gives up the descriptor too; only the file remains, and the caller must delete
    // it.
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  }
  EXPECT_TRUE(fs::exists(kept));

  ScopedTempFile file(dir.file("u"));
  const std::string name = file.getPath().posix_str();
  // Removes the name but leaves fd_ open, and an unlinked file lives on until its last descriptor
  // closes.
  file.unlink();
  EXPECT_FALSE(file.isValid());
  EXPECT_FALSE(fs::exists(name));
  // The descriptor stays usable.
  EXPECT_EQ(::write(file.getFileDescripter(), "x", 1), 1);
  // A second call finds path_ empty and returns without doing anything.
  file.unlink();
}

TEST(ScopedTempFolderTest, DefaultFolderIsPrivateAndRemovedWithItsContent) {
  // This mask strips all permission bits from what mkdtemp creates, so the 0700 seen below can
  // come only from the chmod in create().
  UmaskGuard mask(0777);
  std::string name;
  {
    ScopedTempFolder folder;
    name = folder.getPath().posix_str();
    EXPECT_TRUE(std::regex_match(name, std::regex("/tmp/scoped_temp_folder\\.[A-Za-z0-9]{6}"))) << name;
    EXPECT_EQ(ScopedTempFolder::getDefaultTempName().posix_str(), "/tmp/scoped_temp_folder.XXXXXX");
    EXPECT_EQ(modeOf(name), 0700u);
    // Nested content makes a plain rmdir insufficient, so the removal has to be recursive.
    fs::create_directories(name + "/a/b");
    std::ofstream(name + "/a/b/f") << "x";
  }
  EXPECT_FALSE(fs::exists(name));
}

TEST(ScopedTempFolderTest, CreateReplacesTheOwnedFolder) {
  tolvkit::testing::TempDir dir;
  ScopedTempFolder folder(dir.file("work"));
  const std::string first = folder.getPath().posix_str();
  EXPECT_TRUE(std::regex_match(first, std::regex(dir.file("work\\.") + "[A-Za-z0-9]{6}"))) << first;
  std::ofstream(first + "/f") << "x";
  // The first folder is deleted together with its file before the new one is made.
  folder.create(dir.file("nextXXXXXX"));
  EXPECT_FALSE(fs::exists(first));
  EXPECT_TRUE(fs::is_directory(folder.getPath().posix_str()));
  EXPECT_TRUE(std::regex_match(folder.getPath().posix_str(), std::regex(dir.file("next") + "[A-Za-z0-9]{6}")));

  const std::string what = raisedMessage<ex::FileNotExist>([&] { ScopedTempFolder f(dir.file("missing/x")); });
  EXPECT_TRUE(contains(what, "failed to mkdtemp[" + dir.file("missing/x") + ".XXXXXX]")) << what;
}

TEST(ScopedTempFolderTest, RenamePreserveAndUnlinkEndOwnership) {
  tolvkit::testing::TempDir dir;
  {
    ScopedTempFolder folder(dir.file("r"));
    std::ofstream(folder.getPath().posix_str() + "/f") << "x";
    // Refused before anything is moved, so the folder remains owned and the next attempts can use
    // it.
    EXPECT_TRUE(contains(raisedMessage<ex::InvalidArgument>([&] { folder.rename(folder.getPath()); }),
                         "rename to the same path["));
    // A failure in the system call also keeps ownership, which lets the rename after it succeed.
    EXPECT_THROW(folder.rename(dir.file("missing/r")), ex::FileNotExist);
    EXPECT_TRUE(folder.isValid());
    folder.rename(dir.file("moved"));
    EXPECT_FALSE(folder.isValid());
    EXPECT_TRUE(
        contains(raisedMessage<ex::InvalidArgument>([&] { folder.rename(dir.file("again")); }), "invalid temp folder"));
    EXPECT_TRUE(contains(raisedMessage<ex::InvalidArgument>([&] { folder.preserve(); }), "invalid temp folder"));
  }
  // The content travelled with the folder, and the destructor at the end of the scope left the new
  // location alone.
  EXPECT_EQ(readFile(dir.file("moved/f")), "x");

  std::string kept;
  {
    ScopedTempFolder folder(dir.file("p"));
    kept = folder.preserve().posix_str();
  }
  EXPECT_TRUE(fs::is_directory(kept));

  ScopedTempFolder folder(dir.file("u"));
  const std::string name = folder.getPath().posix_str();
  std::ofstream(name + "/f") << "x";
  // Unlike the destructor, an explicit unlink() empties the object while it is still in scope; the
  // file inside goes too.
  folder.unlink();
  EXPECT_FALSE(folder.isValid());
  EXPECT_FALSE(fs::exists(name));
}

}  // namespace
