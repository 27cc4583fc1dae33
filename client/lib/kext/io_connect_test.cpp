#include <korvi-daemon/kext/io_connect.h>
#include <korvi-daemon/kext/kext_device.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <korvi-daemon/testing/kext_socket_peer.h>
#include <korvi-daemon/testing/kext_user_client_host.h>
#include <korvi-daemon/testing/log_capture.h>
#include <tolvkit/testing/eventually.h>
#include <tolvkit/testing/machine_needs.h>
#include <tolvkit/testing/other_user.h>
#include <tolvkit/testing/scoped_env.h>
#include <tolvkit/testing/temp_dir.h>

// A namespace of its own: the unity build joins this file with others of the folder.
namespace io_connect_test {

namespace wire = korvi::kext::wire;
using korvi::testing::kextReply;
using korvi::testing::KextSocketPeer;
using korvi::testing::KextUserClientHost;
using korvi::testing::LogCapture;
using tolvkit::testing::eventually;

constexpr uint64_t kMiB = 1024 * 1024;

// The host's socket in a folder of the test's own, and the connection's log lines.
class IOConnectTest : public ::testing::Test {
 protected:
  // The daemon's side admits only an extension host running as root, as the kernel is.
  void SetUp() override { TOLVKIT_SKIP_UNLESS(Need::kRoot); }
  std::string socketPath() const { return dir_.file("kexthost.socket"); }

  tolvkit::testing::TempDir dir_;
  tolvkit::testing::ScopedEnv socket_{"KORVI_KEXT_SOCKET", dir_.file("kexthost.socket")};
  LogCapture log_{Logger::DEFAULT_NAME, {"running_task_backup"}};
};

std::vector<uint8_t> deviceInfo(int32_t id) {
  std::vector<uint8_t> record(112, 0);
  std::memcpy(record.data(), &id, sizeof(id));
  return record;
}

uint32_t u32At(const std::vector<uint8_t>& bytes, size_t at) {
  uint32_t value = 0;
  std::memcpy(&value, bytes.data() + at, sizeof(value));
  return value;
}

uint64_t u64At(const std::vector<uint8_t>& bytes, size_t at) {
  uint64_t value = 0;
  std::memcpy(&value, bytes.data() + at, sizeof(value));
  return value;
}

std::vector<wire::CallFrame> callsOf(const KextSocketPeer& peer, uint32_t selector) {
  std::vector<wire::CallFrame> out;
  for (const wire::CallFrame& call : peer.calls()) {
    if (call.selector == selector) out.push_back(call);
  }
  return out;
}

TEST_F(IOConnectTest, AnUnknownBundleIsRefusedBeforeAnythingIsSent) {
  KextUserClientHost host(socketPath());
  for (const std::string bundle : {"", "com.tolvern.korvibackupkext-v3", "com.tolvern.korvibackupkext-v2 "}) {
    IOConnect connection;
    EXPECT_FALSE(connection.open(bundle)) << bundle;
    KextDevice device;
    ASSERT_EQ(device.initialize(kMiB), 0);
    EXPECT_EQ(connection.addDevice(&device, bundle, false), -1) << bundle;
    EXPECT_EQ(log_.count("WTF kext '" + bundle + "'"), 2u) << bundle;
  }
  EXPECT_TRUE(host.peer().calls().empty());
}

TEST_F(IOConnectTest, NoServiceGivesFalseWithoutALogLine) {
  IOConnect connection;
  EXPECT_FALSE(connection.open(IOConnect::kBundleV2));  // nothing listens at the socket's path
  EXPECT_FALSE(connection.open(IOConnect::kBundleV1));  // no host serves the first generation
  EXPECT_FALSE(connection.isOpen());
  EXPECT_EQ(log_.text().find("[ERROR]"), std::string::npos) << log_.text();
}

TEST_F(IOConnectTest, DrivesTheRealUserClientThroughItsSocket) {
  KextUserClientHost host(socketPath());
  IOConnect connection;
  ASSERT_TRUE(connection.open(IOConnect::kBundleV2));
  std::string version;
  ASSERT_EQ(connection.getVersion(version), 0);
  EXPECT_EQ(version, "1.7");

  IOConnect second;  // the service is open for one client only
  EXPECT_FALSE(second.open(IOConnect::kBundleV2));

  std::vector<DeviceInfoStruct> devices;
  ASSERT_EQ(connection.listDevices(devices), 0);
  EXPECT_TRUE(devices.empty());

  KextDevice device;
  ASSERT_EQ(device.initialize(64 * kMiB), 0);
  device.setMediaName(std::string(120, 'm'));
  ASSERT_EQ(connection.addDevice(&device, IOConnect::kBundleV2, true), 0);
  EXPECT_GE(device.getDeviceId(), 0);
  ASSERT_EQ(connection.listDevices(devices), 0);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].device_id, device.getDeviceId());
  EXPECT_EQ(devices[0].size, 64 * kMiB);
  EXPECT_EQ(std::string(devices[0].name), std::string(95, 'm'));

  bool blocking = true;
  ASSERT_EQ(connection.getBlocking(blocking), 0);
  const bool before = blocking;
  ASSERT_EQ(connection.setBlocking(), 0);
  ASSERT_EQ(connection.getBlocking(blocking), 0);
  EXPECT_NE(blocking, before);

  // 64 MiB in blocks of 4096 bytes: 16384 bits, 2048 bitmap bytes; one byte short is refused.
  for (const uint64_t bitmapBytes : {2048u, 2047u}) {
    BitmapInfo bitmap{4108 + bitmapBytes, 4096, std::make_shared<std::vector<uint8_t>>(4108 + bitmapBytes, 0xff)};
    EXPECT_EQ(connection.setUsedBitmap(device.getDeviceId(), 9, bitmap), bitmapBytes == 2048 ? 0 : -1);
  }
  EXPECT_TRUE(log_.contains("FunctionIndexSetUsedBitmap failed, "));
  EXPECT_EQ(connection.setAllZeroSkip(device.getDeviceId(), true), 0);

  char* batch = nullptr;
  EXPECT_EQ(connection.popRequests(&batch), 0);  // nothing is pending on a disk nobody reads

  ASSERT_EQ(connection.removeDevice(device.getDeviceId()), 0);
  EXPECT_TRUE(log_.contains("FunctionIndexRemove " + std::to_string(device.getDeviceId()) + " success"));
  devices.clear();
  ASSERT_EQ(connection.listDevices(devices), 0);
  EXPECT_TRUE(devices.empty());
  EXPECT_EQ(connection.removeDevice(device.getDeviceId()), -1);
  EXPECT_TRUE(log_.contains("FunctionIndexRemove failed"));

  ASSERT_EQ(connection.close(), 0);
  EXPECT_FALSE(connection.isOpen());
  // Both connections ended in order: the one refused at its OpenCall and this one.
  EXPECT_TRUE(eventually([&] { return host.peer().connectionsClosedInOrder() == 2; }));
  EXPECT_TRUE(second.open(IOConnect::kBundleV2));  // the service is free again
}

