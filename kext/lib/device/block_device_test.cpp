#include <korvi-kext/device/block_device.h>
#include <korvi-kext/device/main_class.h>
#include <korvi-kext/platform/io_log.h>
#include <korvi-kext/platform/little_endian.h>
#include <korvi-kext/testing/background_io.h>
#include <korvi-kext/testing/block_layer.h>
#include <korvi-kext/testing/daemon_side.h>
#include <korvi-kext/testing/scoped_registry.h>
#include <korvi-kext/testing/sleep_gate.h>

#include <gtest/gtest.h>
#include <tolvkit/testing/eventually.h>

#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvi::kext {
namespace {

using namespace korvi::kext::testing;
using tolvkit::testing::eventually;
constexpr uint64_t KiB = 1024;
constexpr uint64_t MiB = 1024 * KiB;

// `length` bytes where byte i is (seed + i / 512) & 0xff.
std::vector<uint8_t> pattern(uint64_t length, uint8_t seed) {
  std::vector<uint8_t> bytes(length);
  for (uint64_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(seed + i / 512);
  return bytes;
}

std::vector<uint8_t> slice(const std::vector<uint8_t>& bytes, uint64_t from, uint64_t length) {
  return std::vector<uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                              bytes.begin() + static_cast<std::ptrdiff_t>(from + length));
}

// The request log's records, drained.
std::vector<RequestLog> requestLogs(com_tolvern_korvibackup_main_v2* registry) {
  std::vector<uint8_t> buffer(16000, 0);
  IOMemoryDescriptor* descriptor = IOMemoryDescriptor::withAddress(buffer.data(), buffer.size(), kIODirectionIn);
  registry->getRequestLog(descriptor);
  descriptor->release();
  std::vector<RequestLog> records;
  for (size_t at = 0; getLittleEndian32(buffer.data() + at) != 0xffffffffu; at += 32) {
    records.push_back(RequestLog{getLittleEndian32(buffer.data() + at), getLittleEndian64(buffer.data() + at + 4),
                                 getLittleEndian32(buffer.data() + at + 12), 0,
                                 getLittleEndian64(buffer.data() + at + 20)});
  }
  return records;
}

// Collects the kernel's diagnostic lines for one test.
class LogLines {
 public:
  LogLines() { setIOLogSinkForTesting(&LogLines::sink); }
  ~LogLines() {
    setIOLogSinkForTesting(nullptr);
    std::lock_guard lock(mutex());
    lines().clear();
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex());
    return lines();
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> l;
    return l;
  }
  static void sink(const char* line) {
    std::lock_guard lock(mutex());
    lines().push_back(line);
  }
};

TEST(BlockDeviceTest, ABatchCarriesPackedHeadersWithTheWrittenBytesAndNeverSplitsARecord) {
  ScopedRegistry registry;
  DeviceRef device = registry.add("disk", 64 * MiB);
  ASSERT_EQ(device->getDeviceId(), 1u);
  const std::vector<uint8_t> data = pattern(4096, 0x40);
  ASSERT_TRUE(writeBlocks(device.get(), 8192, data).ok(4096));
  auto reader = BackgroundIo::read(device.get(), 0, 4096);
  ASSERT_TRUE(eventually([&] { return device->queuedCount() == 2; }));

  Pop tooSmall = popRequests(registry.get(), 4123);
  EXPECT_EQ(tooSmall.status, 2u);
  EXPECT_EQ(getLittleEndian32(tooSmall.buffer.data()), 4124u);
  EXPECT_EQ(device->queuedCount(), 2u);

  Pop pop = popRequests(registry.get());
  ASSERT_EQ(pop.returned, kIOReturnSuccess);
  ASSERT_EQ(pop.status, 1u);
  std::vector<uint8_t> expected = {1, 0, 0, 0, 0, 0, 0, 0,    1, 0, 0, 0, 0, 0x20,
                                   0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0};
  expected.insert(expected.end(), data.begin(), data.end());
  const std::vector<uint8_t> read = {1, 0, 0, 0, 1, 0, 0, 0,    0, 0, 0, 0, 0, 0,
                                     0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0};
  expected.insert(expected.end(), read.begin(), read.end());
  expected.resize(expected.size() + 28, 0);
  EXPECT_EQ(slice(pop.buffer, 0, expected.size()), expected);
  EXPECT_EQ(device->queuedCount(), 0u);
  EXPECT_EQ(popRequests(registry.get()).status, 0u);

  const std::vector<uint8_t> answer = pattern(4096, 0x80);
  ASSERT_EQ(answerRead(registry.get(), 1, 0, answer), kIOReturnSuccess);
  ASSERT_TRUE(reader->finish());
  EXPECT_TRUE(reader->result().ok(4096));
  EXPECT_EQ(reader->result().data, answer);
}

