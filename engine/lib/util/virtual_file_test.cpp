#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <tolvdedup-engine/util/exception.h>
#include <tolvdedup-engine/util/virtual_file.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/raised_message.h>
#include <tolvkit/testing/temp_dir.h>

namespace {

using DedupEngine::VirtualFile;
namespace tex = tolvkit::exception;
namespace fs = std::filesystem;
using tolvkit::testing::messageTail;
using tolvkit::testing::raisedMessage;

constexpr uint64_t kMiB = uint64_t(1) << 20;

// The byte at stream offset o, so any shifted or stale byte shows.
char fileByteAt(uint64_t o) { return static_cast<char>((o * 2654435761u) >> 13); }

std::vector<char> fileBytes(uint64_t offset, uint64_t len) {
  std::vector<char> bytes(len);
  for (uint64_t i = 0; i < len; ++i) bytes[i] = fileByteAt(offset + i);
  return bytes;
}

void append(VirtualFile& file, uint64_t len) {
  const auto bytes = fileBytes(file.endOffset(), len);
  file.write(bytes.data(), static_cast<uint32_t>(len));
}

void expectReads(VirtualFile& file, uint64_t offset, uint64_t len) {
  std::vector<char> buf(len);
  ASSERT_EQ(file.read(offset, buf.data(), static_cast<uint32_t>(len)), len);
  EXPECT_TRUE(buf == fileBytes(offset, len)) << "at " << offset << " len " << len;
}

std::string rangeExceeded(VirtualFile& file, uint64_t offset, uint32_t len) {
  std::vector<char> buf(len);
  return messageTail(raisedMessage<tex::NotFound>([&] { file.read(offset, buf.data(), len); }));
}

TEST(VirtualFileTest, NewFileWipesItsFolderAndKeepsItPrivate) {
  tolvkit::testing::TempDir tmp;
  fs::create_directories(tmp.file("@buf1"));
  tolvkit::testing::writeFile(tmp.file("@buf1/0"), "old");
  VirtualFile file(tmp.path(), "@buf1");
  EXPECT_FALSE(fs::exists(tmp.file("@buf1/0")));
  EXPECT_EQ(rangeExceeded(file, 0, 1), "Range exceed: _beginOff[0], _endOff[0], offset [0], end offset[1]");

  append(file, VirtualFile::kBlockSize);
  struct stat st {};
  ASSERT_EQ(::stat(tmp.file("@buf1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(tmp.file("@buf1/0").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(VirtualFileTest, WritesSplitBetweenDiskAndTail) {
  tolvkit::testing::TempDir tmp;
  VirtualFile file(tmp.path(), "buf");
  append(file, 100);
  EXPECT_FALSE(fs::exists(tmp.file("buf/0")));  // still in memory
  expectReads(file, 0, 100);
  file.reset();

  const auto first = fileBytes(0, 300 * 1024);
  EXPECT_EQ(file.write(first.data(), 300 * 1024), 0u);
  const auto second = fileBytes(300 * 1024, 300 * 1024);
  EXPECT_EQ(file.write(second.data(), 300 * 1024), 307200u);
  EXPECT_EQ(fs::file_size(tmp.file("buf/0")), VirtualFile::kBlockSize);
  // Unaligned on disk, across disk and tail, tail only.
  expectReads(file, 1000, 4096);
  expectReads(file, 500 * 1024, 100 * 1024);
  expectReads(file, 0, 600 * 1024);
  expectReads(file, 590 * 1024, 10 * 1024);
  EXPECT_EQ(rangeExceeded(file, 590 * 1024, 10 * 1024 + 1),
            "Range exceed: _beginOff[0], _endOff[614400], offset [604160], end offset[614401]");

  const char none = 0;
  EXPECT_EQ(messageTail(raisedMessage<tex::InvalidArgument>([&] { file.write(&none, 0); })), "bad parameter: len [0]");
  EXPECT_EQ(messageTail(raisedMessage<tex::InvalidArgument>([&] { file.write(nullptr, 5); })),
            "bad parameter: len [5]");
}

TEST(VirtualFileTest, FlippedByteOnDiskIsCaught) {
  tolvkit::testing::TempDir tmp;
  VirtualFile file(tmp.path(), "buf");
  append(file, 3 * VirtualFile::kBlockSize + 10);
  {
    std::fstream f(tmp.file("buf/0"), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(VirtualFile::kBlockSize + 77);
    f.put(static_cast<char>(fileByteAt(VirtualFile::kBlockSize + 77) ^ 1));
  }
  std::vector<char> buf(16);
  EXPECT_EQ(
      messageTail(raisedMessage<tex::DataCorrupt>([&] { file.read(VirtualFile::kBlockSize + 70, buf.data(), 16); })),
      "crcs not match: offset [524288]");
  expectReads(file, 0, VirtualFile::kBlockSize);  // the blocks around it still read
  expectReads(file, 2 * VirtualFile::kBlockSize, VirtualFile::kBlockSize + 10);
}

TEST(VirtualFileTest, SubFilesRollAtSixtyFourMiBAndPunchReleasesTheHead) {
  tolvkit::testing::TempDir tmp;
  VirtualFile file(tmp.path(), "buf");
  // Writes of odd sizes, one of them crossing 64 MiB.
  while (file.endOffset() < 100 * kMiB)
    append(file, std::min<uint64_t>(3 * kMiB + 12345, 100 * kMiB - file.endOffset()));
  EXPECT_EQ(fs::file_size(tmp.file("buf/0")), 67108864u);
  EXPECT_TRUE(fs::exists(tmp.file("buf/1")));
  expectReads(file, 64 * kMiB - 3000, 2 * kMiB);  // sub-file 0, sub-file 1
  expectReads(file, 99 * kMiB, kMiB);             // sub-file 1 and the tail

  file.punchHole(70 * kMiB);
  EXPECT_FALSE(fs::exists(tmp.file("buf/0")));
  EXPECT_TRUE(fs::exists(tmp.file("buf/1")));
  EXPECT_EQ(rangeExceeded(file, 69 * kMiB, 4096),
            "Range exceed: _beginOff[73400320], _endOff[104857600], offset [72351744], end offset[72355840]");
  expectReads(file, 70 * kMiB, 4096);
  file.punchHole(10 * kMiB);  // a released head is never given back
  EXPECT_EQ(file.beginOffset(), 70 * kMiB);
  EXPECT_EQ(messageTail(raisedMessage<tex::DedupEngine::DedupException>([&] { file.punchHole(100 * kMiB + 1); })),
            "wrong punch offset:[104857601], _endOff[104857600]");

  file.reset();
  EXPECT_FALSE(fs::exists(tmp.file("buf/1")));
  const auto block = fileBytes(0, VirtualFile::kBlockSize);
  EXPECT_EQ(file.write(block.data(), VirtualFile::kBlockSize), 0u);
  EXPECT_EQ(fs::file_size(tmp.file("buf/0")), VirtualFile::kBlockSize);
  expectReads(file, 0, VirtualFile::kBlockSize);
}

}  // namespace
