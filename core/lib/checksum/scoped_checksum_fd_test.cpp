/*
 * Writes real files in temporary folders through both descriptor classes, then reads back the
 * content and the stored segments. Inner blocks end the descriptor's life before the checks,
 * because the checksum is stored only by the destructor. The cases cover appending, the header
 * region, digests made on the helper thread, and the two ways to end with nothing stored: an
 * unwinding exception and a failed write.
 */
#include <tolvkit/checksum/scoped_checksum_fd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/uio.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <tolvkit/checksum/file_checksum.h>
#include <tolvkit/checksum/md5.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/raised_message.h>
#include <tolvkit/testing/temp_dir.h>

namespace {

using testing::HasSubstr;
using tolvkit::FileChecksumReader;
using tolvkit::ScopedChecksumFd;
using tolvkit::ScopedChecksumFdWithHeader;
using tolvkit::testing::raisedMessage;
namespace ex = tolvkit::exception;

// O_EXCL makes the open fail if the name exists, so each test starts from a file of its own
// making.
constexpr int kNew = O_WRONLY | O_CREAT | O_EXCL;

// (start, length) of every stored segment, sorted, with each digest checked against the file.
std::vector<std::pair<uint64_t, uint64_t>> storedSegments(const std::string& path) {
  const std::string content = tolvkit::testing::readFile(path);
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (const auto& s : FileChecksumReader(path).getSegments()) {
    // The digest is computed afresh from the bytes on disk, so a segment with the right range but
    // wrong content fails here.
    EXPECT_EQ(s.md5, tolvkit::getMD5(path, s.start, s.length)) << s.start << "/" << s.length;
    out.emplace_back(s.start, s.length);
  }
  std::sort(out.begin(), out.end());
  return out;
}

using Segments = std::vector<std::pair<uint64_t, uint64_t>>;

TEST(ScopedChecksumFd, RefusesAFileThatAlreadyHoldsData) {
  tolvkit::testing::TempDir dir;
  const std::string path = dir.file("f");
  std::ofstream(path) << "old";
  EXPECT_THAT(raisedMessage<ex::BadRequest>([&] { ScopedChecksumFd fd(path, O_WRONLY); }),
              HasSubstr("failed to checksum file[" + path + "], file has dummy content[3]"));
  // Truncating on open makes it acceptable.
  { ScopedChecksumFd fd(path, O_WRONLY | O_TRUNC); }
  // A file with nothing written still gets one segment, of length 0.
  EXPECT_EQ(storedSegments(path), (Segments{{0, 0}}));
}

TEST(ScopedChecksumFd, StoresTheChecksumOfEverythingWritten) {
  tolvkit::testing::TempDir dir;
  const std::string path = dir.file("f");
  {
    ScopedChecksumFd fd(path, kNew);
    fd.write("0123", 4);
    char a[] = "45", b[] = "678";
    struct iovec iov[] = {{a, 2}, {b, 3}};
    fd.writev(iov, 2);
    // 4 + 2 + 3 bytes are written by now, so offset 9 is the end and the call is allowed.
    fd.pwrite("9", 1, 9);
    EXPECT_EQ(fd.lseek(0, SEEK_CUR), 10);
    EXPECT_EQ(fd.lseek(0, SEEK_END), 10);

    // Anywhere but the end is refused, and the position goes back to the end.
    EXPECT_EQ(raisedMessage<ex::Exception>([&] { fd.pwrite("x", 1, 3); }),
              "trying to lseek to a non-end offset in ScopedChecksumFd");
    EXPECT_THROW(fd.lseek(0, SEEK_SET), ex::Exception);
    // The two refused calls moved nothing for good: the position is 10 again, and the file and its
    // checksum come out whole below.
    EXPECT_EQ(fd.lseek(0, SEEK_CUR), 10);
    EXPECT_TRUE(FileChecksumReader(path).getSegments().empty()) << "stored before the end";
  }
  EXPECT_EQ(tolvkit::testing::readFile(path), "0123456789");
  EXPECT_EQ(storedSegments(path), (Segments{{0, 10}}));
  EXPECT_TRUE(FileChecksumReader(path).verify());
}

TEST(ScopedChecksumFdWithHeader, WritesTheHeaderRegionLastAndChecksumsBothParts) {
  tolvkit::testing::TempDir dir;
  const std::string path = dir.file("bucket");
  const std::string body(100, 'b');
  const std::string header(64, 'h');
  {
    ScopedChecksumFdWithHeader fd(path, kNew, 4096);
    // The body begins right behind the reserved header, before any header byte is written.
    EXPECT_EQ(fd.lseek(0, SEEK_CUR), 4096);
    fd.write(body.data(), 60);
    fd.appendHeader(header.data(), 32);
    fd.write(body.data() + 60, 40);
    fd.appendHeader(header.data() + 32, 32);
    // 4096 + 60 + 40 = 4196: only the body's writes count towards the position.
    EXPECT_EQ(fd.lseek(0, SEEK_CUR), 4196) << "appendHeader moved the position";
    // 64 header bytes are written, so 4032 remain and 4033 is one too many. The refusal does not
    // spoil the file: both checksums are still stored.
    EXPECT_THAT(raisedMessage<ex::Exception>([&] { fd.appendHeader(std::string(4033, 'x').data(), 4033); }),
                HasSubstr("header size exceeds the predefined size"));
  }
  const std::string content = tolvkit::testing::readFile(path);
  ASSERT_EQ(content.size(), 4196u);
  EXPECT_EQ(content.substr(0, 64), header);
  // The part of the header never appended is filled with zeros on destruction and counts in the
  // header's checksum.
  EXPECT_EQ(content.substr(64, 4096 - 64), std::string(4096 - 64, '\0'));
  EXPECT_EQ(content.substr(4096), body);
  EXPECT_EQ(storedSegments(path), (Segments{{0, 4096}, {4096, 100}}));
  EXPECT_TRUE(FileChecksumReader(path).verify());
}

// The size is two zero blocks of 8192 and 5 bytes more, so the fill loop must end on a short
// piece. The body stays empty and gets a segment of length 0 at 16389.
TEST(ScopedChecksumFdWithHeader, FillsAnUntouchedHeaderWithZeros) {
  tolvkit::testing::TempDir dir;
  const std::string path = dir.file("bucket");
  { ScopedChecksumFdWithHeader fd(path, kNew, 16384 + 5); }
  EXPECT_EQ(tolvkit::testing::readFile(path), std::string(16384 + 5, '\0'));
  EXPECT_EQ(storedSegments(path), (Segments{{0, 16389}, {16389, 0}}));
  EXPECT_TRUE(FileChecksumReader(path).verify());
}

// Digests made on the helper thread give the checksum the plain writes give, in the order of
// the writes however they mix, and the kept memory is let go once digested.
TEST(ScopedChecksumFdWithHeader, DigestsMadeLaterStoreTheSameChecksums) {
  tolvkit::testing::TempDir dir;
  const std::string path = dir.file("bucket");
  std::string expected;
  std::vector<std::weak_ptr<const void>> kept;
  {
    ScopedChecksumFdWithHeader fd(path, kNew, 4096);
    for (int batch = 0; batch < 12; ++batch) {
      auto pieces = std::make_shared<std::vector<std::string>>();
      // Each batch has its own letter, 'a' to 'l', so digesting two batches in the wrong order
      // would change the checksum. The lengths are 1000, 1007 and 1014.
      for (int i = 0; i < 3; ++i) pieces->push_back(std::string(1000 + 7 * i, static_cast<char>('a' + batch)));
      std::vector<struct iovec> iov;
      for (std::string& piece : *pieces) {
        iov.push_back({piece.data(), piece.size()});
        expected += piece;
      }
      // The weak pointer is taken before the move below gives away the last strong one, so it
      // shows when the helper thread lets go.
      kept.push_back(pieces);
      fd.writevDigestLater(iov.data(), static_cast<int>(iov.size()), std::move(pieces));
      // True for batches 4 and 9, which puts a plain write both between deferred ones and after
      // them.
      if (batch % 5 == 4) {
        fd.write("plain", 5);  // waits for the digests queued before it
        expected += "plain";
      }
    }
    // No wait comes before this, so body digests may still be running while the header is written.
    fd.appendHeader("head", 4);
  }
  for (const auto& piece : kept) EXPECT_TRUE(piece.expired()) << "kept after its digest";
  EXPECT_EQ(tolvkit::testing::readFile(path).substr(4096), expected);
  EXPECT_EQ(storedSegments(path), (Segments{{0, 4096}, {4096, expected.size()}}));
  EXPECT_TRUE(FileChecksumReader(path).verify());
}

// Both blocks leave by a throw, so the destructors run with one exception in flight where the
// constructors saw none. The bytes written stay in the file, but no segment vouches for them.
TEST(ScopedChecksumFd, StoresNothingWhileAnExceptionUnwinds) {
  tolvkit::testing::TempDir dir;
  const std::string plain = dir.file("plain");
  const std::string bucket = dir.file("bucket");
  EXPECT_THROW(
      {
        ScopedChecksumFd fd(plain, kNew);
        fd.write("half", 4);
        throw std::runtime_error("writer gave up");
      },
      std::runtime_error);
  EXPECT_THROW(
      {
        ScopedChecksumFdWithHeader fd(bucket, kNew, 4096);
        fd.write("half", 4);
        throw std::runtime_error("writer gave up");
      },
      std::runtime_error);
  for (const auto& path : {plain, bucket}) {
    EXPECT_TRUE(FileChecksumReader(path).getSegments().empty()) << path;
    EXPECT_THAT(raisedMessage<ex::Exception>([&] { FileChecksumReader(path).verify(); }),
                HasSubstr("does not cover the whole file"));
  }
}

TEST(ScopedChecksumFd, StoresNothingAfterAFailedWrite) {
  tolvkit::testing::TempDir dir;
  const std::string path = dir.file("f");
  // A file-size limit makes the second write fail part way.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Going over the limit raises SIGXFSZ, which would end the test process; when it is ignored the
  // write fails with an error instead.
  const auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  {
    ScopedChecksumFd fd(path, kNew);
    fd.write("first", 5);
    struct rlimit small = saved;
    // Only the soft limit is lowered, so the saved one can be set back without privileges. With 5
    // bytes written, 3 of the next 6 still fit.
    small.rlim_cur = 8;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    EXPECT_THROW(fd.write("second", 6), ex::Exception);
    ::setrlimit(RLIMIT_FSIZE, &saved);
  }
  ::signal(SIGXFSZ, oldHandler);
  EXPECT_TRUE(FileChecksumReader(path).getSegments().empty());
}

}  // namespace