TEST(BlockDeviceTest, AReadMissAsksTheDaemonAndALongerAnswerServesTheNextSequentialRead) {
  ScopedRegistry registry;
  DeviceRef device = registry.add("disk", 64 * MiB);
  auto reader = BackgroundIo::read(device.get(), MiB, 4096);
  ASSERT_TRUE(eventually([&] { return device->queuedCount() == 1; }));
  Pop pop = popRequests(registry.get());
  ASSERT_EQ(pop.requests.size(), 1u);
  EXPECT_EQ(pop.requests[0].type, 0u);
  EXPECT_EQ(pop.requests[0].offset, MiB);
  EXPECT_EQ(pop.requests[0].length, 4096u);
  const std::vector<uint8_t> answer = pattern(64 * KiB, 3);
  ASSERT_EQ(answerRead(registry.get(), device->getDeviceId(), MiB, answer), kIOReturnSuccess);
  ASSERT_TRUE(reader->finish());
  EXPECT_EQ(reader->result().data, slice(answer, 0, 4096));

  const BlockIo next = readBlocks(device.get(), MiB + 4096, 8192);
  EXPECT_TRUE(next.ok(8192));
  EXPECT_EQ(next.data, slice(answer, 4096, 8192));
  EXPECT_EQ(device->queuedCount(), 0u);
  const std::vector<RequestLog> logs = requestLogs(registry.get());
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].word, (1u << 16) | kRequestLogPassedToDaemon);
  EXPECT_EQ(logs[0].offset, MiB);
  EXPECT_EQ(logs[1].word, 1u << 16);
}

TEST(BlockDeviceTest, TheFourthWriteWaitsForAPopOrForTheDevicesRemoval) {
  for (const bool byRemoval : {false, true}) {
    SCOPED_TRACE(byRemoval ? "removal" : "pop");
    ScopedRegistry registry;
    DeviceRef device = registry.add("disk", 64 * MiB);
    for (uint64_t i = 0; i < 3; ++i) ASSERT_TRUE(writeBlocks(device.get(), i * 4096, pattern(4096, 1)).ok(4096));
    SleepGate polls;
    auto fourth = BackgroundIo::write(device.get(), 3 * 4096, pattern(4096, 2));
    ASSERT_TRUE(eventually([&] { return polls.hasSlept(fourth->threadId()); }));
    EXPECT_FALSE(fourth->done());
    EXPECT_EQ(device->queuedCount(), 3u);
    if (byRemoval) {
      ASSERT_TRUE(registry->removeDevice(device->getDeviceId()));
    } else {
      ASSERT_EQ(popRequests(registry.get()).requests.size(), 3u);
    }
    ASSERT_TRUE(fourth->finish());
    EXPECT_TRUE(fourth->result().ok(4096));
    EXPECT_EQ(device->queuedCount(), byRemoval ? 4u : 1u);
  }
}

