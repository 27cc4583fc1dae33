#include <korvi-kext/platform/io_return.h>
#include <korvi-kext/testing/device_release.h>
#include <korvi-kext/testing/host_connection.h>
#include <korvi-kext/testing/host_process.h>
#include <korvi-kext/testing/popper.h>
#include <korvi-kext/testing/standin_extension.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <json/value.h>
#include <tolvkit/os/json_file.h>
#include <tolvkit/platform/process_lineage.h>
#include <tolvkit/process/run_record.h>
#include <tolvkit/process/sub_process.h>
#include <tolvkit/testing/eventually.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/leftover_sweep.h>
#include <tolvkit/testing/macos_standin.h>
#include <tolvkit/testing/other_user.h>
#include <tolvkit/testing/scoped_env.h>
#include <tolvkit/testing/small_file_system.h>
#include <tolvkit/testing/temp_dir.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace korvi::kext {
namespace {

using korvi::kext::testing::addDisk;
using korvi::kext::testing::HostConnection;
using korvi::kext::testing::HostProcess;
using korvi::kext::testing::Popper;
using korvi::kext::testing::runStandinTool;
using korvi::kext::testing::StandinExtension;
using tolvkit::testing::eventually;
using tolvkit::testing::TempDir;
constexpr uint64_t kMiB = 1024 * 1024;

int32_t code(IOReturn value) { return static_cast<int32_t>(value); }

// Runs a system tool; its exit code (-1 when it did not exit).
int runTool(const std::vector<std::string>& argv, const std::string& log) {
  tolvkit::process::SubProcess tool(argv);
  tool.setStdOutput(tolvkit::Path(log), 0600);
  tool.setStdError(tolvkit::Path(log), 0600);
  const int status = tool.call();
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Reads `length` bytes at `offset` of a file or device, with direct I/O where asked.
std::vector<uint8_t> readSpan(const std::string& path, uint64_t offset, uint64_t length, bool direct) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (direct ? O_DIRECT : 0));
  if (fd < 0) return {};
  void* aligned = nullptr;
  if (::posix_memalign(&aligned, 4096, length) != 0) {
    ::close(fd);
    return {};
  }
  std::unique_ptr<void, void (*)(void*)> hold(aligned, std::free);
  uint64_t done = 0;
  while (done < length) {
    const ssize_t got =
        ::pread(fd, static_cast<uint8_t*>(aligned) + done, length - done, static_cast<off_t>(offset + done));
    if (got <= 0) break;
    done += static_cast<uint64_t>(got);
  }
  ::close(fd);
  if (done != length) return {};
  const auto* bytes = static_cast<const uint8_t*>(aligned);
  return std::vector<uint8_t>(bytes, bytes + length);
}

// One direct read of a block device on a thread of its own, which blocks in the kernel until the disk answers.
class DeviceReader {
 public:
  DeviceReader(const std::string& device, uint64_t offset, uint64_t length) {
    thread_ = std::thread([this, device, offset, length] {
      tid_ = ::gettid();
      const int fd = ::open(device.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECT);
      void* aligned = nullptr;
      if (fd < 0 || ::posix_memalign(&aligned, 4096, length) != 0) {
        error_ = fd < 0 ? errno : ENOMEM;
      } else {
        const ssize_t got = ::pread(fd, aligned, length, static_cast<off_t>(offset));
        if (got == static_cast<ssize_t>(length)) {
          data_.assign(static_cast<uint8_t*>(aligned), static_cast<uint8_t*>(aligned) + length);
        } else {
          error_ = got < 0 ? errno : EIO;
        }
      }
      std::free(aligned);
      if (fd >= 0) ::close(fd);
      done_ = true;
    });
  }
  ~DeviceReader() { thread_.join(); }
  bool done() const { return done_; }
  // Whether the read sleeps uninterruptibly in the kernel, as it does while its disk's answer is awaited.
  bool blockedInKernel() const {
    const pid_t tid = tid_;
    if (tid == 0 || done_) return false;
    const std::string stat = tolvkit::testing::readFile("/proc/self/task/" + std::to_string(tid) + "/stat");
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'D';
  }
  int error() const { return error_; }
  const std::vector<uint8_t>& data() const { return data_; }

 private:
  std::atomic<bool> done_{false};
  std::atomic<pid_t> tid_{0};
  int error_ = 0;
  std::vector<uint8_t> data_;
  std::thread thread_;
};

// Whether any thread of this process sleeps uninterruptibly (state D), as one stuck in the block layer would.
bool anyThreadInDState() {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    const std::string stat = tolvkit::testing::readFile(task.path().string() + "/stat");
    const size_t close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'D') return true;
  }
  return false;
}

// One host for the fixture: starting it costs a FUSE mount.
class KextHostTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    skipReason_ = new std::string(korvi::kext::testing::hostCannotRunReason());
    if (!skipReason_->empty()) return;
    dir_ = new TempDir();
    // Other users may reach the socket's folder; the socket itself and the peer check keep them out.
    ::chmod(dir_->path().c_str(), 0755);
    host_ = new HostProcess(KORVI_KEXTHOST_PROGRAM, dir_->path(), true);
  }
  static void TearDownTestSuite() {
    delete host_;
    delete dir_;
    delete skipReason_;
    host_ = nullptr;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!skipReason_->empty()) GTEST_SKIP() << *skipReason_;
  }

  static std::string* skipReason_;
  static TempDir* dir_;
  static HostProcess* host_;
};
std::string* KextHostTest::skipReason_ = nullptr;
TempDir* KextHostTest::dir_ = nullptr;
HostProcess* KextHostTest::host_ = nullptr;

struct SocketCall {
  const char* what;
  uint32_t selector;
  std::vector<uint64_t> scalars;
  uint32_t structureIn;
  uint32_t outputCapacity;
  uint32_t scalarsOut;
  IOReturn expected;
};