TEST_F(IOConnectTest, TheAddRecordCarriesNameSizeAndTheSecondGenerationsWriteProtection) {
  struct Case {
    const char* bundle;
    size_t nameLength;
    bool writeProtect;
    size_t recordBytes;
  };
  const Case cases[] = {
      {IOConnect::kBundleV2, 120, true, 112},
      {IOConnect::kBundleV2, 6, false, 112},
      {IOConnect::kBundleV1, 120, true, 104},
  };
  KextSocketPeer peer(socketPath(), [](size_t, const wire::CallFrame& call) {
    if (call.selector == 5) return kextReply(0, {3});
    if (call.selector == 3 && call.scalars == std::vector<uint64_t>{2}) return kextReply(0, {}, deviceInfo(41));
    return kextReply(call.selector == 3 ? -1 : 0);
  });
  IOConnect connection;
  ASSERT_TRUE(connection.open(IOConnect::kBundleV2));
  size_t adds = 0;
  for (const Case& c : cases) {
    KextDevice device;
    ASSERT_EQ(device.initialize(0x0123456789abull), 0);
    device.setMediaName(std::string(c.nameLength, 'n'));
    ASSERT_EQ(connection.addDevice(&device, c.bundle, c.writeProtect), 0) << c.bundle;
    EXPECT_EQ(device.getDeviceId(), 41);
    const std::vector<wire::CallFrame> added = callsOf(peer, 5);
    ASSERT_EQ(added.size(), ++adds);
    const std::vector<uint8_t>& record = added.back().structureInput;
    ASSERT_EQ(record.size(), c.recordBytes) << c.bundle;
    const size_t kept = std::min<size_t>(c.nameLength, 95);
    EXPECT_EQ(std::string(record.begin(), record.begin() + kept), std::string(kept, 'n'));
    EXPECT_TRUE(std::all_of(record.begin() + kept, record.begin() + 96, [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(u64At(record, 96), 0x0123456789abull);
    if (c.recordBytes == 112) {
      EXPECT_EQ(record[104], c.writeProtect ? 1 : 0);
      EXPECT_TRUE(std::all_of(record.begin() + 105, record.end(), [](uint8_t b) { return b == 0; }));
    }
    EXPECT_EQ(added.back().scalarOutputCount, 1u);
  }
}

TEST_F(IOConnectTest, ADeviceWhoseInfoCannotBeReadAfterAddingKeepsNoId) {
  KextUserClientHost host(socketPath(), [](const wire::CallFrame& call) -> std::optional<wire::ReplyFrame> {
    if (call.selector == 3) return kextReply(static_cast<int32_t>(0xe00002bc));
    return std::nullopt;
  });
  IOConnect connection;
  ASSERT_TRUE(connection.open(IOConnect::kBundleV2));
  KextDevice device;
  ASSERT_EQ(device.initialize(8 * kMiB), 0);
  EXPECT_EQ(connection.addDevice(&device, IOConnect::kBundleV2, false), -1);
  EXPECT_EQ(device.getDeviceId(), -1);
  EXPECT_TRUE(log_.contains("FunctionIndexGetName failed"));
  EXPECT_EQ(host.registry()->deviceCount(), 1);  // the extension keeps it; start-up sweeps such devices
}

TEST_F(IOConnectTest, AnOversizedRequestIsPoppedAgainWithExactlyTheNamedSize) {
  struct Case {
    uint32_t named;
    std::optional<uint64_t> secondStatus;  // none: no second call is made
    int result;
    const char* line;
  };
  const uint32_t big = 4194304 + 4096;
  const Case cases[] = {
      {big, 1, 1, nullptr},
      {28, 1, 1, nullptr},
      {big, 2, -1, "why size still not enough?"},
      {big, 0, -1, "why get again failed?"},
      {big, 3, -1, nullptr},
      {27, std::nullopt, -1, "out of range"},
      {28 + 256 * 1024 * 1024 + 1, std::nullopt, -1, "out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.named) + " then " + std::to_string(c.secondStatus.value_or(99)));
    LogCapture log(Logger::DEFAULT_NAME, {"running_task_backup"});
    int pops = 0;
    KextSocketPeer peer(socketPath(), [&](size_t, const wire::CallFrame& call) {
      if (call.selector != 12) return kextReply(0);
      if (pops++ == 0) {
        std::vector<uint8_t> size(4);  // only the size the caller reads back
        std::memcpy(size.data(), &c.named, sizeof(c.named));
        return kextReply(0, {2}, size);
      }
      const uint64_t status = c.secondStatus.value_or(1);
      return kextReply(0, {status}, std::vector<uint8_t>(status == 1 ? call.structureOutputCapacity : 0, 0x5a));
    });
    IOConnect connection;
    ASSERT_TRUE(connection.open(IOConnect::kBundleV2));
    char* batch = nullptr;
    size_t length = 0;
    EXPECT_EQ(connection.popRequests(&batch, length), c.result);
    const std::vector<wire::CallFrame> popped = callsOf(peer, 12);
    ASSERT_EQ(popped.size(), c.secondStatus ? 2u : 1u);
    EXPECT_EQ(popped[0].structureOutputCapacity, 4194304u);
    EXPECT_EQ(popped[0].scalarOutputCount, 1u);
    if (c.secondStatus) {
      EXPECT_EQ(popped[1].structureOutputCapacity, c.named);
    }
    if (c.result == 1) {
      ASSERT_NE(batch, nullptr);
      EXPECT_EQ(length, c.named);  // the batch is that record, and its parser must stop there
      EXPECT_EQ(static_cast<uint8_t>(batch[c.named - 1]), 0x5a);
      std::free(batch);
    }
    if (c.line != nullptr) {
      EXPECT_TRUE(log.contains(c.line)) << log.text();
    }
    ASSERT_EQ(connection.close(), 0);
  }
}

TEST_F(IOConnectTest, OnlyABlockingValueOfOneCountsAsBlocking) {
  uint64_t value = 0;
  KextSocketPeer peer(socketPath(), [&](size_t, const wire::CallFrame& call) {
    return call.selector == 11 ? kextReply(0, {value}) : kextReply(0);
  });
  IOConnect connection;
  ASSERT_TRUE(connection.open(IOConnect::kBundleV2));
  for (const auto& [answer, expected] : std::vector<std::pair<uint64_t, bool>>{{0, false}, {1, true}, {2, false}}) {
    value = answer;
    bool blocking = !expected;
    ASSERT_EQ(connection.getBlocking(blocking), 0);
    EXPECT_EQ(blocking, expected) << answer;
  }
}

TEST_F(IOConnectTest, TheBitmapHeaderIsWrittenAt4096AndTheWholeBufferSent) {
  KextSocketPeer peer(socketPath(), [](size_t, const wire::CallFrame&) { return kextReply(0); });
  IOConnect connection;
  ASSERT_TRUE(connection.open(IOConnect::kBundleV2));
  BitmapInfo bitmap{4108 + 300, 0x100001000ull, std::make_shared<std::vector<uint8_t>>(4108 + 300, 0xab)};
  ASSERT_EQ(connection.setUsedBitmap(-2, 77, bitmap), 0);
  const std::vector<wire::CallFrame> sent = callsOf(peer, 16);
  ASSERT_EQ(sent.size(), 1u);
  const std::vector<uint8_t>& input = sent[0].structureInput;
  ASSERT_EQ(input.size(), 4108u + 300);
  EXPECT_EQ(u32At(input, 4096), 0xfffffffeu);
  EXPECT_EQ(u32At(input, 4100), 0x1000u);  // the low 32 bits of the block size
  EXPECT_EQ(u32At(input, 4104), 300u);
  EXPECT_EQ(input[4095], 0xab);
  EXPECT_EQ(input[4108], 0xab);
  EXPECT_TRUE(log_.contains("setUsedBitmap -2 77 4096 300"));
}

TEST_F(IOConnectTest, AHostNotRunningAsRootIsRefused) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot);  // to start a host as another user
  const std::string folder = dir_.file("open");
  ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  const std::string path = folder + "/kexthost.socket";
  tolvkit::testing::ScopedEnv socket("KORVI_KEXT_SOCKET", path);
  int childResult = -1;
  std::thread child([&] {
    childResult = tolvkit::testing::runAsNobody([&] {
      // Bound at a side name and moved into place once it listens: a try that finds the name is never refused.
      const std::string bound = path + ".new";
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::memcpy(address.sun_path, bound.c_str(), bound.size() + 1);
      if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
          ::listen(fd, 1) != 0 || ::rename(bound.c_str(), path.c_str()) != 0) {
        return 1;
      }
      pollfd waiting{fd, POLLIN, 0};
      if (::poll(&waiting, 1, 60000) != 1) return 3;    // no try came
      const int peer = ::accept(fd, nullptr, nullptr);  // the daemon's try; it hangs up at once
      char byte = 0;
      const bool hungUp = peer >= 0 && ::recv(peer, &byte, 1, 0) == 0;
      return hungUp ? 0 : 2;
    });
  });
  ASSERT_TRUE(eventually([&] {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
  }));
  IOConnect connection;
  EXPECT_FALSE(connection.open(IOConnect::kBundleV2));
  child.join();
  EXPECT_EQ(childResult, 0);  // nothing was sent before the refusal
  EXPECT_TRUE(log_.contains("does not run as root (uid 65534); refused")) << log_.text();
}

TEST_F(IOConnectTest, PollersAndPipelineCallsShareTheConnection) {
  KextUserClientHost host(socketPath());
  IOConnect connection;
  ASSERT_TRUE(connection.open(IOConnect::kBundleV2));
  KextDevice device;
  ASSERT_EQ(device.initialize(16 * kMiB), 0);
  ASSERT_EQ(connection.addDevice(&device, IOConnect::kBundleV2, false), 0);
  constexpr int kRounds = 5;
  std::vector<int> failures(4, 0);
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    std::vector<char> buffer(IOConnect::kLogBufferBytes);
    for (int i = 0; i < kRounds; ++i) failures[0] += connection.getLog(buffer.data()) != 0;
  });
  threads.emplace_back([&] {
    std::vector<char> buffer(IOConnect::kRequestLogBufferBytes);
    for (int i = 0; i < kRounds; ++i) failures[1] += connection.getRequestLog(buffer.data()) != 0;
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      char* batch = nullptr;
      const int popped = connection.popRequests(&batch);
      if (popped == 1) std::free(batch);
      failures[2] += popped < 0;
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      std::string version;
      failures[3] += connection.getVersion(version) != 0 || version != "1.7";
    }
  });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
  EXPECT_EQ(host.peer().calls().size(), 3u + 4 * kRounds);  // open, add, its info, then every call whole
  ASSERT_EQ(connection.close(), 0);
}

}  // namespace io_connect_test
