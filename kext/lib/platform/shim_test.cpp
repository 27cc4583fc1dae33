#include <korvi-kext/platform/io_malloc.h>
#include <korvi-kext/platform/io_memory_descriptor.h>
#include <korvi-kext/platform/io_return.h>
#include <korvi-kext/platform/io_service.h>
#include <korvi-kext/platform/os_array.h>
#include <korvi-kext/platform/os_string.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(KernelShimTest, ResultCodesHaveTheSystemsValues) {
  const struct {
    IOReturn code;
    uint32_t value;
  } cases[] = {
      {kIOReturnNotAttached, 0xe00002d9}, {kIOReturnNotOpen, 0xe00002cd},  {kIOReturnExclusiveAccess, 0xe00002c5},
      {kIOReturnNotFound, 0xe00002f0},    {kIOReturnNoMemory, 0xe00002bd}, {kIOReturnBadArgument, 0xe00002c2},
  };
  for (const auto& c : cases) EXPECT_EQ(static_cast<uint32_t>(c.code), c.value);
  EXPECT_EQ(kIOReturnSuccess, 0);
}

// Counts its frees through a flag the test owns.
class Tracked : public OSObject {
 public:
  explicit Tracked(bool* freed) : freed_(freed) {}

 protected:
  void free() override {
    *freed_ = true;
    OSObject::free();
  }

 private:
  bool* freed_;
};

TEST(KernelShimTest, AnArrayHoldsAReferenceToEachObjectUntilRemoved) {
  bool freed = false;
  auto* object = new Tracked(&freed);
  OSArray* array = OSArray::withCapacity(1);
  ASSERT_TRUE(array->setObject(object));
  EXPECT_FALSE(array->setObject(nullptr));
  object->release();
  EXPECT_FALSE(freed);
  EXPECT_EQ(array->getObject(0), object);
  EXPECT_EQ(array->getObject(1), nullptr);
  array->removeObject(0);
  EXPECT_TRUE(freed);
  EXPECT_EQ(array->getCount(), 0u);

  bool freedWithArray = false;
  auto* kept = new Tracked(&freedWithArray);
  array->setObject(kept);
  kept->release();
  array->release();
  EXPECT_TRUE(freedWithArray);
}

TEST(KernelShimTest, ADescriptorStaysWithinItsSpanAndItsMappingCanBeRefused) {
  std::vector<uint8_t> bytes(8, 0);
  IOMemoryDescriptor* descriptor = IOMemoryDescriptor::withAddress(bytes.data(), bytes.size(), kIODirectionIn);
  const uint8_t source[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  EXPECT_EQ(descriptor->writeBytes(6, source, sizeof source), 2u);
  EXPECT_EQ(descriptor->writeBytes(8, source, 1), 0u);
  EXPECT_EQ(bytes, (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 1, 2}));
  uint8_t back[4] = {};
  EXPECT_EQ(descriptor->readBytes(5, back, sizeof back), 3u);
  EXPECT_EQ(back[2], 2);

  IOMemoryMap* map = descriptor->map();
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(map->getAddress(), bytes.data());
  EXPECT_EQ(map->getLength(), 8u);
  map->release();
  descriptor->refuseMappingForTesting();
  EXPECT_EQ(descriptor->map(), nullptr);
  descriptor->release();
  EXPECT_EQ(IOMemoryDescriptor::withAddress(nullptr, 1, kIODirectionIn), nullptr);
}

TEST(KernelShimTest, AllocationsFailFromTheSizeATestNames) {
  setIOMallocFailureForTesting(4096);
  KernelBuffer small(4095);
  KernelBuffer large(4096);
  KernelBuffer empty(0);
  setIOMallocFailureForTesting(0);
  EXPECT_TRUE(small.valid());
  EXPECT_EQ(small.length(), 4095u);
  EXPECT_FALSE(large.valid());
  EXPECT_EQ(large.data(), nullptr);
  EXPECT_TRUE(empty.valid());
  KernelBuffer again(4096);
  EXPECT_TRUE(again.valid());
}

class PlainService : public IOService {
 public:
  static PlainService* make() {
    auto* service = new PlainService();
    service->init();
    return service;
  }
  int stops = 0;
  void stop(IOService* provider) override {
    ++stops;
    IOService::stop(provider);
  }
};

TEST(KernelShimTest, AServiceAdmitsOneClientAndTerminationStopsAndDetachesIt) {
  PlainService* provider = PlainService::make();
  PlainService* service = PlainService::make();
  PlainService* first = PlainService::make();
  PlainService* second = PlainService::make();
  EXPECT_FALSE(service->attach(nullptr));
  ASSERT_TRUE(service->attach(provider));
  ASSERT_TRUE(service->start(provider));

  EXPECT_TRUE(service->open(first));
  EXPECT_TRUE(service->open(first));
  EXPECT_FALSE(service->open(second));
  EXPECT_TRUE(service->isOpen(first));
  EXPECT_FALSE(service->isOpen(second));
  service->close(second);
  EXPECT_TRUE(service->isOpen());
  service->close(first);
  EXPECT_TRUE(service->open(second));

  EXPECT_TRUE(service->terminate());
  EXPECT_TRUE(service->isInactive());
  EXPECT_EQ(service->stops, 1);
  EXPECT_EQ(service->getProvider(), nullptr);
  EXPECT_FALSE(service->open(first));
  for (PlainService* s : {provider, service, first, second}) s->release();
}

TEST(KernelShimTest, ATextObjectKeepsItsCopy) {
  char name[] = "disk";
  OSString* text = OSString::withCString(name);
  name[0] = 'X';
  EXPECT_STREQ(text->getCStringNoCopy(), "disk");
  EXPECT_EQ(text->getLength(), 4u);
  text->release();
  EXPECT_EQ(OSString::withCString(nullptr), nullptr);
}

}  // namespace