TEST_F(KextHostTest, TheSocketsCallsAreCheckedAsTheKernelChecksThem) {
  auto first = HostConnection::connect(host_->socketPath());
  auto second = HostConnection::connect(host_->socketPath());
  ASSERT_TRUE(first && second);

  const SocketCall calls[] = {
      {"version before anything", 9, {}, 0, 96, 0, kIOReturnSuccess},
      {"count before openCall", 2, {}, 0, 0, 1, kIOReturnNotOpen},
      {"selector 19", 19, {}, 0, 0, 0, kIOReturnBadArgument},
      {"selector 20", 20, {}, 0, 0, 0, kIOReturnBadArgument},
      {"count asking two scalars", 2, {}, 0, 0, 2, kIOReturnBadArgument},
      {"device info one byte short", 3, {0}, 0, 111, 0, kIOReturnBadArgument},
      {"add one byte long", 5, {}, 113, 0, 1, kIOReturnBadArgument},
      {"read answer inline", 13, {}, 4096, 0, 0, kIOReturnBadArgument},
      {"log into an inline buffer", 7, {}, 0, 4096, 0, kIOReturnBadArgument},
      {"open", 0, {}, 0, 0, 0, kIOReturnSuccess},
      {"count once open", 2, {}, 0, 0, 1, kIOReturnSuccess},
  };
  for (const auto& call : calls) {
    SCOPED_TRACE(call.what);
    auto reply = first->call(call.selector, call.scalars, std::vector<uint8_t>(call.structureIn, 0),
                             call.outputCapacity, call.scalarsOut);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->result, code(call.expected));
  }
  auto version = first->call(9, {}, {}, 96, 0);
  ASSERT_TRUE(version.has_value());
  EXPECT_STREQ(reinterpret_cast<const char*>(version->structureOutput.data()), "1.7");

  auto refused = second->call(0);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->result, code(kIOReturnExclusiveAccess));
  // The hold goes with the connection that had it, so the next client may open.
  first->close();
  EXPECT_TRUE(eventually([&] {
    auto opened = second->call(0);
    return opened && opened->result == 0;
  }));
  second->call(1);
}

TEST_F(KextHostTest, APeerThatIsNotRootIsRefusedBeforeAnyCall) {
  const std::string socket = host_->socketPath();
  struct stat mode {};
  ASSERT_EQ(::stat(socket.c_str(), &mode), 0);
  EXPECT_EQ(mode.st_mode & 0777, 0600u);
  // The socket's mode alone keeps others from connecting.
  EXPECT_EQ(tolvkit::testing::runAsNobody([&] { return HostConnection::connect(socket) == nullptr ? 0 : 1; }), 0);

  // With the mode opened, the peer check still refuses them: the host ends the connection unanswered.
  ASSERT_EQ(::chmod(socket.c_str(), 0666), 0);
  const int outcome = tolvkit::testing::runAsNobody([&] {
    auto connection = HostConnection::connect(socket);
    if (connection == nullptr) return 2;
    auto reply = connection->call(9, {}, {}, 96, 0);
    return reply.has_value() ? 1 : 0;
  });
  ::chmod(socket.c_str(), 0600);
  EXPECT_EQ(outcome, 0);
}