TEST(BlockDeviceTest, DummyModeFinishesWaitingAndLaterRequestsWithoutTheDaemon) {
  ScopedRegistry registry;
  DeviceRef device = registry.add("disk", 64 * MiB);
  auto reader = BackgroundIo::read(device.get(), 0, 8192);
  ASSERT_TRUE(eventually([&] { return device->queuedCount() == 1; }));
  for (uint64_t i = 1; i < 3; ++i) ASSERT_TRUE(writeBlocks(device.get(), MiB + i * 4096, pattern(4096, 1)).ok(4096));
  SleepGate polls;
  auto waitingWrite = BackgroundIo::write(device.get(), 2 * MiB, pattern(4096, 2));
  ASSERT_TRUE(eventually([&] { return polls.hasSlept(waitingWrite->threadId()); }));
  EXPECT_FALSE(reader->done());

  registry->setDeviceDummy(device->getDeviceId());
  ASSERT_TRUE(reader->finish());
  EXPECT_TRUE(reader->result().ok(8192));
  EXPECT_EQ(reader->result().data, std::vector<uint8_t>(8192, 0));
  ASSERT_TRUE(waitingWrite->finish());
  EXPECT_TRUE(waitingWrite->result().ok(4096));
  EXPECT_TRUE(writeBlocks(device.get(), 3 * MiB, pattern(4096, 3)).ok(4096));
  EXPECT_EQ(device->queuedCount(), 3u) << "nothing more is queued";
  const BlockIo later = readBlocks(device.get(), 5 * MiB, 4096);
  EXPECT_TRUE(later.ok(4096));
  EXPECT_EQ(later.data, std::vector<uint8_t>(4096, 0));
  // An unknown id changes nothing.
  registry->setDeviceDummy(99);
}

TEST(BlockDeviceTest, RequestIdsWrapAfter999999AcrossReadsAndWrites) {
  ScopedRegistry registry;
  DeviceRef device = registry.add("disk", 64 * MiB);
  device->setNextRequestIdForTesting(999998);
  ASSERT_TRUE(writeBlocks(device.get(), 0, pattern(4096, 1)).ok(4096));
  auto reader = BackgroundIo::read(device.get(), MiB, 4096);
  ASSERT_TRUE(eventually([&] { return device->queuedCount() == 2; }));
  ASSERT_TRUE(writeBlocks(device.get(), 4096, pattern(4096, 2)).ok(4096));
  Pop pop = popRequests(registry.get());
  ASSERT_EQ(pop.requests.size(), 3u);
  EXPECT_EQ(pop.requests[0].requestId, 999998u);
  EXPECT_EQ(pop.requests[1].requestId, 999999u);
  EXPECT_EQ(pop.requests[2].requestId, 0u);
  ASSERT_EQ(answerRead(registry.get(), device->getDeviceId(), MiB, pattern(4096, 9)), kIOReturnSuccess);
  ASSERT_TRUE(reader->finish());
}

TEST(BlockDeviceTest, TheBitmapAnswersNeverWrittenRangesWithZerosInTheKernel) {
  ScopedRegistry registry;
  DeviceRef device = registry.add("disk", 10000000);
  const uint32_t id = device->getDeviceId();
  for (const int32_t length : {305, 307}) {
    EXPECT_EQ(sendBitmap(registry.get(), id, 4096, std::vector<uint8_t>(length, 0)), kIOReturnBadArgument) << length;
  }
  std::vector<uint8_t> bitmap(306, 0);
  bitmap[2] = 0x01;  // unit 16: bytes [64 KiB, 68 KiB)
  ASSERT_EQ(sendBitmap(registry.get(), id, 4096, bitmap), kIOReturnSuccess);

  const BlockIo zeros = readBlocks(device.get(), 0, 4096);
  EXPECT_TRUE(zeros.ok(4096));
  EXPECT_EQ(zeros.data, std::vector<uint8_t>(4096, 0));
  const BlockIo again = readBlocks(device.get(), 0, 4096);
  EXPECT_EQ(again.data, std::vector<uint8_t>(4096, 0));
  EXPECT_EQ(device->queuedCount(), 0u);
  std::vector<RequestLog> logs = requestLogs(registry.get());
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].word, (id << 16) | kRequestLogAnsweredWithZeros);
  EXPECT_EQ(logs[1].word, id << 16) << "the second read is served from the cache";

  auto used = BackgroundIo::read(device.get(), 60 * KiB, 8192);
  ASSERT_TRUE(eventually([&] { return device->queuedCount() == 1; }));
  ASSERT_EQ(answerRead(registry.get(), id, 60 * KiB, pattern(8192, 1)), kIOReturnSuccess);
  ASSERT_TRUE(used->finish());

  device->markIntervalUsed(4000, 512);
  EXPECT_TRUE(device->isIntervalUsed(0, 512));
  EXPECT_TRUE(device->isIntervalUsed(4096, 512));
  EXPECT_FALSE(device->isIntervalUsed(8192, 4096));

  LogLines lines;
  EXPECT_TRUE(device->isIntervalUsed(2447 * 4096, 4096));
  EXPECT_EQ(lines.taken(),
            std::vector<std::string>{"request block 10022912 4096 is greater than that in bitmap (length 306)\n"});
}

