#include <korvi-kext/platform/little_endian.h>
#include <korvi-kext/testing/block_layer.h>
#include <korvi-kext/testing/daemon_side.h>
#include <korvi-kext/testing/scoped_registry.h>
#include <korvi-kext/userclient/call_dispatch.h>
#include <korvi-kext/userclient/user_client.h>

#include <gtest/gtest.h>
#include <tolvkit/testing/eventually.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace korvi::kext {
namespace {

using namespace korvi::kext::testing;
using tolvkit::testing::eventually;
constexpr uint64_t kMiB = 1024 * 1024;
const KernelTask kRoot{0, 1};

// One call as the daemon makes it: inline structures up to 4096 bytes, larger ones as descriptors.
struct Call {
  explicit Call(std::vector<uint64_t> in = {}, std::vector<uint8_t> bytesIn = {}, uint32_t outCount = 0,
                uint32_t outBytes = 0)
      : scalarsIn(std::move(in)), structIn(std::move(bytesIn)), scalarsOut(outCount), structOutBytes(outBytes) {}

  std::vector<uint64_t> scalarsIn;
  std::vector<uint8_t> structIn;
  uint32_t scalarsOut = 0;
  uint32_t structOutBytes = 0;
  bool forceInline = false;

  IOReturn returned = kIOReturnSuccess;
  std::vector<uint64_t> scalars;
  std::vector<uint8_t> structOut;
};

// A started user client on `registry`, terminated and released at the end of the scope.
class Connection {
 public:
  explicit Connection(com_tolvern_korvibackup_main_v2* registry, task_t task = &kRoot)
      : client_(com_tolvern_korvibackup_userclient_v2::create()) {
    admitted_ = client_->initWithTask(task, nullptr, 0, nullptr);
    if (admitted_ && registry != nullptr) {
      client_->attach(registry);
      started_ = client_->start(registry);
    }
  }
  ~Connection() {
    client_->terminate();
    client_->release();
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool admitted() const { return admitted_; }
  bool started() const { return started_; }
  com_tolvern_korvibackup_userclient_v2* operator->() const { return client_; }

  wire::ReplyFrame serve(wire::CallFrame call) { return serveCall(*client_, std::move(call)); }
  Call& run(uint32_t selector, Call& call) {
    IOExternalMethodArguments args;
    args.scalarInput = call.scalarsIn.data();
    args.scalarInputCount = static_cast<uint32_t>(call.scalarsIn.size());
    std::unique_ptr<IOMemoryDescriptor, void (*)(IOMemoryDescriptor*)> in(nullptr, release);
    std::unique_ptr<IOMemoryDescriptor, void (*)(IOMemoryDescriptor*)> out(nullptr, release);
    if (call.structIn.size() > kInlineStructureLimit && !call.forceInline) {
      in.reset(IOMemoryDescriptor::withAddress(call.structIn.data(), call.structIn.size(), kIODirectionOut));
      args.structureInputDescriptor = in.get();
    } else {
      args.structureInput = call.structIn.data();
      args.structureInputSize = static_cast<uint32_t>(call.structIn.size());
    }
    call.scalars.assign(call.scalarsOut, 0);
    args.scalarOutput = call.scalars.data();
    args.scalarOutputCount = call.scalarsOut;
    if (call.structOut.size() != call.structOutBytes) call.structOut.assign(call.structOutBytes, 0);
    if (call.structOutBytes > kInlineStructureLimit && !call.forceInline) {
      out.reset(IOMemoryDescriptor::withAddress(call.structOut.data(), call.structOut.size(), kIODirectionIn));
      args.structureOutputDescriptor = out.get();
    } else {
      args.structureOutput = call.structOut.data();
      args.structureOutputSize = call.structOutBytes;
    }
    call.returned = client_->externalMethod(selector, &args);
    return call;
  }
  IOReturn run(uint32_t selector, std::vector<uint64_t> scalarsIn = {}, uint32_t scalarsOut = 0,
               uint64_t* scalarOut = nullptr) {
    Call call(std::move(scalarsIn), {}, scalarsOut);
    run(selector, call);
    if (scalarOut != nullptr && call.returned == kIOReturnSuccess) *scalarOut = call.scalars.at(0);
    return call.returned;
  }

 private:
  static void release(IOMemoryDescriptor* descriptor) {
    if (descriptor != nullptr) descriptor->release();
  }
  com_tolvern_korvibackup_userclient_v2* client_;
  bool admitted_ = false;
  bool started_ = false;
};

std::vector<uint8_t> registerRecord(const std::string& name, uint64_t size, uint8_t writeProtect) {
  std::vector<uint8_t> record(kRegisterStructBytes, 0);
  std::memcpy(record.data(), name.data(), std::min<size_t>(name.size(), 95));
  putLittleEndian64(record.data() + kRegisterSizeOffset, size);
  record[kRegisterWriteProtectOffset] = writeProtect;
  return record;
}

// The shape each selector expects: scalar inputs, structure input bytes, scalar outputs, structure output bytes.
struct Shape {
  uint32_t selector;
  uint32_t scalarsIn, structIn, scalarsOut, structOut;
};
constexpr uint32_t kBig = 8192;
constexpr Shape kShapes[] = {
    {0, 0, 0, 0, 0},   {1, 0, 0, 0, 0},     {2, 0, 0, 1, 0},     {3, 1, 0, 0, 112},   {4, 1, 0, 0, 0},
    {5, 0, 112, 1, 0}, {6, 0, 0, 0, 0},     {7, 0, 0, 0, kBig},  {8, 0, 0, 0, kBig},  {9, 0, 0, 0, 96},
    {10, 0, 0, 0, 0},  {11, 0, 0, 1, 0},    {12, 0, 0, 1, kBig}, {13, 0, kBig, 0, 0}, {14, 0, 8, 0, 0},
    {15, 1, 0, 0, 0},  {16, 0, kBig, 0, 0}, {17, 0, 0, 0, 0},    {18, 0, 0, 1, 0},
};

Call shaped(const Shape& shape) {
  Call call;
  call.scalarsIn.assign(shape.scalarsIn, 999);
  call.structIn.assign(shape.structIn, 0);
  call.scalarsOut = shape.scalarsOut;
  call.structOutBytes = shape.structOut;
  return call;
}

TEST(UserClientTest, EveryCallIsCheckedAgainstItsSelectorsShapeBeforeAnyMethodRuns) {
  ScopedRegistry registry;
  Connection client(registry.get());
  ASSERT_TRUE(client.started());
  ASSERT_EQ(client.run(kSelectorOpen), kIOReturnSuccess);
  uint64_t blocking = 7;
  for (const Shape& shape : kShapes) {
    // Each count or fixed size one up and one down (where it can go down) is refused.
    for (int field = 0; field < 4; ++field) {
      for (int delta : {-1, 1}) {
        Call call = shaped(shape);
        const uint32_t fixed[] = {shape.scalarsIn, shape.structIn, shape.scalarsOut, shape.structOut};
        if (fixed[field] == kBig || (delta < 0 && fixed[field] == 0)) continue;
        const size_t wrong = fixed[field] + delta;
        if (field == 0) call.scalarsIn.assign(wrong, 999);
        if (field == 1) call.structIn.assign(wrong, 0);
        if (field == 2) call.scalarsOut = static_cast<uint32_t>(wrong);
        if (field == 3) call.structOutBytes = static_cast<uint32_t>(wrong);
        EXPECT_EQ(client.run(shape.selector, call).returned, kIOReturnBadArgument)
            << "selector " << shape.selector << " field " << field << " delta " << delta;
      }
    }
    // A variable structure sent inline (4096 bytes) is refused rather than used.
    if (shape.structIn == kBig || shape.structOut == kBig) {
      Call call = shaped(shape);
      if (shape.structIn == kBig) call.structIn.assign(kInlineStructureLimit, 0);
      if (shape.structOut == kBig) call.structOutBytes = kInlineStructureLimit;
      call.forceInline = true;
      EXPECT_EQ(client.run(shape.selector, call).returned, kIOReturnBadArgument) << "selector " << shape.selector;
    }
  }
  ASSERT_EQ(client.run(kSelectorGetBlocking, {}, 1, &blocking), kIOReturnSuccess);
  EXPECT_EQ(blocking, 0u) << "a refused call ran its method";
  EXPECT_EQ(registry->deviceCount(), 0);
  for (uint32_t selector : {19u, 20u, 1000u}) EXPECT_EQ(client.run(selector), kIOReturnBadArgument) << selector;
}

TEST(UserClientTest, OnlyRootIsAdmittedAndOnlyOneClientHoldsTheService) {
  ScopedRegistry registry;
  const KernelTask user{1000, 2};
  Connection stranger(registry.get(), &user);
  EXPECT_FALSE(stranger.admitted());
  Connection noTask(registry.get(), nullptr);
  EXPECT_FALSE(noTask.admitted());

  Connection first(registry.get());
  Connection second(registry.get());
  ASSERT_TRUE(first.started() && second.started());
  uint64_t count = 99;
  EXPECT_EQ(second.run(kSelectorGetCount, {}, 1, &count), kIOReturnNotOpen);
  EXPECT_EQ(count, 99u);
  EXPECT_EQ(first.run(kSelectorOpen), kIOReturnSuccess);
  EXPECT_EQ(second.run(kSelectorOpen), kIOReturnExclusiveAccess);
  Call add({}, registerRecord("disk", kMiB, 0), 1);
  ASSERT_EQ(first.run(kSelectorAdd, add).returned, kIOReturnSuccess);
  // A closed connection lets the service go; its disks stay for the next client.
  EXPECT_EQ(first->clientClose(), kIOReturnSuccess);
  EXPECT_TRUE(first->isInactive());
  EXPECT_EQ(second.run(kSelectorOpen), kIOReturnSuccess);
  EXPECT_EQ(second.run(kSelectorGetCount, {}, 1, &count), kIOReturnSuccess);
  EXPECT_EQ(count, 1u);
  // So does one whose process died.
  Connection third(registry.get());
  EXPECT_EQ(second->clientDied(), kIOReturnSuccess);
  EXPECT_EQ(third.run(kSelectorOpen), kIOReturnSuccess);
}

TEST(UserClientTest, OnlyTheVersionIsAnsweredWithoutTheRegistryService) {
  Connection unattached(nullptr);
  ASSERT_TRUE(unattached.admitted());
  Call version({}, {}, 0, kInfoVersionStructBytes);
  unattached.run(kSelectorGetVersion, version);
  EXPECT_EQ(version.returned, kIOReturnSuccess);
  std::vector<uint8_t> expected(kInfoVersionStructBytes, 0);
  std::memcpy(expected.data(), "1.7", 3);
  EXPECT_EQ(version.structOut, expected);
  for (const Shape& shape : kShapes) {
    if (shape.selector == kSelectorGetVersion) continue;
    Call call = shaped(shape);
    EXPECT_EQ(unattached.run(shape.selector, call).returned, kIOReturnNotAttached) << shape.selector;
  }
}

// A registry whose disks cannot be allocated, as when the kernel runs out of memory.
class ExhaustedRegistry : public com_tolvern_korvibackup_main_v2 {
 public:
  bool exhausted = false;
  bool addDevice(OSString* name, uint64_t size, bool writeProtect) override {
    return !exhausted && com_tolvern_korvibackup_main_v2::addDevice(name, size, writeProtect);
  }
};

TEST(UserClientTest, AddTakesTheRecordsBytesAndAnswersTheCountEvenWhenItFails) {
  auto* registry = new ExhaustedRegistry();
  ASSERT_TRUE(registry->init() && registry->start(nullptr));
  {
    Connection client(registry);
    ASSERT_EQ(client.run(kSelectorOpen), kIOReturnSuccess);
    // The name's first 95 characters; the bytes after its NUL are not part of it.
    std::vector<uint8_t> record = registerRecord(std::string(120, 'n'), 3 * kMiB, 1);
    std::memset(record.data() + 95, 'x', 1);
    Call add({}, record, 1);
    ASSERT_EQ(client.run(kSelectorAdd, add).returned, kIOReturnSuccess);
    EXPECT_EQ(add.scalars, (std::vector<uint64_t>{1}));
    Call second({}, registerRecord("small", kMiB, 0), 1);
    ASSERT_EQ(client.run(kSelectorAdd, second).returned, kIOReturnSuccess);
    EXPECT_EQ(second.scalars, (std::vector<uint64_t>{2}));

    Call info({1}, {}, 0, 112);
    info.structOut.assign(112, 0x77);
    client.run(kSelectorGetDeviceInfo, info);
    ASSERT_EQ(info.returned, kIOReturnSuccess);
    EXPECT_EQ(getLittleEndian32(info.structOut.data()), 2u);
    EXPECT_EQ(getLittleEndian32(info.structOut.data() + 4), 0x77777777u) << "padding written";
    EXPECT_EQ(getLittleEndian64(info.structOut.data() + 8), kMiB);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.structOut.data()) + 16), "small");
    info.scalarsIn = {0};
    client.run(kSelectorGetDeviceInfo, info);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.structOut.data()) + 16), std::string(95, 'n'));
    EXPECT_EQ(getLittleEndian64(info.structOut.data() + 8), 3 * kMiB);
    DeviceRef first(registry->copyDeviceByDeviceId(1));
    bool writeProtected = false;
    ASSERT_TRUE(first);
    ASSERT_EQ(first->reportWriteProtection(&writeProtected), kIOReturnSuccess);
    EXPECT_TRUE(writeProtected);

    Call past({2}, {}, 0, 112);
    past.structOut.assign(112, 0x55);
    client.run(kSelectorGetDeviceInfo, past);
    EXPECT_EQ(past.returned, kIOReturnSuccess);
    EXPECT_EQ(past.structOut, std::vector<uint8_t>(112, 0x55));

    registry->exhausted = true;
    Call failed({}, registerRecord("third", kMiB, 0), 1);
    client.run(kSelectorAdd, failed);
    EXPECT_EQ(failed.returned, kIOReturnNoMemory);
    EXPECT_EQ(failed.scalars, (std::vector<uint64_t>{2}));

    EXPECT_EQ(client.run(kSelectorRemove, {1}), kIOReturnSuccess);
    EXPECT_EQ(client.run(kSelectorRemove, {1}), kIOReturnNotFound);
  }
  registry->terminate();
  registry->release();
}