TEST_F(KextHostTest, CallsFromManyThreadsOnOneConnectionEachGetTheirOwnReply) {
  auto client = HostConnection::connect(host_->socketPath());
  ASSERT_TRUE(client);
  ASSERT_EQ(client->call(0)->result, 0);
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        // Each thread asks for something whose answer shows which call it answers.
        if (t % 3 == 0) {
          auto reply = client->call(9, {}, {}, 96, 0);
          if (!reply || reply->structureOutput.size() != 96 || reply->structureOutput[0] != '1') ++mismatches;
        } else if (t % 3 == 1) {
          auto reply = client->call(2, {}, {}, 0, 1);
          if (!reply || reply->result != 0 || reply->scalars.size() != 1) ++mismatches;
        } else {
          auto reply = client->call(7, {}, {}, 128000, 0);
          if (!reply || reply->result != 0 || reply->structureOutput.size() != 128000) ++mismatches;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
  client->call(1);
}

TEST_F(KextHostTest, ARemovedDiskFailsItsWaitingAndLaterIoWithEio) {
  auto client = HostConnection::connect(host_->socketPath());
  ASSERT_TRUE(client);
  ASSERT_EQ(client->call(0)->result, 0);
  const uint32_t id = addDisk(*client, "removed", 4 * kMiB);
  ASSERT_NE(id, 0u);
  const std::string loop = host_->listedDisk(id)["loop_device"].asString();
  const int held = ::open(loop.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECT);
  ASSERT_GE(held, 0);
  // Nobody serves the disk, so the read waits until the disk goes.
  DeviceReader reader(loop, 65536, 4096);
  ASSERT_TRUE(eventually([&] { return reader.blockedInKernel(); }));
  ASSERT_EQ(client->call(4, {id})->result, 0);
  ASSERT_TRUE(eventually([&] { return reader.done(); }));
  EXPECT_EQ(reader.error(), EIO);
  EXPECT_TRUE(host_->listedDisk(id).isNull());

  void* aligned = nullptr;
  ASSERT_EQ(::posix_memalign(&aligned, 4096, 4096), 0);
  std::unique_ptr<void, void (*)(void*)> hold(aligned, std::free);
  EXPECT_EQ(::pread(held, aligned, 4096, 131072), -1);
  EXPECT_EQ(errno, EIO);
  ::close(held);
  // Detached at its last close.
  EXPECT_TRUE(eventually([&] { return runTool({"/usr/sbin/losetup", loop}, dir_->file("losetup.log")) != 0; }));
  client->call(1);
}

struct FileSystemCase {
  const char* mkfs;
  const char* option;  // for the smallest disk the file system takes
  const char* type;
  uint64_t size;
};

class KextHostFileSystemTest : public KextHostTest, public ::testing::WithParamInterface<FileSystemCase> {};

TEST_P(KextHostFileSystemTest, AFileSystemLivesOnAPublishedDiskServedFromABackingFile) {
  const FileSystemCase& fs = GetParam();
  TempDir work;
  auto client = HostConnection::connect(host_->socketPath());
  ASSERT_TRUE(client);
  ASSERT_EQ(client->call(0)->result, 0);
  Popper popper(host_->socketPath());
  const std::string name = std::string("disk-") + fs.type;
  const uint32_t id = addDisk(*client, name, fs.size);
  ASSERT_NE(id, 0u);
  popper.serveFromFile(id, work.file("backing.img"), fs.size);

  const Json::Value listed = host_->listedDisk(id);
  ASSERT_FALSE(listed.isNull());
  EXPECT_EQ(listed["size"].asUInt64(), fs.size);
  EXPECT_EQ(listed["vendor"].asString(), "TolvDisk");
  EXPECT_EQ(listed["revision"].asString(), "1.0");
  EXPECT_EQ(listed["block_size"].asUInt(), 512u);
  EXPECT_EQ(listed["media_name"].asString(), "TolvDisk " + name + " Media");
  const std::string loop = listed["loop_device"].asString();
  ASSERT_EQ(loop.rfind("/dev/loop", 0), 0u) << loop;

  const std::string log = work.file("tools.log");
  const std::string mountPoint = work.file("mnt");
  ASSERT_EQ(::mkdir(mountPoint.c_str(), 0700), 0);
  ASSERT_EQ(runTool({fs.mkfs, "-q", fs.option, loop}, log), 0) << tolvkit::testing::readFile(log);
  ASSERT_EQ(runTool({"/usr/bin/mount", "-t", fs.type, loop, mountPoint}, log), 0) << tolvkit::testing::readFile(log);
  std::string content;
  for (int i = 0; i < 20000; ++i) content += "line " + std::to_string(i) + "\n";
  tolvkit::testing::writeFile(mountPoint + "/notes.txt", content);
  ASSERT_EQ(runTool({"/usr/bin/umount", mountPoint}, log), 0) << tolvkit::testing::readFile(log);
  ASSERT_TRUE(korvi::kext::testing::waitUntilReleased(loop)) << loop;
  ASSERT_EQ(runTool({"/usr/bin/mount", "-t", fs.type, "-o", "ro", loop, mountPoint}, log), 0)
      << tolvkit::testing::readFile(log);
  EXPECT_EQ(tolvkit::testing::readFile(mountPoint + "/notes.txt"), content);
  ASSERT_EQ(runTool({"/usr/bin/umount", mountPoint}, log), 0) << tolvkit::testing::readFile(log);
  ASSERT_TRUE(korvi::kext::testing::waitUntilReleased(loop)) << loop;

  // What the disk reads back is what the daemon's side stored and what the host saw written.
  for (uint64_t at = 0; at < fs.size; at += kMiB) {
    const std::vector<uint8_t> device = readSpan(loop, at, kMiB, true);
    ASSERT_EQ(device.size(), kMiB) << "at " << at;
    ASSERT_EQ(readSpan(work.file("backing.img"), at, kMiB, false), device) << "backing differs at " << at;
    ASSERT_EQ(readSpan(host_->mirrorPath(id), at, kMiB, false), device) << "mirror differs at " << at;
  }
  EXPECT_GT(popper.writesApplied(), 0u);
  EXPECT_GT(popper.readsAnswered(), 0u);
  EXPECT_EQ(popper.failures(), 0u);

  ASSERT_EQ(client->call(4, {id})->result, 0);
  EXPECT_TRUE(host_->listedDisk(id).isNull());
  client->call(1);
}

INSTANTIATE_TEST_SUITE_P(FileSystems, KextHostFileSystemTest,
                         ::testing::Values(FileSystemCase{"/usr/sbin/mkfs.ext4", "-F", "ext4", 4 * kMiB},
                                           FileSystemCase{"/usr/sbin/mkfs.btrfs", "--mixed", "btrfs", 16 * kMiB}),
                         [](const auto& info) { return std::string(info.param.type); });

TEST_F(KextHostTest, AWriteProtectedDiskRefusesAWritableMount) {
  TempDir work;
  const uint64_t size = 8 * kMiB;
  const std::string log = work.file("tools.log");
  // A file system made beforehand in the backing file, as a previous copy leaves one.
  {
    const int fd = ::open(work.file("backing.img").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
  }
  ASSERT_EQ(runTool({"/usr/sbin/mkfs.ext4", "-q", "-F", work.file("backing.img")}, log), 0)
      << tolvkit::testing::readFile(log);
  auto client = HostConnection::connect(host_->socketPath());
  ASSERT_TRUE(client);
  ASSERT_EQ(client->call(0)->result, 0);
  Popper popper(host_->socketPath());
  const uint32_t id = addDisk(*client, "protected", size, true);
  ASSERT_NE(id, 0u);
  popper.serveFromFile(id, work.file("backing.img"), size);
  const std::string loop = host_->listedDisk(id)["loop_device"].asString();
  EXPECT_TRUE(host_->listedDisk(id)["write_protected"].asBool());

  const std::string mountPoint = work.file("mnt");
  ASSERT_EQ(::mkdir(mountPoint.c_str(), 0700), 0);
  EXPECT_NE(runTool({"/usr/bin/mount", "-w", "-t", "ext4", loop, mountPoint}, log), 0);
  {
    // The block device itself takes no write.
    const int fd = ::open(loop.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::vector<uint8_t> block(512, 0x77);
    EXPECT_LT(::pwrite(fd, block.data(), block.size(), 0), 0);
    ::close(fd);
  }
  ASSERT_EQ(runTool({"/usr/bin/mount", "-r", "-t", "ext4", loop, mountPoint}, log), 0)
      << tolvkit::testing::readFile(log);
  EXPECT_TRUE(std::filesystem::exists(mountPoint + "/lost+found"));
  ASSERT_EQ(runTool({"/usr/bin/umount", mountPoint}, log), 0);
  EXPECT_EQ(popper.failures(), 0u);
  EXPECT_EQ(client->call(4, {id})->result, 0);
  client->call(1);
}

// A client in a process of its own: it opens the service, prints the result and waits to be killed.
constexpr const char* kOpeningClient = R"(
import socket, struct, sys, time
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(sys.argv[1])
body = struct.pack("<QIIIII", 1, 0, 0, 0, 0, 0)
s.sendall(struct.pack("<IB", len(body), 1) + body)
reply = b""
while len(reply) < 17:
    reply += s.recv(17 - len(reply))
print(struct.unpack_from("<i", reply, 13)[0], flush=True)
time.sleep(3600)
)";

TEST_F(KextHostTest, AReadWaitsThroughAKilledClientUntilANewOneServesIt) {
  TempDir work;
  const uint64_t size = 4 * kMiB;
  const std::vector<uint8_t> stored(4096, 0x3c);
  {
    // What the daemon's side holds at the read's offset.
    const int fd = ::open(work.file("backing.img").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, stored.data(), stored.size(), 8192), 4096);
    ::close(fd);
  }
  auto setup = HostConnection::connect(host_->socketPath());
  ASSERT_TRUE(setup);
  ASSERT_EQ(setup->call(0)->result, 0);
  auto doomed = std::make_unique<Popper>(host_->socketPath());
  const uint32_t id = addDisk(*setup, "killed", size);
  ASSERT_NE(id, 0u);
  doomed->serveFromFile(id, work.file("backing.img"), size);
  const std::string loop = host_->listedDisk(id)["loop_device"].asString();
  setup->close();

  tolvkit::process::SubProcess client(tolvkit::Path("/usr/bin/python3"), {"-c", kOpeningClient, host_->socketPath()});
  const int output = client.pipe(false, true).second;
  char opened[16] = {};
  ASSERT_GT(::read(output, opened, sizeof opened - 1), 0);
  ASSERT_EQ(std::string(opened), "0\n");
  doomed->pause();
  DeviceReader reader(loop, 8192, 4096);
  ASSERT_TRUE(eventually([&] { return reader.blockedInKernel(); }));
  // The client is killed with the read queued and unanswered, and the stream of its popper ends unannounced.
  ::kill(client.getChildPid(), SIGKILL);
  client.close();
  doomed->abandon();

  auto next = HostConnection::connect(host_->socketPath());
  ASSERT_TRUE(next);
  // Once the dead client's hold is gone the next one opens; the read still waits, with no time limit.
  ASSERT_TRUE(eventually([&] {
    auto reopened = next->call(0);
    return reopened && reopened->result == 0;
  }));
  EXPECT_FALSE(reader.done());
  Popper rescuer(host_->socketPath());
  rescuer.serveFromFile(id, work.file("backing.img"), size);
  ASSERT_TRUE(eventually([&] { return reader.done(); }));
  EXPECT_EQ(reader.error(), 0);
  EXPECT_EQ(reader.data(), stored);
  EXPECT_EQ(rescuer.failures(), 0u);
  EXPECT_EQ(next->call(4, {id})->result, 0);
  next->call(1);
}

TEST(KextHostUnloadTest, StoppingTheHostFailsABlockedReadAndDetachesEveryLoopDevice) {
  const std::string reason = korvi::kext::testing::hostCannotRunReason();
  if (!reason.empty()) GTEST_SKIP() << reason;
  TempDir dir;
  HostProcess host(KORVI_KEXTHOST_PROGRAM, dir.path());
  auto client = HostConnection::connect(host.socketPath());
  ASSERT_TRUE(client);
  ASSERT_EQ(client->call(0)->result, 0);
  const uint32_t id = addDisk(*client, "unloaded", 4 * kMiB);
  ASSERT_NE(id, 0u);
  const std::string loop = host.listedDisk(id)["loop_device"].asString();
  ASSERT_FALSE(loop.empty());

  // Nobody pops: the read waits in the kernel until the host goes.
  DeviceReader reader(loop, 0, 4096);
  ASSERT_TRUE(eventually([&] { return reader.blockedInKernel(); }));
  const int status = host.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_TRUE(eventually([&] { return reader.done(); }));
  EXPECT_EQ(reader.error(), EIO);
  EXPECT_FALSE(anyThreadInDState());
  // The loop device has no backing file any more.
  EXPECT_TRUE(eventually([&] {
    return runTool({"/usr/sbin/losetup", loop}, dir.file("losetup.log")) != 0;
  })) << tolvkit::testing::readFile(dir.file("losetup.log"));
  EXPECT_FALSE(std::filesystem::exists(host.socketPath()));
}

// Writes at `path` the record of a run that is gone by the time its host is; false when it could not.
bool beginGoneRunsRecord(const std::string& path) {
  const pid_t run = ::fork();
  if (run == 0) {
    tolvkit::process::RunRecord::begin(path);
    ::_exit(0);
  }
  int status = 0;
  return ::waitpid(run, &status, 0) == run && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A host told of a run record adds itself, its FUSE mount and each disk's loop device there before it attaches them;
// killed with its disks published (their files no longer answer), the next run ends exactly those by that record.
TEST(KextHostRecordTest, AKilledHostsMountAndLoopDevicesAreEndedByTheRunsRecord) {
  const std::string reason = korvi::kext::testing::hostCannotRunReason();
  if (!reason.empty()) GTEST_SKIP() << reason;
  TempDir dir;
  const std::string recordPath = dir.file("run-record");
  ASSERT_TRUE(beginGoneRunsRecord(recordPath));
  HostProcess host(KORVI_KEXTHOST_PROGRAM, dir.path(), false, recordPath);
  auto client = HostConnection::connect(host.socketPath());
  ASSERT_TRUE(client);
  ASSERT_EQ(client->call(0)->result, 0);
  std::vector<std::string> loops;
  for (const char* name : {"first", "second"}) {
    const uint32_t id = addDisk(*client, name, 4 * kMiB);
    ASSERT_NE(id, 0u);
    loops.push_back(host.listedDisk(id)["loop_device"].asString());
  }
  const std::optional<tolvkit::process::RecordedRun> recorded = tolvkit::process::readRunRecord(recordPath);
  ASSERT_TRUE(recorded);
  ASSERT_EQ(recorded->processes.size(), 1u);
  EXPECT_EQ(recorded->processes[0].pid, host.pid());
  ASSERT_EQ(recorded->mounts.size(), 1u);
  EXPECT_EQ(recorded->mounts[0].point, std::filesystem::canonical(dir.path()).string() + "/disks");
  ASSERT_EQ(recorded->loops.size(), 2u);
  for (size_t i = 0; i < loops.size(); ++i) {
    EXPECT_EQ("/dev/loop" + std::to_string(recorded->loops[i].minor), loops[i]);
    EXPECT_NE(recorded->loops[i].diskSeq, 0u);
  }

  client.reset();
  ::kill(host.pid(), SIGKILL);
  ASSERT_TRUE(eventually([&] { return tolvkit::platform::processState(host.pid()).value_or('Z') == 'Z'; }));
  const std::vector<tolvkit::testing::FoundLeftover> found = tolvkit::testing::leftoversOf(*recorded);
  EXPECT_EQ(found.size(), 3u);
  const tolvkit::testing::EndedRun ended = tolvkit::testing::endRecordedRun(*recorded);
  EXPECT_TRUE(ended.remaining.empty()) << ended.remaining.front();
  EXPECT_EQ(ended.ended.mounts, std::vector<std::string>{recorded->mounts[0].point});
  EXPECT_EQ(ended.ended.loopDevices, loops);
  EXPECT_TRUE(tolvkit::testing::leftoversOf(*recorded).empty());
  for (const std::string& loop : loops) {
    EXPECT_TRUE(eventually([&] { return runTool({"/usr/sbin/losetup", loop}, dir.file("losetup.log")) != 0; })) << loop;
  }
}

// The loop devices whose backing file lies below `folder` (a removed file's name ends " (deleted)").
std::vector<std::string> loopsBelow(const std::string& folder) {
  std::vector<std::string> loops;
  for (const auto& entry : std::filesystem::directory_iterator("/sys/block")) {
    std::error_code absent;
    if (!std::filesystem::exists(entry.path() / "loop" / "backing_file", absent)) continue;
    if (tolvkit::testing::readFile((entry.path() / "loop" / "backing_file").string()).rfind(folder + "/", 0) == 0) {
      loops.push_back("/dev/" + entry.path().filename().string());
    }
  }
  return loops;
}

// A disk's loop device whose attachment cannot be recorded (the record's file system full after the line naming the
// device it is about to take) is detached again: the disk is refused and nothing is left bound to its file.
TEST(KextHostRecordTest, ALoopDeviceWhoseAttachmentCannotBeRecordedIsDetached) {
  const std::string reason = korvi::kext::testing::hostCannotRunReason();
  if (!reason.empty()) GTEST_SKIP() << reason;
  TempDir dir;
  const std::string recordFolder = dir.file("record");
  ASSERT_EQ(::mkdir(recordFolder.c_str(), 0700), 0);
  // One page: the record's lines fit until its end, and none beyond.
  constexpr size_t kPage = 4096;
  const tolvkit::testing::ScopedSmallFileSystem small(recordFolder, kPage);
  ASSERT_EQ(small.refusal(), "");
  const std::string recordPath = recordFolder + "/run-record";
  ASSERT_TRUE(beginGoneRunsRecord(recordPath));
  HostProcess host(KORVI_KEXTHOST_PROGRAM, dir.path(), false, recordPath);
  auto client = HostConnection::connect(host.socketPath());
  ASSERT_TRUE(client);
  ASSERT_EQ(client->call(0)->result, 0);

  // The record filled up to where the longest line naming the first disk's device still fits ("loop 7 MINOR DEV
  // INODE FILE", minor and inode of at most four digits), and its line of the attachment ("attached 7 MINOR SEQ DEV
  // INODE", at least 18 characters and the device's) cannot.
  const std::string disks = std::filesystem::canonical(dir.path()).string() + "/disks";
  struct stat folderInfo {};
  ASSERT_EQ(::stat(disks.c_str(), &folderInfo), 0);
  const std::string device = std::to_string(folderInfo.st_dev);
  const size_t longestLoopLine = std::string("loop 7 1234 " + device + " 1234 " + disks + "/disk99\n").size();
  struct stat recordInfo {};
  ASSERT_EQ(::stat(recordPath.c_str(), &recordInfo), 0);
  const size_t recorded = static_cast<size_t>(recordInfo.st_size);
  ASSERT_LT(recorded + longestLoopLine, kPage);
  {
    // A line of no kind the record knows, which every reader passes over.
    const int fd = ::open(recordPath.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string filler = std::string(kPage - longestLoopLine - recorded - 1, 'f') + "\n";
    ASSERT_EQ(::write(fd, filler.data(), filler.size()), static_cast<ssize_t>(filler.size()));
    ::close(fd);
  }

  EXPECT_EQ(addDisk(*client, "unrecorded", 4 * kMiB), 0u);
  const std::optional<tolvkit::process::RecordedRun> after = tolvkit::process::readRunRecord(recordPath);
  ASSERT_TRUE(after);
  ASSERT_EQ(after->loops.size(), 1u);  // the device it was about to take
  EXPECT_EQ(after->loops[0].diskSeq, 0u);
  const std::vector<std::string> left = loopsBelow(disks);
  EXPECT_TRUE(left.empty()) << left.front();
  EXPECT_NE(tolvkit::testing::readFile(dir.file("host.log")).find("cannot add to the run record"), std::string::npos)
      << tolvkit::testing::readFile(dir.file("host.log"));
  // One left bound is detached here, so that the test leaves nothing behind.
  for (const std::string& loop : left) runTool({"/usr/sbin/losetup", "-d", loop}, dir.file("losetup.log"));
  client.reset();
  host.stop();
}

TEST(KextToolsTest, KextloadStartsTheHostThatKextstatListsAndDiskutilShowsUntilKextunload) {
  const std::string reason = korvi::kext::testing::hostCannotRunReason();
  if (!reason.empty()) GTEST_SKIP() << reason;
  tolvkit::testing::MacosStandin mac;
  TempDir work;
  // The built host installed in the bundle at the path the daemon loads it from.
  const std::string bundle = "/Applications/Korvi Backup.app/Contents/KorviBackupKextV2.kext";
  StandinExtension extension(mac.root() + bundle, KORVI_KEXTHOST_PROGRAM, work.path());
  const std::string listed = StandinExtension::listedName();

  auto stat = runStandinTool("kextstat", {}, work.path());
  ASSERT_EQ(stat.first, 0);
  EXPECT_EQ(stat.second.find(listed), std::string::npos) << stat.second;
  ASSERT_EQ(runStandinTool("kextload", {bundle}, work.path()).first, 0)
      << tolvkit::testing::readFile(work.file("tools.err"));
  stat = runStandinTool("kextstat", {}, work.path());
  EXPECT_NE(stat.second.find(listed), std::string::npos) << stat.second;

  const std::string socket = mac.root() + "/var/run/korvibackupkext.sock";
  auto client = HostConnection::connect(socket);
  ASSERT_TRUE(client);
  ASSERT_EQ(client->call(0)->result, 0);
  const uint32_t id = addDisk(*client, "standin", 4 * kMiB);
  ASSERT_NE(id, 0u);
  const std::string disk = "disk" + std::to_string(100 + id);
  auto list = runStandinTool("diskutil", {"list", "-plist"}, work.path());
  ASSERT_EQ(list.first, 0);
  EXPECT_NE(list.second.find("<string>" + disk + "</string>"), std::string::npos) << list.second;
  auto info = runStandinTool("diskutil", {"info", "-plist", disk}, work.path());
  ASSERT_EQ(info.first, 0);
  EXPECT_NE(info.second.find("<key>MediaName</key>\n\t<string>TolvDisk standin Media</string>"), std::string::npos)
      << info.second;
  const Json::Value world = mac.world();
  const Json::Value devices = tolvkit::os::jsonLoad(tolvkit::Path(world["kext"]["device_list"].asString()));
  const std::string loop = devices["disks"][0]["loop_device"].asString();
  ASSERT_FALSE(loop.empty());
  client->close();

  // Nobody serves the disk: the read waits in the kernel until the extension is unloaded.
  DeviceReader reader(loop, 0, 4096);
  ASSERT_TRUE(eventually([&] { return reader.blockedInKernel(); }));
  ASSERT_EQ(runStandinTool("kextunload", {"-b", "com.tolvern.korvibackupkext-v2"}, work.path()).first, 0)
      << tolvkit::testing::readFile(work.file("tools.err"));
  ASSERT_TRUE(eventually([&] { return reader.done(); }));
  EXPECT_EQ(reader.error(), EIO);
  stat = runStandinTool("kextstat", {}, work.path());
  EXPECT_EQ(stat.second.find(listed), std::string::npos) << stat.second;
  EXPECT_FALSE(std::filesystem::exists(socket));
  // The reader's close detaches the device, and the kernel may finish that after close returns.
  EXPECT_TRUE(eventually([&] {
    return runTool({"/usr/sbin/losetup", loop}, work.file("losetup.log")) != 0;
  })) << tolvkit::testing::readFile(work.file("losetup.log"));
  list = runStandinTool("diskutil", {"list", "-plist"}, work.path());
  EXPECT_EQ(list.second.find("<string>" + disk + "</string>"), std::string::npos) << list.second;
}

// The state letter of a process ('D': waiting in the kernel uninterruptibly), or 0 when it is gone.
char processState(int pid) { return tolvkit::platform::processState(pid).value_or(0); }

// Whether SIGKILL waits for the process (one in the kernel takes it when it leaves).
bool killPending(int pid) {
  std::istringstream status(tolvkit::testing::readFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0) {
      if ((std::strtoull(line.c_str() + 7, nullptr, 16) & (1ULL << (SIGKILL - 1))) != 0) return true;
    }
  }
  return false;
}

// The first child of `pid`, 0 while it has none.
int firstChildOf(int pid) {
  std::error_code ignored;
  const std::string path = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
  if (!std::filesystem::exists(path, ignored)) return 0;
  return std::atoi(tolvkit::testing::readFile(path).c_str());
}

// createContainer formats a published disk through the disk: while nobody serves the disk the tool waits in the
// kernel, and the other tools still answer, as it holds no lock of the world meanwhile. Its caller killed, the tool
// ends once the disk goes, and the world keeps no container of the half-made format.
TEST(KextToolsTest, AFormatWaitingOnItsDiskHoldsNoLockAndEndsWithItsCaller) {
  const std::string reason = korvi::kext::testing::hostCannotRunReason();
  if (!reason.empty()) GTEST_SKIP() << reason;
  tolvkit::testing::MacosStandin mac;
  TempDir work;
  const std::string bundle = "/Applications/Korvi Backup.app/Contents/KorviBackupKextV2.kext";
  StandinExtension extension(mac.root() + bundle, KORVI_KEXTHOST_PROGRAM, work.path());
  ASSERT_EQ(runStandinTool("kextload", {bundle}, work.path()).first, 0)
      << tolvkit::testing::readFile(work.file("tools.err"));
  auto client = HostConnection::connect(mac.root() + "/var/run/korvibackupkext.sock");
  ASSERT_TRUE(client);
  ASSERT_EQ(client->call(0)->result, 0);
  const uint32_t id = addDisk(*client, "unserved", 4 * kMiB);
  ASSERT_NE(id, 0u);
  const std::string disk = "disk" + std::to_string(100 + id);
  mac.editWorld([](Json::Value& world) { world["format"]["pace"] = 0.1; });

  // Not the tool's parent's last command, so that the shell waits for it instead of becoming it.
  tolvkit::process::SubProcess caller(
      {"/bin/sh", "-c", mac.binDir() + "/diskutil apfs createContainer " + disk + "; :"});
  caller.keepEnv(true);
  caller.setStdOutput(tolvkit::Path(work.file("format.out")), 0600);
  caller.setStdError(tolvkit::Path(work.file("format.err")), 0600);
  caller.forkBackground();
  int tool = 0;
  ASSERT_TRUE(eventually([&] {
    tool = firstChildOf(caller.getChildPid());
    return tool != 0 && processState(tool) == 'D';
  })) << tolvkit::testing::readFile(work.file("format.err"));
  const auto version = runStandinTool("sysctl", {"-n", "kern.osproductversion"}, work.path());
  EXPECT_EQ(version.first, 0) << tolvkit::testing::readFile(work.file("tools.err"));
  EXPECT_FALSE(version.second.empty());

  ::kill(caller.getChildPid(), SIGKILL);
  caller.wait();
  // Killed with its caller, the tool still waits on the disk's answer: the disk's removal fails the write.
  EXPECT_TRUE(eventually([&] { return killPending(tool); }));
  ASSERT_EQ(client->call(4, {id})->result, 0);
  EXPECT_TRUE(eventually([&] { return processState(tool) == 0 || processState(tool) == 'Z'; }));
  const Json::Value world = mac.world();
  for (const Json::Value& container : world["containers"]) {
    for (const Json::Value& store : container["stores"]) EXPECT_NE(store.asString(), disk);
  }
  EXPECT_EQ(runStandinTool("sysctl", {"-n", "kern.osproductversion"}, work.path()).first, 0);
  client->call(1);
}

// The device host loaded as the world's kernel extension, with a client that holds its service and a popper that
// serves its disks, as the daemon has them; unloaded at the end. Throws std::runtime_error when it does not load.
struct LoadedHost {
  static constexpr const char* kBundle = "/Applications/Korvi Backup.app/Contents/KorviBackupKextV2.kext";

  LoadedHost(const tolvkit::testing::MacosStandin& mac, const TempDir& work)
      : extension(mac.root() + kBundle, KORVI_KEXTHOST_PROGRAM, work.file("host")) {
    if (runStandinTool("kextload", {kBundle}, work.path()).first != 0) {
      throw std::runtime_error("kextload: " + tolvkit::testing::readFile(work.file("tools.err")));
    }
    const std::string socket = mac.root() + "/var/run/korvibackupkext.sock";
    client = HostConnection::connect(socket);
    if (!client || client->call(0)->result != 0) throw std::runtime_error("the host's service is not to be had");
    popper = std::make_unique<Popper>(socket);
  }

  StandinExtension extension;
  std::unique_ptr<HostConnection> client;
  std::unique_ptr<Popper> popper;
};

// unmountDisk writes a container's last data out through its published disk, which takes as long as the daemon takes
// to serve it (a copy onto the disk just ended): meanwhile the other tools answer, as a backup's free-space check
// beside it must, since the unmount holds no lock of the world while it waits on the disk.
TEST(KextToolsTest, AnUnmountWritingOutThroughItsDiskHoldsNoLockMeanwhile) {
  const std::string reason = korvi::kext::testing::hostCannotRunReason();
  if (!reason.empty()) GTEST_SKIP() << reason;
  const std::string noBytes = tolvkit::testing::MacosStandin::realBytesUnavailable();
  if (!noBytes.empty()) GTEST_SKIP() << noBytes;
  tolvkit::testing::MacosStandin mac;
  TempDir work;
  LoadedHost host(mac, work);
  Popper& popper = *host.popper;
  const uint64_t size = 128 * kMiB;
  const uint32_t id = addDisk(*host.client, "copied", size);
  ASSERT_NE(id, 0u);
  popper.serveFromFile(id, work.file("disk.img"), size);
  const std::string disk = "disk" + std::to_string(100 + id);
  ASSERT_EQ(runStandinTool("diskutil", {"apfs", "createContainer", disk}, work.path()).first, 0)
      << tolvkit::testing::readFile(work.file("tools.err"));
  std::string top;
  const Json::Value world = mac.world();
  for (const Json::Value& container : world["containers"]) {
    if (container["stores"][0].asString() == disk) top = container["backing"]["top"].asString();
  }
  ASSERT_FALSE(top.empty()) << world.toStyledString();
  // What a copy onto the disk left for the file system to write out.
  tolvkit::testing::writeFile(top + "/copied.bin", std::string(16 * kMiB, 'c'));
  const uint64_t writtenBefore = popper.bytesWritten();

  popper.pause();
  tolvkit::process::SubProcess unmount({mac.binDir() + "/diskutil", "unmountDisk", disk});
  unmount.keepEnv(true);
  unmount.setStdOutput(tolvkit::Path(work.file("unmount.out")), 0600);
  unmount.setStdError(tolvkit::Path(work.file("unmount.err")), 0600);
  unmount.forkBackground();
  const int tool = unmount.getChildPid();
  // The tool, or the umount it runs, waits on the disk.
  ASSERT_TRUE(eventually([&] { return processState(tool) == 'D' || processState(firstChildOf(tool)) == 'D'; }))
      << tolvkit::testing::readFile(work.file("unmount.err"));
  {
    const tolvkit::testing::ScopedEnv bound("KORVI_MACOS_LOCK_WAIT", "1");
    const auto listed = runStandinTool("diskutil", {"apfs", "list", "-plist"}, work.path());
    EXPECT_EQ(listed.first, 0) << tolvkit::testing::readFile(work.file("tools.err"));
    EXPECT_NE(listed.second.find("<string>" + disk + "</string>"), std::string::npos) << listed.second;
  }
  popper.resume();
  EXPECT_EQ(unmount.wait(120000), 0) << tolvkit::testing::readFile(work.file("unmount.err"));
  EXPECT_EQ(tolvkit::testing::readFile(work.file("unmount.out")),
            "Unmount of all volumes on " + disk + " was successful\n");
  EXPECT_GE(popper.bytesWritten() - writtenBefore, 16 * kMiB);
  EXPECT_EQ(popper.failures(), 0u);
  ASSERT_EQ(host.client->call(4, {id})->result, 0);
  host.client->call(1);
}

// A container on a published disk is found again from the disk's bytes when the disk comes back, and the mount that
// read its description moves to the container's folder. The tool that moves it is killed with the system's `mount`
// as `mountProgram` runs it: the mount, wherever the kill left it (below the world's folder, at the name starting
// `at`), is one the world's record names, and the next run's take-over ends it.
void killAtAMountsMove(const std::string& mountProgram, const std::string& at) {
  TempDir work;
  const std::string kept = work.file("kept");
  const uint64_t size = 128 * kMiB;  // btrfs' smallest without mixed block groups
  const std::string wrappers = work.file("wrappers");
  std::filesystem::create_directories(wrappers);
  tolvkit::testing::writeFile(wrappers + "/mount", mountProgram);
  ASSERT_EQ(::chmod((wrappers + "/mount").c_str(), 0755), 0);
  std::string top;
  {
    tolvkit::testing::MacosStandin mac("basic", kept);
    LoadedHost host(mac, work);
    HostConnection* const client = host.client.get();
    Popper& popper = *host.popper;
    const uint32_t first = addDisk(*client, "found", size);
    ASSERT_NE(first, 0u);
    popper.serveFromFile(first, work.file("disk.img"), size);
    const std::string disk = "disk" + std::to_string(100 + first);
    const Json::Value::ArrayIndex builtIn = mac.world()["containers"].size();
    ASSERT_EQ(runStandinTool("diskutil", {"apfs", "createContainer", disk}, work.path()).first, 0)
        << tolvkit::testing::readFile(work.file("tools.err"));
    ASSERT_EQ(runStandinTool("diskutil", {"unmountDisk", disk}, work.path()).first, 0)
        << tolvkit::testing::readFile(work.file("tools.err"));
    ASSERT_EQ(client->call(4, {first})->result, 0);
    ASSERT_EQ(runStandinTool("diskutil", {"list"}, work.path()).first, 0);
    ASSERT_EQ(mac.world()["containers"].size(), builtIn);

    // The disk comes back: a tool probes it, and one (maybe the same) finds its container and moves the mount.
    const uint32_t again = addDisk(*client, "found", size);
    ASSERT_NE(again, 0u);
    popper.serveFromFile(again, work.file("disk.img"), size);
    {
      const tolvkit::testing::ScopedEnv path("PATH", wrappers + ":" + std::getenv("PATH"));
      ASSERT_TRUE(eventually([&] { return runStandinTool("diskutil", {"list"}, work.path()).first == -1; }))
          << "no tool moved a mount: " << tolvkit::testing::readFile(work.file("tools.err"));
    }
    std::string said;
    for (const std::string& line : tolvkit::testing::MacosStandin::keptLeftovers(kept)) said += line + "\n";
    const size_t found = said.find("mount-left " + std::filesystem::canonical(kept).string() + "/world/" + at);
    EXPECT_NE(found, std::string::npos) << said;
    if (found != std::string::npos) top = said.substr(found + 11, said.find('\n', found) - found - 11);
    ASSERT_EQ(client->call(4, {again})->result, 0);
    client->call(1);
  }
  {
    // The next run's take-over, as a restart finds the Mac.
    const tolvkit::testing::MacosStandin mac("basic", kept);
    const std::vector<std::string>& rules = mac.reconciled();
    EXPECT_NE(std::find(rules.begin(), rules.end(), "mount-left " + top), rules.end())
        << ::testing::PrintToString(rules);
  }
  // Nothing of the world is mounted any more; one left is let go of here, so that the test leaves nothing behind.
  const std::string real = std::filesystem::canonical(kept).string();
  bool mounted = false;
  std::istringstream table(tolvkit::testing::readFile("/proc/self/mountinfo"));
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string id, parent, numbers, root, point;
    fields >> id >> parent >> numbers >> root >> point;
    if (point.rfind(real + "/", 0) != 0) continue;
    ADD_FAILURE() << "left mounted: " << point;
    mounted = true;
    ::umount2(point.c_str(), MNT_DETACH);
  }
  EXPECT_FALSE(mounted);
}

TEST(KextToolsTest, AToolKilledAtAMountsMoveLeavesTheMountInTheRecordAndTheTakeOverEndsIt) {
  const std::string reason = korvi::kext::testing::hostCannotRunReason();
  if (!reason.empty()) GTEST_SKIP() << reason;
  const std::string noBytes = tolvkit::testing::MacosStandin::realBytesUnavailable();
  if (!noBytes.empty()) GTEST_SKIP() << noBytes;
  struct Row {
    const char* name;
    const char* mountProgram;
    const char* at;
  };
  const Row rows[] = {
      {"killed before the move",
       "#!/bin/sh\n[ \"$1\" != --move ] || { kill -9 \"$PPID\"; exit 1; }\nexec /usr/bin/mount \"$@\"\n", "probe-"},
      {"killed right after the move",
       "#!/bin/sh\n/usr/bin/mount \"$@\" || exit\n[ \"$1\" != --move ] || kill -9 \"$PPID\"\n", "backing-"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    killAtAMountsMove(row.mountProgram, row.at);
  }
}

}  // namespace
}  // namespace korvi::kext
