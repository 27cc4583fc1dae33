/*
 * Compares the tail files with bytes assembled here by hand, so a layout mistake made alike in
 * writer and reader still shows. The tests cover the round trip, the refusal of malformed files
 * and the handling of symbolic links. Each works in a temporary directory of its own.
 */
#include "suspend_tail.h"

#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include <tolvkit/exception/classes.h>
#include <tolvkit/path/path.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/raised_message.h>
#include <tolvkit/testing/temp_dir.h>

#include <tolvkit/checksum/crc32.h>

namespace DedupEngine::Worker {
namespace {

namespace ex = tolvkit::exception;
using tolvkit::testing::messageTail;
using tolvkit::testing::raisedMessage;
using tolvkit::testing::readFile;
using tolvkit::testing::writeFile;

// Emits the highest byte first: 8192 in 4 bytes gives 00 00 20 00. `bytes` may be at most 8, since
// a wider shift is undefined.
std::string bigEndian(uint64_t value, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>(value >> (8 * i));
  return out;
}

// Length and checksum are taken as given, not computed from `data`, so a case can build a header
// that contradicts its data.
std::string tailBytes(uint64_t offset, uint32_t length, uint32_t crc, const std::string& data) {
  return bigEndian(offset, 8) + bigEndian(length, 4) + bigEndian(crc, 4) + data;
}

TEST(SuspendTailTest, WritesTheBigEndianLayoutAndReadsItBack) {
  tolvkit::testing::TempDir dir;
  const tolvkit::Path path(dir.file("a.img.tail"));
  writeSuspendTail(path, SuspendTail{8192, ""});
  EXPECT_EQ(tailBytes(8192, 0, 0, ""), readFile(path.posix_str()));
  const std::string data = "tail bytes";
  // An offset of 2^40 does not fit in 32 bits, so losing its upper half would show.
  writeSuspendTail(path, SuspendTail{1ull << 40, data});
  EXPECT_EQ(tailBytes(1ull << 40, 10, ::crc32(0, data.data(), data.size()), data), readFile(path.posix_str()));
  const SuspendTail back = readSuspendTail(path);
  EXPECT_EQ(1ull << 40, back.offset);
  EXPECT_EQ(data, back.data);
}

// The exact message tells which check refused the file. For "length beyond the data" the file has
// 16 + 3 = 19 bytes where its header calls for 16 + 5 = 21.
TEST(SuspendTailTest, AFileThatIsNotExactlyOneSoundTailIsCorrupt) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string message;
  } cases[] = {
      {"shorter than the header", std::string(15, '\0'), "Invalid suspend buffer[15][0]"},
      {"length of a whole block", tailBytes(0, 4096, 0, std::string(4096, 'x')), "Invalid suspend buffer[4112][4096]"},
      {"length beyond the data", tailBytes(0, 5, 0, "abc"), "Invalid suspend buffer[19][5]"},
      {"bytes after the data", tailBytes(0, 0, 0, "abc"), "Invalid suspend buffer[19][0]"},
      {"a bad checksum", tailBytes(4096, 3, 7, "abc"),
       "Invalid suspend buffer[" + std::to_string(::crc32(0, "abc", 3)) + "][7]"},
      {"far too long", std::string(10000, '\0'), "Invalid suspend buffer[10000][0]"},
  };
  tolvkit::testing::TempDir dir;
  const tolvkit::Path path(dir.file("t.tail"));
  for (const Case& c : cases) {
    writeFile(path.posix_str(), c.bytes);
    EXPECT_EQ(c.message, messageTail(raisedMessage<ex::DataCorrupt>([&] { readSuspendTail(path); }))) << c.name;
  }
}

TEST(SuspendTailTest, LinksAreNeitherFollowedNorWrittenThrough) {
  tolvkit::testing::TempDir dir;
  const std::string victim = dir.file("victim");
  // The target is itself a valid tail, so the read below can fail only because of the link.
  writeFile(victim, tailBytes(0, 0, 0, ""));
  const tolvkit::Path link(dir.file("f.tail"));
  ASSERT_EQ(0, ::symlink(victim.c_str(), link.posix_str().c_str()));
  EXPECT_THROW(readSuspendTail(link), ex::Exception);
  writeSuspendTail(link, SuspendTail{4096, "new"});
  EXPECT_EQ(tailBytes(0, 0, 0, ""), readFile(victim));
  // Succeeds only if the link has become a regular file; the target's own offset is 0, not 4096.
  EXPECT_EQ(4096u, readSuspendTail(link).offset);
}

}  // namespace
}  // namespace DedupEngine::Worker
