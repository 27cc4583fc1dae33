/*
 * Exercises the descriptor transfers, space queries, directory walk, pipe wrappers and fallocate
 * on temporary files, pipes and /dev/full. Contents come from pattern, so lost, repeated or
 * shifted bytes show up in a comparison. For the transfers that must survive interruption,
 * SignalStorm bombards the calling thread while a second thread works the other end of the pipe.
 * Those tests depend on the order of closing and joining, since a pipe's reader sees the end only
 * once the write end is closed.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <tolvkit/exception/classes.h>
#include <tolvkit/fs/fd_io.h>
#include <tolvkit/os/file_io.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/raised_message.h>
#include <tolvkit/testing/temp_dir.h>

namespace os = tolvkit::os;
namespace ex = tolvkit::exception;
namespace fs = std::filesystem;
using tolvkit::testing::raisedMessage;

namespace {

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

using tolvkit::testing::readFile;

// Byte i is (i * 31 + seed) modulo 256, so seed 1 starts 1, 32, 63. As 31 is odd, the sequence
// repeats only after 256 bytes, and other seeds modulo 256 give other sequences.
std::string pattern(size_t size, unsigned seed) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 31 + seed) & 0xff);
  return s;
}

class Fd {
 public:
  // A failed open leaves -1, which the destructor skips. The mode 0644 matters only when the flags
  // include O_CREAT.
  Fd(const std::string& path, int flags) : fd_(::open(path.c_str(), flags, 0644)) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Interrupts one thread with a handler installed without SA_RESTART, so its blocking
// system calls return EINTR or a short count while the storm lasts.
class SignalStorm {
 public:
  explicit SignalStorm(pthread_t target) {
    struct sigaction sa {};
    // The handler does nothing; its mere delivery is what interrupts a blocking call.
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    ::sigaction(SIGUSR1, &sa, &old_);
    // Started only after the handler is installed, because the default action of SIGUSR1 would end
    // the process.
    thread_ = std::thread([this, target] {
      while (!stop_) {
        ::pthread_kill(target, SIGUSR1);
        std::this_thread::yield();
      }
    });
  }
  ~SignalStorm() {
    stop_ = true;
    // The sender must have stopped before the old handler returns, or a late signal could meet the
    // default action.
    thread_.join();
    ::sigaction(SIGUSR1, &old_, nullptr);
  }

 private:
  // Written by the owning thread and polled by the sender, hence atomic.
  std::atomic<bool> stop_{false};
  struct sigaction old_ {};
  std::thread thread_;
};

TEST(FileIoTest, ReadsStopOnlyAtEndOfFile) {
  tolvkit::testing::TempDir dir;
  const std::string path = dir.file("f");
  const std::string content = pattern(60, 1);
  writeFile(path, content);
  Fd fd(path, O_RDONLY);
  char buf[100];
  // Asking for 100 bytes of a 60-byte file is no error: the count tells how much arrived, and the
  // next read gives 0.
  EXPECT_EQ(os::readAdv(fd.get(), buf, sizeof(buf)), 60u);
  EXPECT_EQ(std::string(buf, 60), content);
  EXPECT_EQ(os::readAdv(fd.get(), buf, sizeof(buf)), 0u);

  EXPECT_EQ(os::preadAdv(fd.get(), buf, 10, 50), 10u);
  EXPECT_EQ(std::string(buf, 10), content.substr(50));
  // Only 5 bytes lie beyond offset 55, and an offset past the end yields 0. The descriptor already
  // stands at the end, which does not affect positional reads.
  EXPECT_EQ(os::preadAdv(fd.get(), buf, 10, 55), 5u);
  EXPECT_EQ(os::preadAdv(fd.get(), buf, 10, 1000), 0u);
  EXPECT_EQ(os::readAdv(fd.get(), buf, 0), 0u);
}

TEST(FileIoTest, ArgumentChecks) {
  char buf[4];
  EXPECT_THROW(os::readAdv(-1, buf, sizeof(buf)), ex::InvalidArgument);
  // A null buffer is refused even for zero bytes.
  EXPECT_THROW(os::preadAdv(0, nullptr, 0, 0), ex::InvalidArgument);
  EXPECT_THROW(os::writeAdv(-1, buf, sizeof(buf)), ex::InvalidArgument);
  EXPECT_THROW(os::pwriteAdv(1, nullptr, 1, 0), ex::InvalidArgument);
  try {
    os::readAdv(-1, buf, sizeof(buf));
  } catch (const ex::InvalidArgument& e) {
    EXPECT_NE(std::string(e.what()).find("invalid argument, stBuf["), std::string::npos) << e.what();
  }
  // Only -1 is refused up front; other negative values reach the system call.
  const std::string what = raisedMessage<ex::Exception>([&] { os::readAdv(-2, buf, sizeof(buf)); });
  // 9 is EBADF on Linux, the answer of the read call itself to descriptor -2.
  EXPECT_NE(what.find("failed to read, errno=[9/"), std::string::npos) << what;

  iovec v{buf, 1};
  // A vector count of zero is refused, unlike vectors of zero length, which are accepted elsewhere
  // in these tests.
  EXPECT_THROW(os::writevAdv(1, &v, 0), ex::InvalidArgument);
  EXPECT_THROW(os::writevAdv(-1, &v, 1), ex::InvalidArgument);
  EXPECT_THROW(os::writevAdv(1, nullptr, 1), ex::InvalidArgument);
}

TEST(FileIoTest, WriteFailuresRaiseByErrno) {
  // Writing to /dev/full fails with ENOSPC, so no disk has to be filled.
  Fd full("/dev/full", O_WRONLY);
  ASSERT_GE(full.get(), 0);
  char buf[16] = {};
  // Starts at a value that cannot be a result, so the 0 below proves that progress is set even
  // when the write fails.
  size_t progress = 99;
  EXPECT_THROW(os::writeAdv(full.get(), buf, sizeof(buf), &progress), ex::NoSpace);
  EXPECT_EQ(progress, 0u);
  EXPECT_THROW(os::pwriteAdv(full.get(), buf, sizeof(buf), 0), ex::Exception);
  iovec v{buf, sizeof(buf)};
  const std::string what = raisedMessage<ex::NoSpace>([&] { os::writevAdv(full.get(), &v, 1); });
  // 28 is ENOSPC on Linux.
  EXPECT_NE(what.find("failed to writev, errno=[28/"), std::string::npos) << what;
}

TEST(FileIoTest, PositionalTransfersLeaveThePositionAlone) {
  tolvkit::testing::TempDir dir;
  const std::string path = dir.file("f");
  writeFile(path, "0123456789");
  Fd fd(path, O_RDWR);
  ASSERT_EQ(::lseek(fd.get(), 2, SEEK_SET), 2);
  // The file is 10 bytes long, so writing at 12 leaves a gap of two bytes that read as zero, 14 in
  // total. The position stays at 2, which is why the next read gives "234".
  os::pwriteAdv(fd.get(), "ab", 2, 12);
  char buf[3];
  ASSERT_EQ(os::readAdv(fd.get(), buf, 3), 3u);
  EXPECT_EQ(std::string(buf, 3), "234");
  EXPECT_EQ(readFile(path), std::string("0123456789\0\0ab", 14));
  // The read moved the position from 2 to 5, so this replaces "56".
  os::writeAdv(fd.get(), "XY", 2);
  EXPECT_EQ(readFile(path), std::string("01234XY789\0\0ab", 14));
}

TEST(FileIoTest, WritevAppendsVectorsContiguously) {
  tolvkit::testing::TempDir dir;
  const std::string path = dir.file("f");
  writeFile(path, "old");
  Fd fd(path, O_WRONLY | O_APPEND);
  std::string a = "first", b, c = "third";
  // The empty vector in the middle must neither stop the write nor count: progress is 5 + 0 + 5 =
  // 10.
  iovec v[3] = {{a.data(), a.size()}, {b.data(), 0}, {c.data(), c.size()}};
  size_t progress = 0;
  os::writevAdv(fd.get(), v, 3, &progress);
  EXPECT_EQ(progress, 10u);
  EXPECT_EQ(readFile(path), "oldfirstthird");

  // With nothing to write at all, the call must return and not wait for progress that cannot come.
  iovec empty[2] = {{a.data(), 0}, {c.data(), 0}};
  os::writevAdv(fd.get(), empty, 2);
  EXPECT_EQ(readFile(path), "oldfirstthird");
}

TEST(FileIoTest, WritevContinuesAfterShortWritesAndManyVectors) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // More vectors than one writev call takes, several MiB in total, while signals
  // cut the blocking writes short.
  std::vector<std::string> parts;
  std::string expected;
  for (unsigned i = 0; i < 1500; ++i) {
    // Lengths run from 1000 to 7078 bytes, about 6 MB in all, so a short write can end in the
    // middle of a vector and must be resumed there.
    parts.push_back(pattern(1000 + (i % 7) * 1013, i));
    expected += parts.back();
  }
  std::vector<iovec> vecs;
  // The vectors point into the strings of parts, which must stay unchanged until the write is
  // over.
  for (auto& p : parts) vecs.push_back({p.data(), p.size()});

  std::string received;
  // A pipe holds far less than the total, so without a concurrent reader the write would block
  // forever.
  std::thread reader([&] {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fds[0], buf, sizeof(buf));
      if (n > 0) received.append(buf, static_cast<size_t>(n));
      // A return of 0 means the write end is closed. EINTR is retried, and other errors end the
      // loop.
      if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
  });
  size_t progress = 0;
  {
    // The inner scope ends the storm as soon as the write returns, before the closing and joining
    // below.
    SignalStorm storm(::pthread_self());
    os::writevAdv(fds[1], vecs.data(), static_cast<int>(vecs.size()), &progress);
  }
  ::close(fds[1]);
  // The write end has to be closed before this join, or the reader would wait for an end of file
  // that never comes.
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(progress, expected.size());
  ASSERT_EQ(received.size(), expected.size());
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of data.
  EXPECT_TRUE(received == expected);
}

TEST(FileIoTest, InterruptedReadsAndWritesComplete) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string expected = pattern(3 << 20, 7);
  std::thread writer([&] {
    std::this_thread::yield();
    os::writeAdv(fds[1], expected.data(), expected.size());
    ::close(fds[1]);
  });
  // The 10 spare bytes keep the buffer from filling up, so readAdv can return only at end of file,
  // after the writer has closed its end.
  std::string got(expected.size() + 10, '\0');
  size_t n = 0;
  {
    SignalStorm storm(::pthread_self());
    n = os::readAdv(fds[0], got.data(), got.size());
  }
  writer.join();
  ::close(fds[0]);
  ASSERT_EQ(n, expected.size());
  got.resize(n);
  EXPECT_TRUE(got == expected);
}

TEST(FileIoTest, SendfileCopiesFromTheCurrentPositions) {
  tolvkit::testing::TempDir dir;
  const std::string content = pattern(40000, 3);
  writeFile(dir.file("src"), content);
  {
    Fd src(dir.file("src"), O_RDONLY);
    Fd dst(dir.file("dst"), O_WRONLY | O_CREAT | O_TRUNC);
    // A count beyond the file's length means copy to the end: 40000 bytes go in pieces of 16384,
    // 16384 and 7232, and then an empty read stops the loop.
    EXPECT_EQ(os::sendfile(src.get(), UINT64_MAX, dst.get()), content.size());
    EXPECT_EQ(readFile(dir.file("dst")), content);
    EXPECT_EQ(os::sendfile(src.get(), 0, dst.get()), 0u);
  }
  {
    Fd src(dir.file("src"), O_RDONLY);
    Fd dst(dir.file("dst2"), O_WRONLY | O_CREAT | O_TRUNC);
    ASSERT_EQ(::lseek(src.get(), 100, SEEK_SET), 100);
    EXPECT_EQ(os::sendfile(src.get(), 20000, dst.get()), 20000u);
    // The source must stand at exactly 100 + 20000; reading whole buffers regardless of the count
    // would have moved it further.
    EXPECT_EQ(::lseek(src.get(), 0, SEEK_CUR), 20100);
    EXPECT_EQ(readFile(dir.file("dst2")), content.substr(100, 20000));
  }
  writeFile(dir.file("small"), "abc");
  Fd src(dir.file("small"), O_RDONLY);
  Fd dst(dir.file("dst3"), O_WRONLY | O_CREAT | O_TRUNC);
  EXPECT_EQ(os::sendfile(src.get(), 10, dst.get()), 3u);
  EXPECT_EQ(readFile(dir.file("dst3")), "abc");
}

TEST(FileIoTest, SpaceQueries) {
  tolvkit::testing::TempDir dir;
  const auto [total, available] = os::statDisk(dir.path());
  EXPECT_GT(total, 0u);
  EXPECT_LE(available, total);
  EXPECT_THROW(os::statDisk(dir.file("missing")), fs::filesystem_error);

  // The missing file is reported by value here, whereas statDisk throws.
  EXPECT_EQ(os::getBlockSize(dir.file("missing")), UINT64_MAX);
  writeFile(dir.file("f"), pattern(5000, 1));
  const uint64_t used = os::getBlockSize(dir.file("f"));
  EXPECT_GE(used, 5000u);
  EXPECT_EQ(used % 512, 0u);
  // A sparse file occupies less than its length.
  {
    Fd fd(dir.file("sparse"), O_WRONLY | O_CREAT);
    // Sets a length of 64 MiB without writing data, so hardly any blocks are allocated.
    ASSERT_EQ(::ftruncate(fd.get(), 64 << 20), 0);
  }
  EXPECT_LT(os::getBlockSize(dir.file("sparse")), uint64_t{64} << 20);
  // A link is measured itself.
  fs::create_symlink(dir.file("sparse"), dir.file("link"));
  EXPECT_LT(os::getBlockSize(dir.file("link")), 4096u + 1);
}

TEST(FileIoTest, TraverseDirectoryWalksPreOrderAndFollowsLinksOnRequest) {
  tolvkit::testing::TempDir dir;
  const std::string root = dir.file("root");
  fs::create_directories(root + "/a/b");
  writeFile(root + "/a/b/f", "x");
  fs::create_directories(dir.file("outside"));
  writeFile(dir.file("outside") + "/g", "y");
  fs::create_directory_symlink(dir.file("outside"), root + "/link");

  for (bool follow : {false, true}) {
    std::vector<std::string> seen;
    std::map<std::string, fs::file_type> types;
    os::traverseDirectory(root, follow, [&](const fs::directory_entry& e) {
      seen.push_back(e.path().string());
      types[e.path().string()] = e.symlink_status().type();
    });
    // A path that was not seen gives seen.size(). The third comparison below therefore also proves
    // that all three paths were visited.
    auto index = [&](const std::string& p) { return std::find(seen.begin(), seen.end(), root + p) - seen.begin(); };
    SCOPED_TRACE(follow);
    // Without following, the entries are a, a/b, a/b/f and link; following adds link/g.
    EXPECT_EQ(seen.size(), follow ? 5u : 4u);
    EXPECT_LT(index("/a"), index("/a/b"));
    EXPECT_LT(index("/a/b"), index("/a/b/f"));
    EXPECT_LT(index("/a/b/f"), static_cast<long>(seen.size()));
    // symlink_status looks at the link itself, so the type stays symlink even when the walk
    // descends into it.
    EXPECT_EQ(types[root + "/link"], fs::file_type::symlink);
    EXPECT_EQ(index("/link/g") < static_cast<long>(seen.size()), follow);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), root), 0);
  }
}

TEST(FileIoTest, TraverseDirectoryErrors) {
  tolvkit::testing::TempDir dir;
  const std::string what =
      raisedMessage<ex::FileNotExist>([&] { os::traverseDirectory(dir.file("missing"), false, [](auto&) {}); });
  EXPECT_NE(what.find("failed to traverseDirectory, "), std::string::npos) << what;

  writeFile(dir.file("f"), "x");
  try {
    // An exception that is not a filesystem_error must arrive as thrown, without the walk's
    // message added.
    os::traverseDirectory(dir.path(), false, [](auto&) { TOLV_THROW(ex::InvalidArgument, "from callback"); });
    ADD_FAILURE() << "nothing raised";
  } catch (const ex::InvalidArgument& e) {
    EXPECT_NE(std::string(e.what()).find("from callback"), std::string::npos);
    EXPECT_EQ(std::string(e.what()).find("traverseDirectory"), std::string::npos);
  }
  // A file-system error of the callback is mapped like the walk's own.
  const std::string mapped = raisedMessage<ex::FileNotExist>(
      [&] { os::traverseDirectory(dir.path(), false, [&](auto&) { (void)fs::file_size(dir.file("nope")); }); });
  EXPECT_NE(mapped.find("failed to traverseDirectory, "), std::string::npos) << mapped;
  // An empty std::function throws when called, which needs at least one entry; the file f written
  // above provides it.
  EXPECT_THROW(os::traverseDirectory(dir.path(), false, nullptr), std::bad_function_call);
}

TEST(FileIoTest, PipeWrappersReturnSystemResults) {
  int fds[2];
  ASSERT_EQ(os::pipe::create(fds), 0);
  EXPECT_EQ(os::pipe::write(fds[1], "hey", 3), 3);
  char buf[8];
  EXPECT_EQ(os::pipe::read(fds[0], buf, sizeof(buf)), 3);
  EXPECT_EQ(os::pipe::close(fds[1]), 0);
  // With the write end closed and the pipe drained, read returns 0 instead of blocking.
  EXPECT_EQ(os::pipe::read(fds[0], buf, sizeof(buf)), 0);
  EXPECT_EQ(os::pipe::close(fds[0]), 0);
  errno = 0;
  // The descriptor is already closed, so the wrapper must pass on the system's -1 and leave errno
  // as set.
  EXPECT_EQ(os::pipe::close(fds[0]), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(FileIoTest, FallocateGrowsButNeverShrinks) {
  tolvkit::testing::TempDir dir;
  const std::string path = dir.file("f");
  const std::string head = pattern(100, 9);
  writeFile(path, head);
  Fd fd(path, O_RDWR);
  // A nonzero mode and a nonzero offset are each refused before the file is touched, so its size
  // stays at 100.
  for (auto [mode, offset] : {std::pair<int, uint64_t>{1, 0}, {0, 4096}}) {
    errno = 0;
    EXPECT_EQ(os::fallocate(fd.get(), mode, offset, 16384), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(fs::file_size(path), 100u);
  }
  ASSERT_EQ(os::fallocate(fd.get(), 0, 0, 16384), 0);
  const std::string grown = readFile(path);
  ASSERT_EQ(grown.size(), 16384u);
  EXPECT_EQ(grown.substr(0, 100), head);
  // The 16384 - 100 = 16284 new bytes must read as zero.
  EXPECT_EQ(grown.substr(100), std::string(16284, '\0'));
  // The space is really reserved, unlike the sparse file above, whose length alone was set.
  EXPECT_GE(os::getBlockSize(path), 16384u);

  EXPECT_EQ(os::fallocate(fd.get(), 0, 0, 4096), 0);
  EXPECT_EQ(fs::file_size(path), 16384u);
  EXPECT_EQ(os::fallocate(fd.get(), 0, 0, 0), 0);
  EXPECT_EQ(fs::file_size(path), 16384u);

  errno = 0;
  // Since the length is above zero, this error comes from the reservation and reaches errno
  // through its return value.
  EXPECT_EQ(os::fallocate(-5, 0, 0, 4096), -1);
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
