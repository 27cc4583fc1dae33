/*
 * The tests pin down how one composition, addressed by root, stream, session and byte offset, is
 * spread over sub-files of 2^24 bytes. They go from plain path and offset arithmetic to real
 * files: writing, reading, opening, shrinking, and copying a sub-file from a fallback root into a
 * working one. The last two cover the retry helper and the header check. Each fixture test has its
 * own temporary directory, so stream 3 and session 5 can be reused throughout; where two roots
 * appear, "repo" is the fallback and "area" starts empty.
 */
#include <tolvdedup-engine/repository/composition_file.h>

#include <fcntl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <tolvkit/exception/classes.h>
#include <tolvkit/scoped_resource/scoped_fd.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/raised_message.h>
#include <tolvkit/testing/temp_dir.h>

#include <tolvdedup-engine/repository/composition_header.h>
#include <tolvdedup-engine/repository/composition_path.h>
#include <tolvdedup-engine/util/big_endian.h>
#include <tolvdedup-engine/util/exception.h>

#include <tolvdedup-engine/testing/composition_test_util.h>
#include "content_change_retry.h"

namespace {

using DedupEngine::CompositionFile;
using DedupEngine::SUB_FILE_SIZE;
using DedupEngine::testing::subFileExists;
using testing::EndsWith;
using testing::HasSubstr;
using tolvkit::testing::raisedMessage;
namespace ex = tolvkit::exception;
namespace dex = tolvkit::exception::DedupEngine;
namespace fs = std::filesystem;

// O_EXCL makes creation fail on a file that already exists. The two creation flags belong together
// here: the open-mode test expects O_CREAT without O_EXCL to be refused.
constexpr int kCreate = O_WRONLY | O_CREAT | O_EXCL;

// Gives repeatable bytes that differ by position and seed, so misplaced data shows up in a
// comparison. With seed 7, byte 1 is (131 + 7) >> 3 = 17.
std::string pattern(size_t length, uint8_t seed) {
  std::string bytes(length, '\0');
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>((i * 131 + seed) >> 3);
  return bytes;
}

class CompositionFileTest : public testing::Test {
 protected:
  // Each name becomes a separate directory under dir_, which lets one test hold two independent
  // roots.
  tolvkit::Path root(const std::string& name) {
    const std::string path = dir_.file(name);
    fs::create_directories(path);
    return tolvkit::Path(path);
  }

