/*
 * Exercises ScopedFd on temporary files, device files, a pseudo-terminal and this process's own
 * memory. The plain tests cover opening, transfers, short reads and moving. The ProcMemTest
 * fixture and the pseudo-terminal test provoke EIO to check the retry rules; they install a time
 * source that records pauses and capture the log, so that retries can be counted.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <tolvkit/exception/classes.h>
#include <tolvkit/scoped_resource/scoped_fd.h>
#include <tolvkit/testing/raised_message.h>
#include <tolvkit/testing/recording_time_source.h>
#include <tolvkit/testing/temp_dir.h>

#include <tolvkit/testing/scoped_resource_test_support.h>

namespace ex = tolvkit::exception;
using tolvkit::ScopedFd;
using tolvkit::testing::modeOf;
using tolvkit::testing::raisedMessage;
using tolvkit::testing::readFile;
using tolvkit::testing::UmaskGuard;

namespace {

TEST(ScopedFdTest, OpenFailures) {
  tolvkit::testing::TempDir dir;
  EXPECT_NE(raisedMessage<ex::InvalidArgument>([] { ScopedFd fd("", O_RDONLY); }).find("Error: empty db path"),
            std::string::npos);
  const std::string missing = dir.file("missing");
  const std::string what = raisedMessage<ex::FileNotExist>([&] { ScopedFd fd(missing, O_RDONLY); });
  // The flags print as 0 because O_RDONLY is 0, and errno 2 is ENOENT.
  EXPECT_NE(what.find("failed to open[" + missing + "][0], errno=[2/"), std::string::npos) << what;
}

TEST(ScopedFdTest, CreationModeDefaultsToUmaskAndCanBePrivate) {
  tolvkit::testing::TempDir dir;
  // The umask belongs to the whole process, so it is pinned here to make the resulting modes
  // predictable.
  UmaskGuard mask(022);
  { ScopedFd fd(dir.file("plain"), O_WRONLY | O_CREAT); }
  { ScopedFd fd(dir.file("key"), O_WRONLY | O_CREAT | O_EXCL, 0600); }
  // Fits a default mode of 0777 with the umask bits 022 cleared.
  EXPECT_EQ(modeOf(dir.file("plain")), 0755u);
  // 0600 shares no bit with 022, so the umask leaves it unchanged.
  EXPECT_EQ(modeOf(dir.file("key")), 0600u);
}

TEST(ScopedFdTest, ReadsWritesAndPositions) {
  tolvkit::testing::TempDir dir;
  const std::string path = dir.file("f");
  ScopedFd fd(path, O_RDWR | O_CREAT);
  EXPECT_EQ(fd.getPath().posix_str(), path);
  // write and writev both advance the position, by 6 and then 5 bytes, so the text is joined
  // without a gap and ends at 11.
  fd.write("hello ", 6);
  std::string a = "wor", b = "ld";
  iovec v[2] = {{a.data(), a.size()}, {b.data(), b.size()}};
  fd.writev(v, 2);
  // Replaces the "w" at offset 6 without moving the position, which the first lseek below still
  // finds at 11.
  fd.pwrite("W", 1, 6);
  fd.fsync();
  EXPECT_EQ(readFile(path), "hello World");
  EXPECT_EQ(fd.getSize(), 11);

  EXPECT_EQ(fd.lseek(0, SEEK_CUR), 11);
  EXPECT_EQ(fd.lseek(0, SEEK_SET), 0);
  char buf[32];
  EXPECT_EQ(fd.read(buf, 5), 5u);
  EXPECT_EQ(std::string(buf, 5), "hello");
  // Of 11 bytes 5 are consumed, so a 32-byte request returns the remaining 6, and the next one
  // returns 0 for end of file.
  EXPECT_EQ(fd.read(buf, sizeof(buf)), 6u);
  EXPECT_EQ(fd.read(buf, sizeof(buf)), 0u);
  EXPECT_EQ(fd.pread(buf, 5, 6), 5u);
  EXPECT_EQ(std::string(buf, 5), "World");
  // The position is at the end of the file, but 0 bytes wanted and 0 received count as complete.
  EXPECT_EQ(fd.secureRead(buf, 0), 0u);
  EXPECT_EQ(fd.securePread(buf, 3, 2), 3u);
  EXPECT_EQ(std::string(buf, 3), "llo");

  // A negative target position is EINVAL, which is errno 22.
  const std::string what = raisedMessage<ex::Exception>([&] { fd.lseek(-5, SEEK_SET); });
  EXPECT_NE(what.find("failed to lseek[" + path + "], offset[-5], whence[0], errno=[22/"), std::string::npos) << what;
}

TEST(ScopedFdTest, ShortSecureReadsAreDataCorrupt) {
  tolvkit::testing::TempDir dir;
  const std::string path = dir.file("f");
  std::ofstream(path) << std::string(100, 'x');
  ScopedFd fd(path, O_RDONLY);
  // Position 40 leaves 60 of the 100 bytes for secureRead. securePread ignores the position and
  // finds 10 bytes from offset 90.
  fd.lseek(40, SEEK_SET);
  char buf[100];
  EXPECT_NE(raisedMessage<ex::DataCorrupt>([&] { fd.secureRead(buf, 100); }).find("cbRead[60] not equal to cbBuf[100]"),
            std::string::npos);
  EXPECT_NE(raisedMessage<ex::DataCorrupt>([&] {
              fd.securePread(buf, 100, 90);
            }).find("cbRead[10] not equal to cbBuf[100] offset[90]"),
            std::string::npos);
}

TEST(ScopedFdTest, MoveTransfersTheDescriptor) {
  tolvkit::testing::TempDir dir;
  const std::string path = dir.file("f");
  ScopedFd first(path, O_RDWR | O_CREAT);
  // The number is remembered so that the end of the test can ask the kernel whether it is still
  // open.
  const int raw = first.getFd();
  ScopedFd second(std::move(first));
  EXPECT_EQ(first.getFd(), -1);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(second.getFd(), raw);
  EXPECT_EQ(second.getPath().posix_str(), path);
  // fstat on -1 fails with EBADF, so a moved-from object raises an error instead of reaching some
  // other file.
  EXPECT_NE(raisedMessage<ex::Exception>([&] { (void)first.getSize(); }).find("failed to fstat["), std::string::npos);
  { ScopedFd moved(std::move(second)); }
  // The moved-to object closed the descriptor.
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
}

TEST(ScopedFdTest, FailedPwriteIsLoggedAndNotRetried) {
  tolvkit::testing::RecordingTimeSource clock;
  tolvkit::testing::ScopedTimeSource installed(clock);
  tolvkit::testing::CapturedLog log;
  // This device can be opened for writing, but writes to it fail with ENOSPC.
  ScopedFd full("/dev/full", O_WRONLY);
  EXPECT_THROW(full.pwrite("x", 1, 0), ex::Exception);
  EXPECT_EQ(log.grep("failed to pwrite [/dev/full]").size(), 1u);
  // ENOSPC surfaces as NoSpace, which is not retried, so even write, which does go through the
  // retry path, fails without a pause.
  EXPECT_THROW(full.write("x", 1), ex::NoSpace);
  EXPECT_TRUE(clock.sleptMicros().empty());
  EXPECT_TRUE(log.grep("IOError retry").empty());
}

// Memory of this process seen through /proc/self/mem: a seekable descriptor on
// which a transfer running from the first page into the second fails with EIO
// after moving some bytes, as long as the second page lies beyond the end of the
// file mapped there. Growing the file (after the first retry pause) heals it. The
// mapping keeps its address range, so nothing else can move in.
class ProcMemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    page_ = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    file_ = ::open(dir_.file("backing").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(file_, 0);
    std::string first(page_, '\0');
    for (size_t i = 0; i < page_; ++i) first[i] = static_cast<char>('a' + i % 26);
    ASSERT_EQ(::pwrite(file_, first.data(), first.size(), 0), static_cast<ssize_t>(page_));
    // The mapping spans two pages over a one-page file. Touching the second page directly would
    // raise SIGBUS until the file grows, so tests reach it through a descriptor first. MAP_SHARED
    // makes bytes later written through file_ appear at the same addresses.
    void* p = ::mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_SHARED, file_, 0);
    ASSERT_NE(p, MAP_FAILED);
    base_ = static_cast<char*>(p);
  }
  void TearDown() override {
    ::munmap(base_, 2 * page_);
    ::close(file_);
  }

  void growFileOnFirstSleep() {
    // The hook runs during the pause between a failed attempt and its repeat. Writing one page at
    // offset page_ doubles the file's length, which makes the second page readable; grown_ keeps
    // later pauses from overwriting what a test has put there.
    clock_.setSleepHook([this](uint64_t) {
      if (grown_) return;
      std::string second(page_, '\0');
      for (size_t i = 0; i < page_; ++i) second[i] = static_cast<char>('0' + i % 10);
      ASSERT_EQ(::pwrite(file_, second.data(), second.size(), static_cast<off_t>(page_)), static_cast<ssize_t>(page_));
      grown_ = true;
    });
  }
  // /proc/self/mem takes virtual addresses as file offsets, so a mapped address can be passed
  // straight to lseek or pread.
  int64_t address(size_t offset) const { return static_cast<int64_t>(reinterpret_cast<uintptr_t>(base_ + offset)); }

  tolvkit::testing::TempDir dir_;
  size_t page_ = 0;
  int file_ = -1;
  char* base_ = nullptr;
  bool grown_ = false;
  tolvkit::testing::RecordingTimeSource clock_;
  // Declared after clock_ because it is initialised from it; it is also destroyed first, while
  // clock_ still exists.
  tolvkit::testing::ScopedTimeSource installed_{clock_};
  tolvkit::testing::CapturedLog log_;
};

TEST_F(ProcMemTest, RetriedReadStartsAgainWhereTheFirstAttemptDid) {
  growFileOnFirstSleep();
  ScopedFd mem("/proc/self/mem", O_RDWR);
  // Of the 200 bytes, 96 lie in the first page and 104 in the second, so the transfer crosses into
  // the part that fails.
  const int64_t start = address(page_ - 96);
  mem.lseek(start, SEEK_SET);
  std::string got(200, '\0');
  ASSERT_EQ(mem.read(got.data(), got.size()), 200u);
  // Had the repeat gone on from where the first attempt stopped, the text would be shifted and the
  // final position would be beyond start + 200.
  EXPECT_EQ(got, std::string(base_ + page_ - 96, 200));
  EXPECT_EQ(mem.lseek(0, SEEK_CUR), start + 200);
  // One pause suffices, since the file grows during it.
  EXPECT_EQ(clock_.sleptSeconds(), std::vector<double>{1.0});
  EXPECT_EQ(log_.grep("IOError retry [1], path [/proc/self/mem]").size(), 1u);
}

TEST_F(ProcMemTest, RetriedWriteStartsAgainWhereTheFirstAttemptDid) {
  std::string data(200, '\0');
  // Capitals occur in neither page's pattern, so a byte that was not written stands out.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('A' + i % 26);
  growFileOnFirstSleep();
  ScopedFd mem("/proc/self/mem", O_RDWR);
  const int64_t start = address(page_ - 96);
  mem.lseek(start, SEEK_SET);
  mem.write(data.data(), data.size());
  EXPECT_EQ(std::string(base_ + page_ - 96, 200), data);
  // Nothing beyond the transfer was touched.
  EXPECT_EQ(base_[page_ + 104], static_cast<char>('0' + 104 % 10));
  EXPECT_EQ(mem.lseek(0, SEEK_CUR), start + 200);
  EXPECT_EQ(clock_.sleptSeconds(), std::vector<double>{1.0});
}

TEST_F(ProcMemTest, RetriedWritevStartsAgainWhereTheFirstAttemptDid) {
  std::string data(200, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  growFileOnFirstSleep();
  ScopedFd mem("/proc/self/mem", O_RDWR);
  const int64_t start = address(page_ - 96);
  mem.lseek(start, SEEK_SET);
  // The page boundary falls at byte 96, inside the second piece (bytes 50 to 149). A retry must
  // therefore begin again with the first piece, not with the one that failed.
  iovec v[3] = {{data.data(), 50}, {data.data() + 50, 100}, {data.data() + 150, 50}};
  mem.writev(v, 3);
  EXPECT_EQ(std::string(base_ + page_ - 96, 200), data);
  // The 104 bytes in the second page end at page_ + 103, so the next byte must still be the digit
  // 4 from the growth pattern.
  EXPECT_EQ(base_[page_ + 104], static_cast<char>('0' + 104 % 10));
  EXPECT_EQ(mem.lseek(0, SEEK_CUR), start + 200);
  EXPECT_EQ(clock_.sleptSeconds(), std::vector<double>{1.0});
}

TEST_F(ProcMemTest, PersistentEioFailsAfterTenRetries) {
  ScopedFd mem("/proc/self/mem", O_RDWR);
  // The file is never grown in this test, so a read starting at the second page fails each time
  // without moving a byte.
  mem.lseek(address(page_), SEEK_SET);
  char buf[16];
  EXPECT_THROW(mem.read(buf, sizeof(buf)), ex::IOError);
  // Ten pauses mean eleven attempts: the first one and ten retries.
  EXPECT_EQ(clock_.sleptSeconds(), std::vector<double>(10, 1.0));
  EXPECT_EQ(log_.grep("IOError retry [").size(), 10u);
  EXPECT_EQ(log_.grep("IOError retry [10], path [/proc/self/mem]").size(), 1u);
  // Positional reads retry at their offset as well.
  clock_.clearSleeps();
  EXPECT_THROW(mem.pread(buf, sizeof(buf), static_cast<uint64_t>(address(page_))), ex::IOError);
  EXPECT_EQ(clock_.sleptSeconds().size(), 10u);
}

// A pseudo-terminal master whose other side has hung up hands out what was written,
// then fails with EIO, and cannot seek.
TEST(ScopedFdRetryTest, NonSeekableDescriptorIsNotRetriedAfterPartialProgress) {
  tolvkit::testing::RecordingTimeSource clock;
  tolvkit::testing::ScopedTimeSource installed(clock);
  tolvkit::testing::CapturedLog log;
  ScopedFd master("/dev/ptmx", O_RDWR | O_NOCTTY);
  // The other side can be opened only after grantpt and unlockpt.
  ASSERT_EQ(::grantpt(master.getFd()), 0);
  ASSERT_EQ(::unlockpt(master.getFd()), 0);
  const std::string slavePath = ::ptsname(master.getFd());
  {
    // Leaving this block closes the only descriptor of the other side, which is the hang-up; the
    // five bytes written remain readable from the master.
    ScopedFd slave(slavePath, O_RDWR | O_NOCTTY);
    termios raw{};
    ASSERT_EQ(::tcgetattr(slave.getFd(), &raw), 0);
    ::cfmakeraw(&raw);
    // Raw mode turns off line processing, so the bytes pass through unchanged.
    ASSERT_EQ(::tcsetattr(slave.getFd(), TCSANOW, &raw), 0);
    slave.write("hello", 5);
  }
  char buf[100];
  // The read gets 5 of 100 bytes and then meets EIO. With progress at 5 and no way to seek back,
  // the error comes out at once, without a pause.
  EXPECT_THROW(master.read(buf, sizeof(buf)), ex::IOError);
  EXPECT_TRUE(clock.sleptMicros().empty());
  EXPECT_TRUE(log.grep("IOError retry").empty());
  // The bytes that arrived before the failure are in the buffer although read threw and returned
  // no count.
  EXPECT_EQ(std::string(buf, 5), "hello");

  // Without progress a retry cannot duplicate anything, so it happens.
  EXPECT_THROW(master.read(buf, sizeof(buf)), ex::IOError);
  // The first read drained the terminal, so progress is 0 in each attempt and the full ten retries
  // take place.
  EXPECT_EQ(clock.sleptSeconds(), std::vector<double>(10, 1.0));
  EXPECT_EQ(log.grep("IOError retry [").size(), 10u);
}

}  // namespace
