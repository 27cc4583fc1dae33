/*
 * Checks mappings of real files in a temporary folder: which byte the pointer lands on, what is
 * written back, and which requests are refused. patternFile fills a file by a formula and
 * expected() recomputes it, so a pointer that is off by a few bytes shows up as a wrong value. The
 * refusal cases match message text, which ties them to the order of checks in the constructor.
 */
#include <tolvkit/scoped_resource/scoped_mmap.h>

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <string>

#include <tolvkit/exception/classes.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/raised_message.h>
#include <tolvkit/testing/temp_dir.h>

namespace {

using ::testing::HasSubstr;
using tolvkit::ScopedFd;
using tolvkit::ScopedMmap;
using tolvkit::testing::raisedMessage;
namespace ex = tolvkit::exception;

// A file whose byte i is (i * 7) % 251, so every offset has a recognisable value.
std::string patternFile(const tolvkit::testing::TempDir& dir, size_t size) {
  std::string data(size, '\0');
  // 251 is prime, so shifting by any distance that is not a multiple of 251 changes the value; a
  // slip of one 4096-byte page shows too, as 4096 % 251 is 80.
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 7) % 251);
  const std::string path = dir.file("data");
  std::ofstream(path, std::ios::binary) << data;
  return path;
}

// Must stay the same formula as in patternFile.
char expected(size_t offset) { return static_cast<char>((offset * 7) % 251); }

using tolvkit::testing::readFile;

TEST(ScopedMmapTest, AlignedAndUnalignedOffsetsPointAtTheCallersByte) {
  tolvkit::testing::TempDir dir;
  const std::string path = patternFile(dir, 16384);
  struct Case {
    long long offset;
    std::optional<unsigned> page;
  };
  // Offset 4100 maps from 4096 and skips 4 bytes; 4096 with a page of 8192 maps from 0 and skips
  // 4096; 1 maps from 0 and skips 1. The nullopt case takes the system's page size.
  for (const Case& c :
       {Case{4096, 4096u}, Case{4100, 4096u}, Case{4100, std::nullopt}, Case{4096, 8192u}, Case{1, 4096u}}) {
    ScopedMmap map(tolvkit::Path(path), c.offset, 8192, PROT_READ, MAP_SHARED, false, c.page);
    const char* p = static_cast<const char*>(map.cget());
    for (size_t i : {size_t{0}, size_t{1}, size_t{4095}, size_t{8191}}) {
      EXPECT_EQ(p[i], expected(static_cast<size_t>(c.offset) + i)) << c.offset << "+" << i;
    }
  }
}

TEST(ScopedMmapTest, SyncOnCloseWritesAnUnalignedRangeBack) {
  tolvkit::testing::TempDir dir;
  const std::string path = patternFile(dir, 16384);
  {
    ScopedFd fd(tolvkit::Path(path), O_RDWR);
    ScopedMmap map(fd, 4100, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, true, 4096);
    // The scope ends before the file is read, so the destructor has synced and unmapped by then.
    std::memset(map.get(), 'x', 8192);
  }
  const std::string after = readFile(path);
  ASSERT_EQ(after.size(), 16384u);
  // The bytes on both sides must survive: 4100 + 8192 = 12292 is the first one past the range.
  EXPECT_EQ(after[4099], expected(4099));
  EXPECT_EQ(after.substr(4100, 8192), std::string(8192, 'x'));
  EXPECT_EQ(after[12292], expected(12292));
}

TEST(ScopedMmapTest, RefusesBadArgumentsAndNeverGrowsTheFile) {
  tolvkit::testing::TempDir dir;
  const std::string path = patternFile(dir, 12288);
  const tolvkit::Path p(path);
  EXPECT_THAT(raisedMessage<ex::InvalidArgument>([&] { ScopedMmap(p, 0, 0, PROT_READ, MAP_SHARED, false, {}); }),
              HasSubstr("invalid argument for mmap[0][0]"));
  EXPECT_THAT(raisedMessage<ex::InvalidArgument>([&] { ScopedMmap(p, -1, 10, PROT_READ, MAP_SHARED, false, {}); }),
              HasSubstr("invalid argument for mmap[-1][10]"));
  // The range ends at 12292, 4 bytes past the end of the file.
  EXPECT_THAT(
      raisedMessage<ex::InvalidArgument>([&] { ScopedMmap(p, 4100, 8192, PROT_READ, MAP_SHARED, false, 4096); }),
      HasSubstr("file size not enough for mmap[" + path + "], size[12288], offset[4100][8192]"));
  EXPECT_THAT(raisedMessage<ex::InvalidArgument>([&] { ScopedMmap(p, 0, 16, PROT_READ, MAP_SHARED, true, {}); }),
              HasSubstr("sync without write[" + path + "]"));
  // 0u is a page size that was given, unlike {}, which falls back to the system's.
  EXPECT_THAT(raisedMessage<ex::InvalidArgument>([&] { ScopedMmap(p, 0, 16, PROT_READ, MAP_SHARED, false, 0u); }),
              HasSubstr("invalid page size[0]"));
  EXPECT_THAT(raisedMessage<ex::FileNotExist>(
                  [&] { ScopedMmap(tolvkit::Path(dir.file("none")), 0, 16, PROT_READ, MAP_SHARED, false, {}); }),
              HasSubstr("failed to open"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 12288);
}

TEST(ScopedMmapTest, ReadOnlyAndMovedFromAccess) {
  tolvkit::testing::TempDir dir;
  const std::string path = patternFile(dir, 4096);
  ScopedMmap readOnly(tolvkit::Path(path), 10, 100, PROT_READ, MAP_PRIVATE, false, {});
  EXPECT_THAT(raisedMessage<ex::InvalidArgument>([&] { readOnly.get(); }),
              HasSubstr("get memory for write in ReadOnly mode"));
  EXPECT_EQ(*static_cast<const char*>(readOnly.cget()), expected(10));

  // Mapped writable so that get() on the moved-from object passes the read-only check and reaches
  // the null one.
  ScopedMmap writable(tolvkit::Path(path), 0, 100, PROT_READ | PROT_WRITE, MAP_SHARED, false, {});
  ScopedMmap moved(std::move(writable));
  EXPECT_EQ(*static_cast<const char*>(moved.cget()), expected(0));
  EXPECT_THAT(raisedMessage<ex::InvalidArgument>([&] { writable.get(); }), HasSubstr("invalid mapped address"));
  EXPECT_THAT(raisedMessage<ex::InvalidArgument>([&] { writable.cget(); }), HasSubstr("invalid mapped address"));
}

}  // namespace