  tolvkit::testing::TempDir dir_;
};

// A session below 1024 gets no extra level, one from 1024 adds session >> 10, and one from 2^20
// puts session >> 20 above that. For 2000000 these are 1953 and 1. The middle level is not masked
// to 10 bits, which is why 1048576 lies under 1/1024. Sub-file numbers are layered the same way:
// 1500 >> 10 gives directory 1.
TEST(CompositionPath, LayersSessionsAndSubFilesBy10Bits) {
  struct Case {
    uint8_t stream;
    uint64_t session;
    uint64_t n;
    const char* dir;
    const char* path;
  };
  const Case cases[] = {
      {3, 5, 0, "/r/3/5.com", "/r/3/5.com/c0"},
      {3, 5000, 0, "/r/3/4/5000.com", "/r/3/4/5000.com/c0"},
      {3, 2000000, 0, "/r/3/1/1953/2000000.com", "/r/3/1/1953/2000000.com/c0"},
      {3, 1023, 0, "/r/3/1023.com", "/r/3/1023.com/c0"},
      {3, 1024, 0, "/r/3/1/1024.com", "/r/3/1/1024.com/c0"},
      {3, 1048576, 0, "/r/3/1/1024/1048576.com", "/r/3/1/1024/1048576.com/c0"},
      {255, 5, 1500, "/r/255/5.com", "/r/255/5.com/1/c1500"},
      {0, 0, 1024, "/r/0/0.com", "/r/0/0.com/1/c1024"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DedupEngine::getCompositionDir("/r", c.stream, c.session).posix_str(), c.dir);
    EXPECT_EQ(DedupEngine::getCompositionPath("/r", c.stream, c.session, c.n).posix_str(), c.path);
  }
}

// The directory form creates the parents but leaves the .com directory itself to the caller. The
// path form goes one step further and creates everything above the sub-file, never the sub-file.
TEST_F(CompositionFileTest, PrepareCreatesOnlyWhatEachFormPromises) {
  const tolvkit::Path r = root("comp");
  const tolvkit::Path dir = DedupEngine::prepareCompositionDir(r, 3, 5000);
  EXPECT_EQ(dir.posix_str(), r.posix_str() + "/3/4/5000.com");
  EXPECT_TRUE(fs::is_directory(r.posix_str() + "/3/4"));
  EXPECT_FALSE(fs::exists(dir.posix_str()));

  const tolvkit::Path sub = DedupEngine::prepareCompositionPath(r, 3, 5000, 1500);
  EXPECT_TRUE(fs::is_directory(dir.posix_str() + "/1"));
  EXPECT_FALSE(fs::exists(sub.posix_str()));
}

// An offset on a sub-file border has two readings: the end of the earlier sub-file or the start of
// the next. O_CREAT selects the next one, so 2^24 becomes sub-file 1 at 0; any other mode stays at
// sub-file 0, position 2^24. Offset 0 has no earlier sub-file and is index 0 either way.
TEST(CompositionLocate, MultiplesOf2To24DependOnCreation) {
  struct Case {
    uint64_t offset;
    int mode;
    uint64_t index;
    uint64_t position;
  };
  const Case cases[] = {
      {0, 0, 0, 0},
      {0, kCreate, 0, 0},
      {100, O_WRONLY, 0, 100},
      {SUB_FILE_SIZE - 1, 0, 0, SUB_FILE_SIZE - 1},
      {SUB_FILE_SIZE, 0, 0, SUB_FILE_SIZE},
      {SUB_FILE_SIZE, O_WRONLY, 0, SUB_FILE_SIZE},
      {SUB_FILE_SIZE, kCreate, 1, 0},
      {2 * SUB_FILE_SIZE + 5, 0, 2, 5},
      {2 * SUB_FILE_SIZE, O_RDWR, 1, SUB_FILE_SIZE},
  };
  for (const auto& c : cases) {
    const auto location = DedupEngine::locateOffset(c.offset, c.mode);
    EXPECT_EQ(location.index, c.index) << c.offset << "/" << c.mode;
    EXPECT_EQ(location.position, c.position) << c.offset << "/" << c.mode;
  }
}

TEST_F(CompositionFileTest, WritesAndReadsCrossSubFileEnds) {
  const tolvkit::Path r = root("comp");
  // 40 MiB + 64 bytes fill two sub-files of 16 MiB and leave 8 MiB + 64 for a third, so both
  // borders are crossed.
  const std::string data = pattern(40 * 1024 * 1024 + 64, 7);
  {
    CompositionFile file(r, 3, 5, kCreate, 0);
    file.write(data.data(), SUB_FILE_SIZE, kCreate);
    // Ending exactly at 2^24 makes no second sub-file yet.
    EXPECT_EQ(file.getCurOffset(), SUB_FILE_SIZE);
    EXPECT_FALSE(subFileExists(r, 3, 5, 1));
    // This write starts on the border itself; kCreate is what lets it open sub-file 1 instead of
    // staying at the end of sub-file 0.
    file.write(data.data() + SUB_FILE_SIZE, data.size() - SUB_FILE_SIZE, kCreate);
    EXPECT_EQ(file.getCurOffset(), data.size());
    EXPECT_EQ(file.getCurIndex(), 2u);
    EXPECT_EQ(file.getWrittenFiles(), (std::set<uint64_t>{0, 1, 2}));
  }
  EXPECT_EQ(fs::file_size(DedupEngine::getCompositionPath(r, 3, 5, 0).posix_str()), SUB_FILE_SIZE);
  EXPECT_EQ(fs::file_size(DedupEngine::getCompositionPath(r, 3, 5, 1).posix_str()), SUB_FILE_SIZE);

  CompositionFile reader(r, 3, 5);
  EXPECT_TRUE(reader.isReadOnly());
  // Starting 64 bytes in, a read of 40 MiB stops exactly at the end of the data, with sub-file 2
  // current.
  reader.setCurOffset(64, 0);
  std::string back(40 * 1024 * 1024, '\0');
  reader.read(back.data(), back.size());
  // A plain comparison inside EXPECT_TRUE keeps a failure from printing two strings of 40 MiB.
  EXPECT_TRUE(back == data.substr(64));
  EXPECT_EQ(reader.getCurIndex(), 2u);
  EXPECT_TRUE(reader.isEOF());

  // 2^24 without O_CREAT is the end of sub-file 0; a read from there goes on in sub-file 1.
  EXPECT_EQ(reader.setCurOffset(SUB_FILE_SIZE, 0), SUB_FILE_SIZE);
  EXPECT_EQ(reader.getCurIndex(), 0u);
  EXPECT_TRUE(reader.isEOF());
  char byte = 0;
  reader.read(&byte, 1);
  EXPECT_EQ(byte, data[SUB_FILE_SIZE]);
  EXPECT_EQ(reader.getCurIndex(), 1u);

  // Reading past the last sub-file's end fails with the exact-read error.
  reader.setCurOffset(data.size() - 1, 0);
  char two[2];
  EXPECT_THROW(reader.read(two, 2), ex::DataCorrupt);
}

TEST_F(CompositionFileTest, OpenModesAreCheckedAgainstTheObject) {
  const tolvkit::Path r = root("comp");
  CompositionFile writer(r, 3, 5, kCreate, 0);
  const std::string bytes = pattern(100, 1);
  writer.write(bytes.data(), bytes.size(), kCreate);

  CompositionFile reader(r, 3, 5);
  // The number in the message is the raw open flag: 2 for O_RDWR here, 0 for O_RDONLY below. An
  // object keeps the direction it was built with, and open() may not change it.
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { reader.open(1, O_RDWR); }),
              EndsWith("Bug: wrong open flage[2] in readonly mode"));
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { writer.open(1, O_RDONLY); }),
              EndsWith("Bug: wrong open flage[0] in write mode"));
  EXPECT_THAT(raisedMessage<ex::InvalidArgument>([&] { writer.open(1, O_WRONLY | O_CREAT); }),
              EndsWith("Invalid usage"));
  // A null buffer and a zero length are both rejected as invalid buffers, so a caller with nothing
  // to transfer must skip the call.
  EXPECT_THAT(raisedMessage<ex::InvalidArgument>([&] { reader.read(nullptr, 1); }), HasSubstr("Invalid buffer["));
  char c;
  EXPECT_THAT(raisedMessage<ex::InvalidArgument>([&] { writer.write(&c, 0, kCreate); }), HasSubstr("Invalid buffer["));
  // Without O_CREAT a missing sub-file is an error of its own.
  EXPECT_THROW(reader.open(1, 0), ex::FileNotExist);

  // The header descriptor is there only while sub-file 0 is current.
  EXPECT_EQ(&reader.getHeaderFd(), &reader.getHeaderFd());
  // The writer already stands at 100, so only 2^24 - 100 of these bytes fit into sub-file 0 and
  // the last 100 open sub-file 1.
  writer.write(pattern(SUB_FILE_SIZE, 2).data(), SUB_FILE_SIZE, kCreate);
  EXPECT_EQ(writer.getCurIndex(), 1u);
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { writer.getHeaderFd(); }),
              EndsWith("composition header is not opened"));
  // Going back to offset 10 makes sub-file 0 current again. It is full by now, hence the file end
  // of 16777216 in the message.
  writer.setCurOffset(10, O_WRONLY);
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { writer.checkEOF(); }),
              HasSubstr("Current file offset[10], fileEnd[16777216] is not EOF. file["));
}