TEST(BlockDeviceTest, TheDiskReportsItselfAsAFixedDiskOfItsSize) {
  ScopedRegistry registry;
  DeviceRef device = registry.add("Image 7", 1024 * MiB, true);
  EXPECT_STREQ(device->getVendorString(), "TolvDisk");
  EXPECT_STREQ(device->getProductString(), "Image 7");
  EXPECT_STREQ(device->getRevisionString(), "1.0");
  EXPECT_STREQ(device->getAdditionalDeviceInfoString(), "BlockDevice");
  uint64_t value = 0;
  bool flag = true;
  bool other = true;
  const struct {
    const char* what;
    std::function<IOReturn()> call;
    std::function<bool()> holds;
  } cases[] = {
      {"block size", [&] { return device->reportBlockSize(&value); }, [&] { return value == 512; }},
      {"max valid block", [&] { return device->reportMaxValidBlock(&value); }, [&] { return value == 2097151; }},
      {"ejectable", [&] { return device->reportEjectability(&flag); }, [&] { return !flag; }},
      {"lockable", [&] { return device->reportLockability(&flag); }, [&] { return !flag; }},
      {"removable", [&] { return device->reportRemovability(&flag); }, [&] { return !flag; }},
      {"write protected", [&] { return device->reportWriteProtection(&flag); }, [&] { return flag; }},
      {"write cache", [&] { return device->getWriteCacheState(&flag); }, [&] { return !flag; }},
      {"polling", [&] { return device->reportPollRequirements(&flag, &other); }, [&] { return !flag && !other; }},
      {"media",
       [&] {
         IOMediaState state = kIOMediaStateOffline;
         const IOReturn r = device->reportMediaState(&state, &flag);
         value = state;
         return r;
       },
       [&] { return value == kIOMediaStateOnline && !flag; }},
      {"format", [&] { return device->doFormatMedia(0); }, [] { return true; }},
      {"lock", [&] { return device->doLockUnlockMedia(true); }, [] { return true; }},
      {"synchronize", [&] { return device->doSynchronizeCache(); }, [] { return true; }},
      {"set write cache", [&] { return device->setWriteCacheState(true); }, [] { return true; }},
      {"discard", [&] { return device->doDiscard(0, 8); }, [] { return true; }},
      {"unmap", [&] { return device->doUnmap(nullptr, 0, 0); }, [] { return true; }},
      {"idle", [&] { return device->requestIdle(); }, [] { return true; }},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.call(), kIOReturnSuccess) << c.what;
    EXPECT_TRUE(c.holds()) << c.what;
  }
  uint64_t capacities[2] = {0, 0};
  EXPECT_EQ(device->doGetFormatCapacities(nullptr, 5), 1u);
  EXPECT_EQ(device->doGetFormatCapacities(capacities, 0), 0u);
  EXPECT_EQ(capacities[0], 0u);
  EXPECT_EQ(device->doGetFormatCapacities(capacities, 2), 1u);
  EXPECT_EQ(capacities[0], 1024 * MiB);
  EXPECT_EQ(capacities[1], 0u);

  EXPECT_EQ(device->doEjectMedia(), kIOReturnSuccess);
  EXPECT_EQ(registry->deviceCount(), 0);
  IOMediaState state = kIOMediaStateOnline;
  device->reportMediaState(&state, &flag);
  EXPECT_EQ(state, kIOMediaStateOffline);
}