TEST(UserClientTest, FlagsToggleAndUnknownIdsChangeNothing) {
  ScopedRegistry registry;
  Connection client(registry.get());
  ASSERT_EQ(client.run(kSelectorOpen), kIOReturnSuccess);
  for (auto [set, get] : {std::pair{kSelectorSetBlocking, kSelectorGetBlocking},
                          std::pair{kSelectorSetWriteBlocking, kSelectorGetWriteBlocking}}) {
    uint64_t flag = 9;
    ASSERT_EQ(client.run(get, {}, 1, &flag), kIOReturnSuccess);
    EXPECT_EQ(flag, 0u);
    EXPECT_EQ(client.run(set), kIOReturnSuccess);
    client.run(get, {}, 1, &flag);
    EXPECT_EQ(flag, 1u);
    EXPECT_EQ(client.run(set), kIOReturnSuccess);
    client.run(get, {}, 1, &flag);
    EXPECT_EQ(flag, 0u);
  }

  Call add({}, registerRecord("disk", 4 * kMiB, 0), 1);
  ASSERT_EQ(client.run(kSelectorAdd, add).returned, kIOReturnSuccess);
  DeviceRef disk = registry.device(1);
  EXPECT_EQ(client.run(kSelectorSetDeviceDummy, {2}), kIOReturnSuccess);
  Call skip({}, std::vector<uint8_t>(kSetAllZeroSkipBytes, 0));
  putLittleEndian32(skip.structIn.data(), 2);
  skip.structIn[4] = 1;
  EXPECT_EQ(client.run(kSelectorSetAllZeroSkip, skip).returned, kIOReturnSuccess);
  EXPECT_EQ(client.run(kSelectorTest), kIOReturnSuccess);
  // A zero write of the listed disk still queues: it is neither dummy nor skipping zeros.
  auto write = std::async(std::launch::async, [&] { return writeBlocks(disk.get(), 0, filled(kMiB, 0)); });
  Call pop({}, {}, 1, 4 * kMiB);
  ASSERT_TRUE(eventually([&] {
    client.run(kSelectorPopRequests, pop);
    return pop.returned == kIOReturnSuccess && pop.scalars[0] == 1;
  }));
  EXPECT_EQ(getLittleEndian32(pop.structOut.data()), 1u);
  EXPECT_EQ(getLittleEndian32(pop.structOut.data() + 8), 1u);
  EXPECT_EQ(getLittleEndian64(pop.structOut.data() + 20), kMiB);
  EXPECT_TRUE(write.get().ok(kMiB));

  // A read is answered through the connection and reaches the block layer.
  auto read = std::async(std::launch::async, [&] { return readBlocks(disk.get(), 0, 4096); });
  pop.structOut.assign(pop.structOutBytes, 0);
  ASSERT_TRUE(eventually([&] {
    client.run(kSelectorPopRequests, pop);
    return pop.scalars[0] == 1;
  }));
  EXPECT_EQ(getLittleEndian32(pop.structOut.data() + 8), 0u);
  Call answer({}, answerBytes(1, 0, filled(4096, 0x3c)));
  EXPECT_EQ(client.run(kSelectorUpdateReadCache, answer).returned, kIOReturnSuccess);
  const BlockIo done = read.get();
  ASSERT_TRUE(done.ok(4096));
  EXPECT_EQ(done.data, filled(4096, 0x3c));

  Call log({}, {}, 0, 128000);
  EXPECT_EQ(client.run(kSelectorGetLog, log).returned, kIOReturnSuccess);
  Call requestLog({}, {}, 0, 16000);
  EXPECT_EQ(client.run(kSelectorGetRequestLog, requestLog).returned, kIOReturnSuccess);
  Call bitmap({}, bitmapBytes(1, 4096, 128, std::vector<uint8_t>(128, 0xff)));
  EXPECT_EQ(client.run(kSelectorSetUsedBitmap, bitmap).returned, kIOReturnSuccess);
  bitmap.structIn = bitmapBytes(9, 4096, 128, std::vector<uint8_t>(128, 0xff));
  EXPECT_EQ(client.run(kSelectorSetUsedBitmap, bitmap).returned, kIOReturnBadArgument);
}