TEST_F(CompositionFileTest, ShrinkTruncatesDeletesLaterSubFilesAndRemembersTheTail) {
  const tolvkit::Path r = root("comp");
  const std::string data = pattern(2 * SUB_FILE_SIZE + 500, 3);
  CompositionFile file(r, 3, 5, kCreate, 0);
  file.write(data.data(), data.size(), kCreate);
  // Checked first because the later "does not exist" expectations would prove nothing if sub-file
  // 2 had never been written.
  ASSERT_TRUE(subFileExists(r, 3, 5, 2));

  // The first size is the present end and the second the new one, so the first may not be smaller.
  // The last number is the mode, O_WRONLY.
  EXPECT_THAT(raisedMessage<ex::InvalidArgument>([&] { file.shrink(10, 20, O_WRONLY); }),
              EndsWith("Invalid shrink size[10][20][1]"));
  // Valid sizes do not help when the mode carries O_CREAT: shrinking must never create a sub-file.
  EXPECT_THAT(raisedMessage<ex::InvalidArgument>([&] { file.shrink(20, 10, kCreate); }),
              HasSubstr("Invalid shrink size[20][10]"));

  // The new end lies 100 bytes before the first border. Sub-file 0 is truncated there, sub-files 1
  // and 2 are deleted, and both drop out of the written set.
  file.shrink(data.size(), SUB_FILE_SIZE - 100, O_WRONLY);
  EXPECT_EQ(file.getCurOffset(), SUB_FILE_SIZE - 100);
  EXPECT_EQ(fs::file_size(DedupEngine::getCompositionPath(r, 3, 5, 0).posix_str()), SUB_FILE_SIZE - 100);
  EXPECT_FALSE(subFileExists(r, 3, 5, 1));
  EXPECT_FALSE(subFileExists(r, 3, 5, 2));
  EXPECT_EQ(file.getWrittenFiles(), (std::set<uint64_t>{0}));

  // Equal ends cut what lies beyond and delete nothing.
  file.shrink(100, 100, O_WRONLY);
  EXPECT_EQ(fs::file_size(DedupEngine::getCompositionPath(r, 3, 5, 0).posix_str()), 100u);
  EXPECT_EQ(tolvkit::testing::readFile(DedupEngine::getCompositionPath(r, 3, 5, 0).posix_str()), data.substr(0, 100));

  // Sub-file 0 holds 100 bytes now. A target of 200 is refused, where a bare truncate would have
  // extended the file with zeros.
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { file.shrink(500, 200, O_WRONLY); }),
              HasSubstr("filesize smaller than shrink size[200]["));
}

