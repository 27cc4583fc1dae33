#include <korvi-kext/device/main_class.h>
#include <korvi-kext/testing/background_io.h>
#include <korvi-kext/testing/block_layer.h>
#include <korvi-kext/testing/daemon_side.h>
#include <korvi-kext/testing/scoped_registry.h>

#include <gtest/gtest.h>
#include <tolvkit/testing/eventually.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace korvi::kext {
namespace {

using namespace korvi::kext::testing;
using tolvkit::testing::eventually;
constexpr uint64_t kDiskMiB = 1024 * 1024;

std::vector<uint32_t> listedIds(com_tolvern_korvibackup_main_v2* registry) {
  std::vector<uint32_t> ids;
  for (int32_t i = 0; i < registry->deviceCount(); ++i) {
    DeviceInfoStruct info{};
    if (registry->getDeviceInfo(static_cast<uint32_t>(i), &info)) ids.push_back(info.deviceId);
  }
  return ids;
}

TEST(DeviceRegistryTest, IdsAreNeverReusedAndAFailedAddUsesOneUp) {
  ScopedRegistry registry;
  for (const char* name : {"a", "b", "c"}) ASSERT_TRUE(registry.add(name, kDiskMiB));
  EXPECT_EQ(listedIds(registry.get()), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_TRUE(registry->removeDevice(2));
  EXPECT_FALSE(registry->removeDevice(2));
  DeviceRef fourth = registry.add("d", kDiskMiB);
  ASSERT_TRUE(fourth);
  EXPECT_EQ(fourth->getDeviceId(), 4u);
  EXPECT_FALSE(registry->addDevice(nullptr, kDiskMiB, false));
  EXPECT_EQ(registry->deviceCount(), 3);
  EXPECT_EQ(registry.add("e", kDiskMiB)->getDeviceId(), 6u);
  EXPECT_EQ(listedIds(registry.get()), (std::vector<uint32_t>{1, 3, 4, 6}));

  DeviceInfoStruct info;
  std::memset(&info, 0x77, sizeof info);
  EXPECT_FALSE(registry->getDeviceInfo(4, &info));
  EXPECT_EQ(info.deviceId, 0x77777777u);
  const std::string longName(100, 'n');
  ASSERT_TRUE(registry.add(longName.c_str(), 3 * kDiskMiB));
  ASSERT_TRUE(registry->getDeviceInfo(4, &info));
  EXPECT_EQ(info.deviceId, 7u);
  EXPECT_EQ(info.size, 3 * kDiskMiB);
  // Cut to 95 bytes: the field always ends in a zero byte.
  EXPECT_EQ(std::string(info.name, sizeof info.name), std::string(95, 'n') + '\0');
  EXPECT_EQ(info.padding, 0x77777777u);
}

TEST(DeviceRegistryTest, PopsAreDealtRoundRobinAndATooSmallBufferKeepsItsDeviceFirst) {
  ScopedRegistry registry;
  DeviceRef a = registry.add("a", 64 * kDiskMiB);
  DeviceRef b = registry.add("b", 64 * kDiskMiB);
  DeviceRef c = registry.add("c", 64 * kDiskMiB);
  auto write = [](DeviceRef& device, uint64_t bytes = 4096) {
    ASSERT_TRUE(writeBlocks(device.get(), 0, std::vector<uint8_t>(bytes, 1)).ok(bytes));
  };
  auto popFrom = [&](uint64_t bufferBytes = 4 * kDiskMiB) {
    Pop pop = popRequests(registry.get(), bufferBytes);
    return pop.status == 1 ? pop.requests.at(0).deviceId : 0;
  };
  write(c);
  EXPECT_EQ(popFrom(), 3u);
  write(c);
  EXPECT_EQ(popFrom(), 3u);
  EXPECT_EQ(popFrom(), 0u);
  write(a);
  write(c);
  EXPECT_EQ(popFrom(), 1u);
  write(a);
  EXPECT_EQ(popFrom(), 3u);
  write(c);
  EXPECT_EQ(popFrom(), 1u);
  EXPECT_EQ(popFrom(), 3u);

  write(b, 8192);
  write(c);
  Pop tooSmall = popRequests(registry.get(), 4096);
  ASSERT_EQ(tooSmall.status, 2u);
  EXPECT_EQ(b->queuedCount(), 1u);
  EXPECT_EQ(popFrom(), 2u);
  EXPECT_EQ(popFrom(), 3u);
}

TEST(DeviceRegistryTest, RemovalEndsAWaitingReadAndTerminationRemovesEveryDisk) {
  ScopedRegistry registry;
  DeviceRef first = registry.add("a", 64 * kDiskMiB);
  DeviceRef second = registry.add("b", 64 * kDiskMiB);
  auto reader = BackgroundIo::read(first.get(), 0, 4096);
  ASSERT_TRUE(eventually([&] { return first->queuedCount() == 1; }));
  ASSERT_TRUE(registry->removeDevice(first->getDeviceId()));
  ASSERT_TRUE(reader->finish());
  EXPECT_EQ(reader->result().returned, kIOReturnNotAttached);
  EXPECT_FALSE(reader->result().completed);
  EXPECT_EQ(readBlocks(first.get(), 0, 4096).returned, kIOReturnNotAttached);
  EXPECT_EQ(writeBlocks(first.get(), 0, std::vector<uint8_t>(512, 0)).returned, kIOReturnNotAttached);

  auto other = BackgroundIo::read(second.get(), 0, 4096);
  ASSERT_TRUE(eventually([&] { return second->queuedCount() == 1; }));
  IOService* client = first.get();
  ASSERT_TRUE(registry->open(client));
  EXPECT_TRUE(registry->terminate());
  ASSERT_TRUE(other->finish());
  EXPECT_EQ(other->result().returned, kIOReturnNotAttached);
  EXPECT_EQ(registry->deviceCount(), 0);
  EXPECT_EQ(second->getProvider(), nullptr);
  EXPECT_TRUE(second->isInactive());
  EXPECT_EQ(registry->openClient(), nullptr);
}

TEST(DeviceRegistryTest, OneClientHoldsTheServiceOpen) {
  ScopedRegistry registry;
  DeviceRef first = registry.add("a", kDiskMiB);
  DeviceRef second = registry.add("b", kDiskMiB);
  EXPECT_TRUE(registry->open(first.get()));
  EXPECT_FALSE(registry->open(second.get()));
  EXPECT_EQ(registry->openClient(), first.get());
  registry->close(second.get());
  EXPECT_EQ(registry->openClient(), nullptr);
  EXPECT_TRUE(registry->isOpen(first.get()));
  registry->close(first.get());
  EXPECT_TRUE(registry->open(second.get()));
}

TEST(DeviceRegistryTest, InputsThatDoNotFitTheirHeaderOrTheDiskAreRefused) {
  ScopedRegistry registry;
  DeviceRef device = registry.add("disk", 10000000);
  const uint32_t id = device->getDeviceId();
  std::vector<uint8_t> longAnswer = answerBytes(id, 0, std::vector<uint8_t>(4096, 1));
  std::vector<uint8_t> answerPastInput = answerBytes(id, 0, std::vector<uint8_t>(8192, 1));
  answerPastInput.resize(20 + 8191);
  const struct {
    const char* what;
    bool bitmap;
    std::vector<uint8_t> input;
    IOReturn expected;
  } cases[] = {
      {"an answer", false, longAnswer, kIOReturnSuccess},
      {"an answer longer than its input", false, answerPastInput, kIOReturnBadArgument},
      {"an answer shorter than its header", false, std::vector<uint8_t>(19, 0), kIOReturnBadArgument},
      {"an answer to an unknown disk", false, answerBytes(99, 0, std::vector<uint8_t>(4096, 1)), kIOReturnBadArgument},
      {"a bitmap", true, bitmapBytes(id, 4096, 306, std::vector<uint8_t>(306, 0)), kIOReturnSuccess},
      {"a bitmap longer than its input", true, bitmapBytes(id, 4096, 306, std::vector<uint8_t>(305, 0)),
       kIOReturnBadArgument},
      {"a bitmap input shorter than its header", true, std::vector<uint8_t>(4107, 0), kIOReturnBadArgument},
      {"zero bytes per bit", true, bitmapBytes(id, 0, 306, std::vector<uint8_t>(306, 0)), kIOReturnBadArgument},
      {"negative bytes per bit", true, bitmapBytes(id, -4096, 306, std::vector<uint8_t>(306, 0)), kIOReturnBadArgument},
      {"a zero length", true, bitmapBytes(id, 4096, 0, {}), kIOReturnBadArgument},
      {"a negative length", true, bitmapBytes(id, 4096, -1, std::vector<uint8_t>(16, 0)), kIOReturnBadArgument},
      {"a length that does not fit the disk", true, bitmapBytes(id, 4096, 307, std::vector<uint8_t>(307, 0)),
       kIOReturnBadArgument},
      {"a bitmap of an unknown disk", true, bitmapBytes(99, 4096, 306, std::vector<uint8_t>(306, 0)),
       kIOReturnBadArgument},
  };
  for (const auto& c : cases) {
    const IOReturn result =
        c.bitmap ? sendBitmapInput(registry.get(), c.input) : sendAnswerInput(registry.get(), c.input);
    EXPECT_EQ(result, c.expected) << c.what;
  }
  std::vector<uint8_t> input = longAnswer;
  IOMemoryDescriptor* unmappable = IOMemoryDescriptor::withAddress(input.data(), input.size(), kIODirectionOut);
  unmappable->refuseMappingForTesting();
  EXPECT_EQ(registry->updateReadCache(unmappable), kIOReturnBadArgument);
  EXPECT_EQ(registry->setUsedBitmap(unmappable), kIOReturnBadArgument);
  unmappable->release();
}

TEST(DeviceRegistryTest, DisksRemovedWhileTheDaemonAddressesThemByIdStayValidUntilItIsDone) {
  ScopedRegistry registry;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> calls{0};
  std::thread daemon([&] {
    const std::vector<uint8_t> bitmap(32, 0);
    while (!stop) {
      for (uint32_t id = 1; id <= 8; ++id) {
        answerRead(registry.get(), id, 0, std::vector<uint8_t>(4096, 1));
        sendBitmap(registry.get(), id, 4096, bitmap);
        registry->setAllZeroSkip(id, true);
        registry->setDeviceDummy(id);
        ++calls;
      }
    }
  });
  // Disks come and go while the daemon's calls run, for as many rounds as it takes to overlap a thousand.
  for (int round = 0; round < 200 || (calls.load() < 1000 && round < 200000); ++round) {
    ASSERT_TRUE(registry.add("disk", kDiskMiB));
    const std::vector<uint32_t> ids = listedIds(registry.get());
    if (ids.size() > 2) {
      ASSERT_TRUE(registry->removeDevice(ids.front()));
    }
  }
  stop = true;
  daemon.join();
}

}  // namespace
}  // namespace korvi::kext