TEST(UserClientTest, AFramedCallCrossesInlineUpTo4096BytesAndAsADescriptorBeyond) {
  ScopedRegistry registry;
  Connection client(registry.get());
  wire::ReplyFrame opened = client.serve({7, kSelectorOpen, {}, {}, 0, 0});
  EXPECT_EQ(opened, (wire::ReplyFrame{7, kIOReturnSuccess, {}, {}}));
  wire::ReplyFrame added = client.serve({8, kSelectorAdd, {}, registerRecord("disk", kMiB, 0), 0, 1});
  EXPECT_EQ(added, (wire::ReplyFrame{8, kIOReturnSuccess, {1}, {}}));
  wire::ReplyFrame version = client.serve({9, kSelectorGetVersion, {}, {}, kInfoVersionStructBytes, 0});
  ASSERT_EQ(version.result, kIOReturnSuccess);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(version.structureOutput.data())), "1.7");
  EXPECT_EQ(version.structureOutput.size(), kInfoVersionStructBytes);

  // The logs: an output of 4096 bytes is inline and refused, one byte more is a descriptor and filled.
  registry->insertLog("a line of the kernel's log");
  EXPECT_EQ(client.serve({10, kSelectorGetLog, {}, {}, kInlineStructureLimit, 0}).result, kIOReturnBadArgument);
  wire::ReplyFrame log = client.serve({11, kSelectorGetLog, {}, {}, kInlineStructureLimit + 1, 0});
  ASSERT_EQ(log.result, kIOReturnSuccess);
  const std::string text(log.structureOutput.begin(), log.structureOutput.end());
  EXPECT_NE(text.find("a line of the kernel's log"), std::string::npos);

  // A read answer: padded past 4096 bytes it arrives; at 4096 it is inline and refused.
  std::vector<uint8_t> answer = answerBytes(1, 0, filled(4096, 1));
  EXPECT_EQ(client.serve({12, kSelectorUpdateReadCache, {}, answer, 0, 0}).result, kIOReturnSuccess);
  answer.resize(kInlineStructureLimit);
  EXPECT_EQ(client.serve({13, kSelectorUpdateReadCache, {}, answer, 0, 0}).result, kIOReturnBadArgument);
  // A pop's batch crosses only as far as its records reach: none for an empty pop, not the 4 MiB capacity.
  wire::ReplyFrame empty = client.serve({14, kSelectorPopRequests, {}, {}, 4 * kMiB, 1});
  EXPECT_EQ(empty, (wire::ReplyFrame{14, kIOReturnSuccess, {0}, {}}));
  com_tolvern_korvibackup_blockdevice_v2* device = registry->copyDeviceByDeviceId(1);
  ASSERT_NE(device, nullptr);
  ASSERT_TRUE(writeBlocks(device, 8192, filled(4096, 0x3c)).ok(4096));
  device->release();
  wire::ReplyFrame batch = client.serve({15, kSelectorPopRequests, {}, {}, 4 * kMiB, 1});
  ASSERT_EQ(batch.result, kIOReturnSuccess);
  EXPECT_EQ(batch.scalars, std::vector<uint64_t>{1});
  ASSERT_EQ(batch.structureOutput.size(), 28u + 4096u);
  EXPECT_EQ(getLittleEndian32(batch.structureOutput.data()), 1u);
  EXPECT_EQ(getLittleEndian32(batch.structureOutput.data() + 8), 1u);  // a write
  EXPECT_EQ(getLittleEndian64(batch.structureOutput.data() + 12), 8192u);
  EXPECT_EQ(getLittleEndian64(batch.structureOutput.data() + 20), 4096u);
  EXPECT_EQ(std::vector<uint8_t>(batch.structureOutput.begin() + 28, batch.structureOutput.end()), filled(4096, 0x3c));
  // The next pop on this thread carries its own smaller record and nothing of the one before, written into the
  // buffer the host handed back once it sent the first.
  std::vector<uint8_t> sent = batch.structureOutput;
  sent.reserve(4 * kMiB);
  const uint8_t* handedBack = sent.data();
  keepReplyBuffer(std::move(sent));
  device = registry->copyDeviceByDeviceId(1);
  ASSERT_NE(device, nullptr);
  ASSERT_TRUE(writeBlocks(device, 0, filled(512, 0x5a)).ok(512));
  device->release();
  wire::ReplyFrame smaller = client.serve({16, kSelectorPopRequests, {}, {}, 4 * kMiB, 1});
  ASSERT_EQ(smaller.structureOutput.size(), 28u + 512u);
  EXPECT_EQ(getLittleEndian64(smaller.structureOutput.data() + 20), 512u);
  EXPECT_EQ(smaller.structureOutput.data(), handedBack);
  EXPECT_EQ(std::vector<uint8_t>(smaller.structureOutput.begin() + 28, smaller.structureOutput.end()),
            filled(512, 0x5a));
  EXPECT_EQ(client.serve({17, kSelectorPopRequests, {}, {}, 4 * kMiB, 1}),
            (wire::ReplyFrame{17, kIOReturnSuccess, {0}, {}}));

  // Copied into the daemon's cleared batch buffer, the records end at the first all-zero header.
  std::vector<uint8_t> whole(4 * kMiB, 0);
  wire::copyStructureOutput(batch, whole.data(), whole.size());
  EXPECT_TRUE(std::equal(batch.structureOutput.begin(), batch.structureOutput.end(), whole.begin()));
  EXPECT_EQ(std::count(whole.begin() + 28 + 4096, whole.end(), 0), static_cast<std::ptrdiff_t>(4 * kMiB - 28 - 4096));
}

}  // namespace
}  // namespace korvi::kext