TEST_F(CompositionFileTest, MissingSubFileIsCopiedWholeFromTheFallbackRoot) {
  const tolvkit::Path repo = root("repo");
  const tolvkit::Path area = root("area");
  const std::string data = pattern(SUB_FILE_SIZE + 300, 9);
  {
    CompositionFile file(repo, 3, 5, kCreate, 0);
    file.write(data.data(), data.size(), kCreate);
  }
  // Without a fallback root the missing file reaches the caller.
  EXPECT_THROW(CompositionFile(area, 3, 5, O_WRONLY, SUB_FILE_SIZE + 10), ex::FileNotExist);

  // Offset 2^24 + 10 means position 10 in sub-file 1, yet all 300 bytes are copied, including
  // those before that position.
  CompositionFile file(area, 3, 5, O_WRONLY, SUB_FILE_SIZE + 10, repo);
  EXPECT_EQ(file.getCurIndex(), 1u);
  EXPECT_EQ(tolvkit::testing::readFile(DedupEngine::getCompositionPath(area, 3, 5, 1).posix_str()),
            data.substr(SUB_FILE_SIZE));
  EXPECT_FALSE(subFileExists(area, 3, 5, 0));  // only what is touched
  EXPECT_FALSE(fs::exists(DedupEngine::getCompositionPath(area, 3, 5, 1).posix_str() + ".temp"));
  // A copied sub-file counts as written even though write() was never called, so users of this set
  // see every file the area gained.
  EXPECT_EQ(file.getWrittenFiles(), (std::set<uint64_t>{1}));

  // A read-only reader with the fallback copies as well.
  CompositionFile reader(area, 3, 5, 0, 0, repo);
  EXPECT_EQ(tolvkit::testing::readFile(DedupEngine::getCompositionPath(area, 3, 5, 0).posix_str()),
            data.substr(0, SUB_FILE_SIZE));
}

TEST_F(CompositionFileTest, InterruptedFallbackCopyNeverPassesAsTheSubFile) {
  const tolvkit::Path repo = root("repo");
  const tolvkit::Path area = root("area");
  // A source that opens but cannot be read stands for a copy cut short.
  const tolvkit::Path source = DedupEngine::prepareCompositionPath(repo, 3, 5, 0);
  // A directory can be opened read-only, but reading from it fails, so the copy breaks after its
  // source was opened.
  fs::create_directory(source.posix_str());
  EXPECT_ANY_THROW(CompositionFile(area, 3, 5, O_WRONLY, 100, repo));
  const tolvkit::Path target = DedupEngine::getCompositionPath(area, 3, 5, 0);
  // A partial file under the final name would be taken for the complete sub-file by the next open.
  EXPECT_FALSE(fs::exists(target.posix_str()));

  // The next open copies the real file over the leftover temporary one.
  fs::remove(source.posix_str());
  const std::string data = pattern(1000, 4);
  { std::ofstream(source.posix_str(), std::ios::binary) << data; }
  CompositionFile file(area, 3, 5, O_WRONLY, 100, repo);
  EXPECT_EQ(tolvkit::testing::readFile(target.posix_str()), data);
  EXPECT_FALSE(fs::exists(target.posix_str() + ".temp"));
}

