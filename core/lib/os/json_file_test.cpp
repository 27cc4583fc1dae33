/*
 * Drives the JSON dump and load functions on real files, each test in its own temporary directory,
 * and then checks the bytes, the mode bits and the number of directory entries left behind.
 * Failures are told apart by exception type, and by message text where the wording matters. The
 * tests rely on Linux, where "/dev/full" gives a write that fails on demand.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <tolvkit/exception/classes.h>
#include <tolvkit/fmt/json.h>
#include <tolvkit/os/json_file.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/raised_message.h>
#include <tolvkit/testing/temp_dir.h>

namespace ex = tolvkit::exception;
namespace fmt = tolvkit::fmt;
namespace os = tolvkit::os;
namespace fs = std::filesystem;
using tolvkit::testing::raisedMessage;

namespace {

using tolvkit::testing::readFile;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Hidden names count too, since the iterator skips only "." and "..". A temporary file left beside
// the target therefore raises the result by one.
size_t entries(const std::string& dir) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(JsonFileTest, DumpToADescriptorWritesCompactTextAtItsPosition) {
  tolvkit::testing::TempDir dir;
  const std::string path = dir.file("f");
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  // Moves the descriptor's offset to 5, so a dump that started at offset 0 would overwrite the
  // prefix and fail the comparison below.
  ASSERT_EQ(::write(fd, "head:", 5), 5);
  os::jsonDump(fd, fmt::to_json(R"({ "a" : [1, 2], "b" : "x" })"));
  // The file was opened without O_CLOEXEC, so the descriptor flags are 0; a closed descriptor
  // would give -1.
  EXPECT_EQ(::fcntl(fd, F_GETFD), 0);  // still open
  ::close(fd);
  EXPECT_EQ(readFile(path), R"(head:{"a":[1,2],"b":"x"})");

  EXPECT_TRUE(contains(raisedMessage<ex::InvalidArgument>([] { os::jsonDump(-1, Json::Value(1)); }), "fd invalid."));
  // Opening this device succeeds and writing to it fails with ENOSPC, which is 28 on Linux, so the
  // error arises in the write itself.
  const int full = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  const std::string what =
      raisedMessage<ex::NoSpace>([&] { os::jsonDump(full, fmt::to_json(R"({"token":"s3cret"})")); });
  ::close(full);
  // The compact text is 18 bytes: two braces, "token" with quotes 7, the colon 1, "s3cret" with
  // quotes 8.
  EXPECT_TRUE(contains(what, "json dump failed [18 bytes], errno=[28/")) << what;
  EXPECT_FALSE(contains(what, "s3cret")) << what;
}

TEST(JsonFileTest, DumpToAPathReplacesTheFileWholeWithAPrivateOne) {
  tolvkit::testing::TempDir dir;
  const std::string path = dir.file("state.json");
  // Longer than the new text, so writing over it in place without truncating would leave a visible
  // tail.
  std::ofstream(path) << "old content that is longer than the new one";
  ::chmod(path.c_str(), 0644);
  const Json::Value value = fmt::to_json(R"({"id":7,"name":"n"})");
  os::jsonDump(tolvkit::Path(path), value);
  EXPECT_EQ(readFile(path), R"({"id":7,"name":"n"})");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The old file was 0644, so 0600 shows that the mode comes from the new file and is not carried
  // over.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(entries(dir.path()), 1u);
  EXPECT_EQ(os::jsonLoad(path), value);
}

TEST(JsonFileTest, FailedDumpLeavesTheOldFileAndNoTemporary) {
  tolvkit::testing::TempDir dir;
  // A directory in the target's place: the temporary file is written, the rename fails.
  const std::string blocked = dir.file("blocked");
  fs::create_directories(blocked + "/inside");
  EXPECT_THROW(os::jsonDump(tolvkit::Path(blocked), Json::Value(1)), ex::Exception);
  EXPECT_TRUE(fs::is_directory(blocked + "/inside"));
  // The one entry is the blocked directory itself.
  EXPECT_EQ(entries(dir.path()), 1u);

  // A missing folder: nothing can be created.
  EXPECT_THROW(os::jsonDump(tolvkit::Path(dir.file("missing/f.json")), Json::Value(1)), ex::FileNotExist);
  EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(JsonFileTest, LoadTellsMissingFromCorrupt) {
  tolvkit::testing::TempDir dir;
  const std::string missing = dir.file("missing.json");
  const std::string what = raisedMessage<ex::FileNotExist>([&] { os::jsonLoad(missing); });
  EXPECT_TRUE(contains(what, "json load failed [" + missing + "] err[")) << what;

  // A stale errno from an earlier failure must not make a corrupt file look absent.
  for (const std::string& text : {std::string("{"), std::string(""), std::string("[1,")}) {
    // The stream is a temporary that closes at the end of the statement, so the text is on file
    // before the load.
    std::ofstream(dir.file("bad.json"), std::ios::trunc) << text;
    errno = ENOENT;
    const std::string corrupt = raisedMessage<ex::InvalidArgument>([&] { os::jsonLoad(dir.file("bad.json")); });
    EXPECT_TRUE(contains(corrupt, "failed to load json[" + dir.file("bad.json") + "][")) << text << ": " << corrupt;
  }

  std::ofstream(dir.file("ok.json")) << " {\"a\": [true, null, 1.5]}\n";
  EXPECT_EQ(os::jsonLoad(dir.file("ok.json")), fmt::to_json(R"({"a":[true,null,1.5]})"));
  // A directory can be opened read-only, so here the error comes from reading and not from the
  // open.
  EXPECT_THROW(os::jsonLoad(dir.path()), ex::Exception);
}

}  // namespace