TEST(BlockDeviceTest, AllZeroSkipLeavesOnlyZerosOverUnusedRangesToTheKernel) {
  ScopedRegistry registry;
  DeviceRef device = registry.add("disk", 64 * MiB);
  const uint32_t id = device->getDeviceId();
  // The daemon has answered a read of [4 MiB, 5 MiB) before it handed over an all-clear bitmap.
  auto reader = BackgroundIo::read(device.get(), 4 * MiB, MiB);
  ASSERT_TRUE(eventually([&] { return device->queuedCount() == 1; }));
  popRequests(registry.get());
  ASSERT_EQ(answerRead(registry.get(), id, 4 * MiB, pattern(MiB, 5)), kIOReturnSuccess);
  ASSERT_TRUE(reader->finish());
  ASSERT_EQ(sendBitmap(registry.get(), id, 4096, std::vector<uint8_t>(64 * MiB / (8 * 4096), 0)), kIOReturnSuccess);
  ASSERT_TRUE(writeBlocks(device.get(), 8 * MiB, pattern(4096, 1)).ok(4096));
  popRequests(registry.get());
  registry->setAllZeroSkip(id, true);

  const struct {
    const char* what;
    uint64_t offset;
    std::vector<uint8_t> data;
    bool queued;
  } cases[] = {
      {"zeros over an unused range", 4 * MiB, std::vector<uint8_t>(MiB, 0), false},
      {"data over an unused range", 16 * MiB, pattern(MiB, 2), true},
      {"zeros over a range holding a used unit", 8 * MiB - 512 * KiB, std::vector<uint8_t>(MiB, 0), true},
      {"zeros shorter than 1 MiB", 24 * MiB, std::vector<uint8_t>(MiB - 512, 0), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(writeBlocks(device.get(), c.offset, c.data).ok(c.data.size()));
    Pop pop = popRequests(registry.get());
    ASSERT_EQ(pop.requests.size(), c.queued ? 1u : 0u);
    if (c.queued) {
      EXPECT_EQ(pop.requests[0].offset, c.offset);
      EXPECT_EQ(pop.requests[0].data, c.data);
    } else {
      // The cached answer of that range now holds the zeros.
      const BlockIo back = readBlocks(device.get(), c.offset, 4096);
      ASSERT_TRUE(back.ok(4096));
      EXPECT_EQ(back.data, std::vector<uint8_t>(4096, 0));
      EXPECT_FALSE(device->isIntervalUsed(c.offset, c.data.size())) << "a skipped write marks nothing";
    }
  }
  registry->setAllZeroSkip(id, false);
  ASSERT_TRUE(writeBlocks(device.get(), 32 * MiB, std::vector<uint8_t>(MiB, 0)).ok(MiB));
  EXPECT_EQ(popRequests(registry.get()).requests.size(), 1u);
}

TEST(BlockDeviceTest, ARequestWhoseCopyCannotBeMadeFailsWithNoMemory) {
  ScopedRegistry registry;
  DeviceRef device = registry.add("disk", 64 * MiB);
  setIOMallocFailureForTesting(MiB);
  const BlockIo io = writeBlocks(device.get(), 0, pattern(MiB, 1));
  setIOMallocFailureForTesting(0);
  EXPECT_TRUE(io.completed);
  EXPECT_EQ(io.status, kIOReturnNoMemory);
  EXPECT_EQ(io.actualBytes, 0u);
  EXPECT_EQ(device->queuedCount(), 0u);
}

TEST(BlockDeviceTest, AWriteFarIntoAWaitingReadsWindowIsNotLostFromItsAnswer) {
  ScopedRegistry registry;
  DeviceRef device = registry.add("disk", 64 * MiB);
  const uint32_t id = device->getDeviceId();
  auto reader = BackgroundIo::read(device.get(), 0, 4096);
  ASSERT_TRUE(eventually([&] { return device->queuedCount() == 1; }));
  ASSERT_EQ(popRequests(registry.get()).requests.size(), 1u);
  const std::vector<uint8_t> written = pattern(4096, 0x90);
  ASSERT_TRUE(writeBlocks(device.get(), 768 * KiB, written).ok(4096));
  // The daemon answers before it has popped the write.
  ASSERT_EQ(answerRead(registry.get(), id, 0, pattern(2 * MiB, 1)), kIOReturnSuccess);
  ASSERT_TRUE(reader->finish());
  const BlockIo later = readBlocks(device.get(), 768 * KiB, 4096);
  ASSERT_TRUE(later.ok(4096));
  EXPECT_EQ(later.data, written);
}

TEST(BlockDeviceTest, AWriteWaitingForRoomIsNotLostWhenAReadsRequestGoesFirst) {
  ScopedRegistry registry;
  DeviceRef device = registry.add("disk", 64 * MiB);
  const uint32_t id = device->getDeviceId();
  for (uint64_t i = 0; i < 3; ++i)
    ASSERT_TRUE(writeBlocks(device.get(), 8 * MiB + i * 4096, pattern(4096, 1)).ok(4096));
  SleepGate gate;
  const std::vector<uint8_t> written = pattern(4096, 0x90);
  auto writer = BackgroundIo::write(device.get(), 0, written);
  gate.hold(writer->threadId());
  ASSERT_TRUE(gate.waitUntilHeld());

  auto reader = BackgroundIo::read(device.get(), 0, 4096);
  ASSERT_TRUE(eventually([&] { return gate.hasSlept(reader->threadId()); }));
  ASSERT_EQ(popRequests(registry.get()).requests.size(), 3u);
  Pop readFirst;
  ASSERT_TRUE(eventually([&] {
    readFirst = popRequests(registry.get());
    return readFirst.status == 1;
  }));
  ASSERT_EQ(readFirst.requests.size(), 1u);
  ASSERT_EQ(readFirst.requests[0].type, 0u);
  // The daemon has not seen the write: its answer holds the old bytes.
  ASSERT_EQ(answerRead(registry.get(), id, 0, pattern(64 * KiB, 1)), kIOReturnSuccess);
  ASSERT_TRUE(reader->finish());

  gate.release();
  ASSERT_TRUE(writer->finish());
  ASSERT_TRUE(writer->result().ok(4096));
  const BlockIo later = readBlocks(device.get(), 0, 4096);
  ASSERT_TRUE(later.ok(4096));
  EXPECT_EQ(later.data, written);
}

// A read of a never-written range whose completion runs a write of that range before it returns, as another
// thread of the block layer may.
struct WriteOnCompletion {
  com_tolvern_korvibackup_blockdevice_v2* device;
  std::vector<uint8_t> data;
  BlockIo write;
  bool completed = false;

  static void run(void* target, void*, IOReturn, uint64_t) {
    auto* self = static_cast<WriteOnCompletion*>(target);
    std::thread writer([self] { self->write = writeBlocks(self->device, 0, self->data); });
    writer.join();
    self->completed = true;
  }
};

TEST(BlockDeviceTest, ZerosHandedOutForANeverWrittenRangeDoNotOutliveAWriteThatFollows) {
  ScopedRegistry registry;
  DeviceRef device = registry.add("disk", 64 * MiB);
  ASSERT_EQ(sendBitmap(registry.get(), device->getDeviceId(), 4096, std::vector<uint8_t>(64 * MiB / 32768, 0)),
            kIOReturnSuccess);
  WriteOnCompletion onCompletion{device.get(), pattern(4096, 0x90), {}};
  std::vector<uint8_t> bytes(4096, 0xee);
  IOMemoryDescriptor* buffer = IOMemoryDescriptor::withAddress(bytes.data(), bytes.size(), kIODirectionIn);
  IOStorageCompletion completion{&onCompletion, &WriteOnCompletion::run, nullptr};
  EXPECT_EQ(device->doAsyncReadWrite(buffer, 0, 8, nullptr, &completion), kIOReturnSuccess);
  buffer->release();
  ASSERT_TRUE(onCompletion.completed);
  ASSERT_TRUE(onCompletion.write.ok(4096));
  EXPECT_EQ(bytes, std::vector<uint8_t>(4096, 0));

  const BlockIo later = readBlocks(device.get(), 0, 4096);
  ASSERT_TRUE(later.ok(4096));
  EXPECT_EQ(later.data, onCompletion.data);
}

TEST(BlockDeviceTest, AReadOfAStoppedDeviceIsRefusedAndAWriteStillQueued) {
  ScopedRegistry registry;
  DeviceRef device = registry.add("disk", 64 * MiB);
  device->setRunning(true);  // ends running whatever the flag says
  EXPECT_FALSE(device->isRunning());
  const BlockIo read = readBlocks(device.get(), 0, 4096);
  EXPECT_EQ(read.returned, kIOReturnNotAttached);
  EXPECT_FALSE(read.completed);
  for (uint64_t i = 0; i < 4; ++i) EXPECT_TRUE(writeBlocks(device.get(), i * 4096, pattern(4096, 1)).ok(4096));
  EXPECT_EQ(device->queuedCount(), 4u);
}

}  // namespace
}  // namespace korvi::kext