TEST_F(CompositionFileTest, CreatingASubFileTheFallbackHasIsRefusedUnlessCutOff) {
  const tolvkit::Path repo = root("repo");
  const tolvkit::Path area = root("area");
  {
    CompositionFile file(repo, 3, 5, kCreate, 0);
    const std::string data = pattern(SUB_FILE_SIZE + 10, 5);
    file.write(data.data(), data.size(), kCreate);
  }
  // Sub-file 0 is absent from the area but present in the fallback, and creating it would hide the
  // existing data behind a new file.
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { CompositionFile(area, 3, 5, kCreate, 0, repo); }),
              EndsWith(" create duplicate composition file[" + repo.posix_str() + "][3][5][0]"));
  EXPECT_FALSE(subFileExists(area, 3, 5, 0));

  // Opening without O_CREAT is allowed and copies sub-file 0 into the area, while sub-file 1 stays
  // in the repository only.
  CompositionFile file(area, 3, 5, O_WRONLY, 1000, repo);
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { file.setCurOffset(SUB_FILE_SIZE, kCreate); }),
              EndsWith("create duplicate composition file[" + repo.posix_str() + "][3][5][1]"));
  // The composition goes on in the repository's sub-file 1, not at the end of sub-file 0.
  file.setCurOffset(SUB_FILE_SIZE, O_WRONLY);
  // isEOF() looks at the current sub-file alone, whereas isCompositionEnd() also takes into
  // account that a later sub-file exists in the fallback.
  EXPECT_TRUE(file.isEOF());
  EXPECT_FALSE(file.isCompositionEnd());

  // Once a shrink has cut sub-file 1 off, it may be created anew.
  file.shrink(SUB_FILE_SIZE + 10, SUB_FILE_SIZE - 6, O_WRONLY);
  EXPECT_TRUE(file.isCompositionEnd());
  // The shrink left 6 bytes of room in sub-file 0. The first 6 of these 20 bytes fill it and the
  // other 14 start sub-file 1, although the repository still has its own sub-file 1.
  const std::string tail = pattern(20, 6);
  file.write(tail.data(), tail.size(), kCreate);
  EXPECT_EQ(tolvkit::testing::readFile(DedupEngine::getCompositionPath(area, 3, 5, 1).posix_str()), tail.substr(6));
  EXPECT_EQ(file.getWrittenFiles(), (std::set<uint64_t>{0, 1}));
}

TEST(CompositionRetry, ContentChangeIsReadAgainTenTimesAtMost) {
  int calls = 0;
  DedupEngine::retryOnContentChange(
      [&] {
        // Nine calls throw and the tenth returns, so success on the very last attempt still
        // counts.
        if (++calls < 10) TOLV_THROW(ex::FileContentChange, "changed");
      },
      "/x");
  EXPECT_EQ(calls, 10);

  calls = 0;
  // When every attempt fails, the last exception reaches the caller unchanged in type.
  EXPECT_THROW(DedupEngine::retryOnContentChange(
                   [&] {
                     ++calls;
                     TOLV_THROW(ex::FileContentChange, "changed");
                   },
                   "/x"),
               ex::FileContentChange);
  EXPECT_EQ(calls, DedupEngine::CONTENT_CHANGE_ATTEMPTS);

  calls = 0;
  // Only FileContentChange is worth another attempt; a different error must pass through after a
  // single call.
  EXPECT_THROW(DedupEngine::retryOnContentChange(
                   [&] {
                     ++calls;
                     TOLV_THROW(ex::DataCorrupt, "short");
                   },
                   "/x"),
               ex::DataCorrupt);
  EXPECT_EQ(calls, 1);
}

TEST_F(CompositionFileTest, HeaderChecksVersionAndSubFileSize) {
  const tolvkit::Path r = root("comp");
  const std::string path = r.posix_str() + "/header";
  // Taking the base type by value lets the helper write both a complete CompositionHeader and
  // hand-made headers with a wrong field.
  const auto writeHeader = [&](DedupEngine::IndexHeader header) {
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(header.output(), 64);
  };
  const auto readHeader = [&] {
    tolvkit::ScopedFd fd(path, O_RDONLY);
    return DedupEngine::CompositionHeader(fd, DedupEngine::OpenAction::Read).getMajor();
  };

  writeHeader(DedupEngine::CompositionHeader());
  EXPECT_EQ(readHeader(), 1);

  DedupEngine::IndexHeader wrongSize(DedupEngine::COMPOSITION_MAGIC, 1, 1);
  // The sub-file size is a big-endian 32-bit number at byte 8. Storing 256 there leaves magic and
  // version valid, so only the size check can object.
  char size[4];
  DedupEngine::be::store32(size, 256);
  wrongSize.set(8, size, 4);
  writeHeader(wrongSize);
  EXPECT_THAT(raisedMessage<dex::DedupException>(readHeader), EndsWith("sub file size not matches[16777216][256]"));

  // The base constructor judges the version before the sub-file size is compared, so a newer major
  // gets its own exception type.
  writeHeader(DedupEngine::IndexHeader(DedupEngine::COMPOSITION_MAGIC, 2, 0));
  EXPECT_THROW(readHeader(), dex::NotSupportNewerVersion);
  EXPECT_THAT(raisedMessage<ex::InvalidArgument>([] { (void)DedupEngine::CompositionVersion()._codeMinor(2); }),
              EndsWith("Invalid compostion major[2]"));
}

}  // namespace
