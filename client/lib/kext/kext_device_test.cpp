/*
 * Drives KextDevice against real files in a temporary folder, with real caches and the real path
 * lookup. The fixture copies the template into a resource folder before each test, and its helpers
 * set up a new disk and read from it. Tests then look at the results from several sides: return
 * codes, the caches' own text, file sizes on disk and captured log lines. Resume tests first lay
 * down index and data files, either through a device that is then deinitialized or through the
 * cache classes directly.
 */
#include <korvi-daemon/kext/kext_device.h>

#include <openssl/evp.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <korvi-daemon/service/paths_impl.h>
#include <korvi-daemon/testing/disk_bytes.h>
#include <korvi-daemon/testing/log_capture.h>
#include <korvi-daemon/utility/paths.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/scoped_env.h>
#include <tolvkit/testing/temp_dir.h>

namespace {

constexpr uint64_t kGiB = uint64_t{1} << 30;
constexpr uint64_t kDiskSize = 100 * kGiB;
// Length of the default interval, and so also the first offset that the interval cache does not
// cover.
constexpr uint64_t kFirstTenMiB = 0xa00000;

// The MD5 of a file's bytes by OpenSSL, apart from the daemon's digest code.
std::string md5Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_md5(), nullptr);
  std::string hex;
  static const char* digits = "0123456789abcdef";
  for (unsigned int i = 0; i < size; ++i) {
    // High half of the byte first: 0xa3 becomes "a3", and the 16 bytes of an MD5 become 32
    // characters.
    hex += digits[digest[i] >> 4];
    hex += digits[digest[i] & 15];
  }
  return hex;
}

// Space really taken on disk, which tells a sparse file from a full one where the file size
// cannot. st_blocks counts units of 512 bytes here, whatever the file system's own block size.
uint64_t allocatedBytes(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0);
  return static_cast<uint64_t>(status.st_blocks) * 512;
}

// A daemon whose resource folder holds the shipped template, found through the real Paths.
class KextDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(resources());
    std::filesystem::copy_file(KORVI_GPT_HEADER, resources() + "/gpt_header");
    // Comes after folderEnv_ has set the environment variable, since members are constructed
    // before SetUp runs.
    Paths::getInstance().initialize(new PathsImpl);
  }
  void TearDown() override { Paths::getInstance().initialize(nullptr); }

  std::string resources() const { return dir_.file("resources"); }
  // Two levels below a folder that does not exist yet, so initialize has to create the parents
  // too.
  std::string folder() const { return dir_.file("cache/image-1/version-1"); }
  std::string templateBytes() const { return tolvkit::testing::readFile(KORVI_GPT_HEADER); }
  // A new disk of `size` bytes set up as the image pipeline does.
  void makeNewDisk(KextDevice& device, uint64_t size = kDiskSize) {
    // A failed ASSERT leaves only this helper, not the test that called it, and it needs the void
    // return type.
    ASSERT_EQ(device.initialize(folder(), size), 0);
    ASSERT_EQ(device.initializeCache(size, "14.4.1", {}), 0);
  }
  // Passes `length` as both the wanted and the largest length. `out` gets the bytes delivered on a
  // hit and becomes empty on a miss or failure.
  int read(KextDevice& device, uint64_t offset, uint64_t length, std::string* out = nullptr) {
    std::vector<char> buf(length);
    uint64_t read_length = 0;
    const int rc = device.readContent(offset, length, length, read_length, buf.data());
    if (out != nullptr) *out = std::string(buf.data(), rc == 1 ? read_length : 0);
    return rc;
  }

  tolvkit::testing::TempDir dir_;
  // Declared after dir_ because its initializer uses it; members are constructed in the order of
  // their declaration.
  tolvkit::testing::ScopedEnv folderEnv_{PathsImpl::kDaemonFolderEnv, dir_.file("resources")};
  korvi::testing::LogCapture log_;
};

// initializeCache refuses a template with another digest, so replacing the file means changing
// both constants with it.
TEST_F(KextDeviceTest, TheDigestConstantIsTheShippedTemplatesMd5) {
  const std::string bytes = templateBytes();
  EXPECT_EQ(bytes.size(), KextDevice::kTemplateSize);
  EXPECT_EQ(md5Hex(bytes), KextDevice::kTemplateMd5);
}

TEST_F(KextDeviceTest, ANewDiskHasASparseImageAndTheTemplateInItsIntervalCache) {
  KextDevice device;
  makeNewDisk(device);
  const std::string image = folder() + "/image";
  EXPECT_EQ(std::filesystem::file_size(image), kDiskSize);
  EXPECT_LT(allocatedBytes(image), uint64_t{1} << 20);
  EXPECT_EQ(std::filesystem::file_size(folder() + "/interval_data"), kFirstTenMiB);
  EXPECT_EQ(std::filesystem::file_size(folder() + "/small_write_data"), kDiskSize);
  EXPECT_LT(allocatedBytes(folder() + "/small_write_data"), uint64_t{1} << 20);
  ASSERT_EQ(device.getCaches().size(), 2u);
  EXPECT_EQ(device.getCaches()[0]->toString(), "IntervalCache\n0\t10485760\t0\n");
  // Half a percent of 100 GiB is 512 MiB, so the 1 GiB floor applies.
  EXPECT_EQ(device.getCaches()[1]->toString(), "SmallWriteCache\nLimit: 1073741824\nrecord count: 0\n");
  EXPECT_TRUE(log_.contains("=====get interval offset:0, length:10485760"));

  std::string got;
  ASSERT_EQ(read(device, 0, 4096, &got), 1);
  EXPECT_EQ(got, templateBytes());
  // Nothing was written here after the seeding, yet it is a hit: the interval cache answers for
  // its whole range from the start, with zeros where no data went.
  ASSERT_EQ(read(device, 4096, 4096, &got), 1);
  EXPECT_EQ(got, std::string(4096, '\0'));
  // The first byte past the range [0, 10485760), so no cache has it and the result is 0, not an
  // error.
  EXPECT_EQ(read(device, kFirstTenMiB, 4096), 0);
  EXPECT_EQ(device.getReadStat().total_count, 3);
  EXPECT_EQ(device.getReadStat().hit_count, 2);
  EXPECT_EQ(device.getReadStat().hit_length, 8192u);

  // A small write past the interval is answered by the small-write cache from then on.
  const std::string bytes = korvi::testing::patternBytes(4096, 1);
  // The interval cache lets this offset pass without failing, or the walk would end before the
  // small-write cache. The cast is there because the interface takes a plain char pointer.
  ASSERT_EQ(device.writeContent(kFirstTenMiB, 4096, const_cast<char*>(bytes.data())), 0);
  ASSERT_EQ(read(device, kFirstTenMiB, 4096, &got), 1);
  EXPECT_EQ(got, bytes);
  EXPECT_EQ(device.deinitialize(), 0);
}

TEST_F(KextDeviceTest, TheSmallWriteLimitIsHalfAPercentOfTheDiskAndAtLeastOneGiB) {
  struct Case {
    uint64_t size;
    uint64_t limit;
  };
  // 200 GiB is the turning point, where half a percent equals the floor: 100 GiB / 100 = 1 GiB.
  // For 1000 bytes the share is 500 / 100 = 5, far below the floor.
  for (const Case& c : {Case{0, kGiB}, Case{100 * kGiB, kGiB}, Case{200 * kGiB, kGiB}, Case{300 * kGiB, 1610612736},
                        Case{400 * kGiB, 2 * kGiB}, Case{1000, kGiB}}) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(KextDevice::getSmallWriteCacheLimit(c.size), c.limit);
  }
  KextDevice device;
  makeNewDisk(device, 400 * kGiB);
  EXPECT_EQ(device.getCaches()[1]->toString(), "SmallWriteCache\nLimit: 2147483648\nrecord count: 0\n");
}

TEST_F(KextDeviceTest, AMissingOrForeignTemplateFailsTheSetUp) {
  KextDevice device;
  ASSERT_EQ(device.initialize(folder(), kDiskSize), 0);
  std::filesystem::remove(resources() + "/gpt_header");
  EXPECT_EQ(device.initializeCache(kDiskSize, "", {}), -1);
  EXPECT_TRUE(log_.contains("template file md5 not correct ''"));

  // As long as the real template, so it is the digest and not the length that turns it down.
  const std::string foreign(4096, 'g');
  tolvkit::testing::writeFile(resources() + "/gpt_header", foreign);
  EXPECT_EQ(device.initializeCache(kDiskSize, "", {}), -1);
  EXPECT_TRUE(log_.contains("template file md5 not correct '" + md5Hex(foreign) + "'"));
  EXPECT_TRUE(device.getCaches().empty());
  // The digest is checked before a cache is made, so a refused template leaves no cache files
  // behind.
  EXPECT_FALSE(std::filesystem::exists(folder() + "/interval_data"));
}

TEST_F(KextDeviceTest, AResumedDiskReopensThePairsItsFolderHolds) {
  std::filesystem::create_directories(folder());
  // Only the small-write pair, for a disk of 400 GiB whatever size the caller names.
  {
    SmallWriteCache cache(folder() + "/small_write_index", folder() + "/small_write_data");
    cache.setDiskSize(400 * kGiB);
    ASSERT_EQ(cache.initDataFile(), 0);
    ASSERT_EQ(cache.flushIndexFile(), 0);
  }
  // An index without its data folder: the resume must pass over the LRU cache rather than fail.
  tolvkit::testing::writeFile(folder() + "/lru_index", "");
  {
    KextDevice device;
    ASSERT_EQ(device.initializeCbt(folder(), kDiskSize), 0);
    ASSERT_EQ(device.getCaches().size(), 1u);
    EXPECT_EQ(device.getCaches()[0]->toString(), "SmallWriteCache\nLimit: 2147483648\nrecord count: 0\n");
    // The folder held no image, so the resume made one of the size the caller named.
    EXPECT_EQ(std::filesystem::file_size(folder() + "/image"), kDiskSize);
    EXPECT_EQ(device.deinitialize(), 0);
  }
  // With every pair present they come back in the order interval, dynamic interval, small write, LRU.
  std::filesystem::create_directory(folder() + "/lru_data_folder");
  for (const char* name : {"interval", "dynamic_interval"}) {
    IntervalCache cache(folder() + "/" + name + "_index", folder() + "/" + name + "_data");
    cache.setIntervals({{0, 4096}});
    ASSERT_EQ(cache.initDataFile(), 0);
    ASSERT_EQ(cache.flushIndexFile(), 0);
  }
  KextDevice device;
  ASSERT_EQ(device.initializeCbt(folder(), kDiskSize), 0);
  std::vector<std::string> kinds;
  for (MacCache* cache : device.getCaches()) kinds.push_back(cache->toString().substr(0, 8));
  EXPECT_EQ(kinds, (std::vector<std::string>{"Interval", "Interval", "SmallWri", "LRUCache"}));
  EXPECT_EQ(device.getCaches()[3]->toString(), "LRUCache\nm_max_usage: 1073741824\n");

  // A broken index gives the resume up.
  tolvkit::testing::writeFile(folder() + "/dynamic_interval_index", "short");
  KextDevice broken;
  EXPECT_EQ(broken.initializeCbt(folder(), kDiskSize), -1);
  EXPECT_TRUE(log_.contains("openIndexFile dynamic inteval cache failed"));
  // The interval cache was resumed before the failing pair and stays listed. The dynamic one is
  // owned but was not added, and deinitialize releases both.
  EXPECT_EQ(broken.getCaches().size(), 1u);
  EXPECT_EQ(broken.deinitialize(), 0);
}

TEST_F(KextDeviceTest, AnExistingImageKeepsItsContent) {
  std::filesystem::create_directories(folder());
  tolvkit::testing::writeFile(folder() + "/image", "earlier bytes");
  KextDevice device;
  ASSERT_EQ(device.initialize(folder(), kDiskSize), 0);
  EXPECT_EQ(device.deinitialize(), 0);
  // Still 13 bytes, although the device was set up for 100 GiB: an image that exists is not
  // extended.
  EXPECT_EQ(tolvkit::testing::readFile(folder() + "/image"), "earlier bytes");
}

// A disk of no bytes is refused by every set-up before anything is made for it.
TEST_F(KextDeviceTest, ADiskOfSizeZeroIsRefused) {
  const std::vector<std::pair<const char*, std::function<int(KextDevice&)>>> setUps = {
      {"new", [this](KextDevice& device) { return device.initialize(folder(), 0); }},
      {"resumed", [this](KextDevice& device) { return device.initializeCbt(folder(), 0); }},
      {"size only", [](KextDevice& device) { return device.initialize(0); }},
  };
  for (const auto& [what, setUp] : setUps) {
    SCOPED_TRACE(what);
    // The log is shared by the three rounds, so only the growth since this point belongs to the
    // current one.
    const size_t before = log_.count("refuse a virtual disk of size 0");
    KextDevice device;
    EXPECT_EQ(setUp(device), -1);
    // The size is refused before initialize creates the folder.
    EXPECT_FALSE(std::filesystem::exists(folder()));
    EXPECT_EQ(log_.count("refuse a virtual disk of size 0") - before, 1u) << log_.text();
  }
}

TEST_F(KextDeviceTest, ASizeOnlyDeviceRefusesEveryContentOperation) {
  KextDevice device;
  ASSERT_EQ(device.initialize(8 * kGiB), 0);
  EXPECT_EQ(device.getSize(), 8 * kGiB);
  EXPECT_EQ(device.getDeviceId(), -1);
  char buf[16] = {};
  uint64_t read_length = 0;
  EXPECT_EQ(device.writeContent(0, 16, buf), -1);
  EXPECT_EQ(device.updateContent(0, 16, buf), -1);
  EXPECT_EQ(device.readContent(0, 16, 16, read_length, buf), -1);
  EXPECT_EQ(device.initializeCache(8 * kGiB, "", {}), -1);
  EXPECT_EQ(device.resumeCache(), -1);
  EXPECT_EQ(device.checkCache(), -1);
  // With no image and no caches there is nothing to flush, so this succeeds where the content
  // calls fail.
  EXPECT_EQ(device.deinitialize(), 0);
}

TEST_F(KextDeviceTest, AFailedIndexWriteStillReleasesEveryCache) {
  KextDevice device;
  makeNewDisk(device, 4 * kGiB);
  // Writes the indexes of the two new caches, so that the resume below finds them next to the LRU
  // pair and lists three.
  device.deinitialize();
  std::filesystem::create_directory(folder() + "/lru_data_folder");
  tolvkit::testing::writeFile(folder() + "/lru_index", "");
  ASSERT_EQ(device.initializeCbt(folder(), 4 * kGiB), 0);
  ASSERT_EQ(device.getCaches().size(), 3u);
  const std::string fetched = korvi::testing::patternBytes(8192, 2);
  // Offset 1 GiB lies far outside the interval, and update is the call that puts data into the LRU
  // cache.
  ASSERT_EQ(device.updateContent(1 << 30, fetched.size(), const_cast<char*>(fetched.data())), 0);
  // A folder in the index's place: not even root can write it as a file.
  std::filesystem::remove(folder() + "/small_write_index");
  std::filesystem::create_directory(folder() + "/small_write_index");

  // The small-write index fails second of three, so the flush of the LRU cache after it shows that
  // the failure did not end the work.
  EXPECT_EQ(device.deinitialize(), -1);
  EXPECT_TRUE(device.getCaches().empty());
  EXPECT_TRUE(log_.contains("flushIndexFile: fopen failed"));
  // The LRU cache after it was flushed all the same.
  EXPECT_EQ(tolvkit::testing::readFile(folder() + "/lru_index"),
            korvi::testing::littleEndian64(1 << 30) + korvi::testing::littleEndian64(8192));
}

TEST_F(KextDeviceTest, StatisticsShowTheTemplateWriteAsOneHit) {
  KextDevice device;
  makeNewDisk(device);
  // The only request the device itself counts, hence (1, 512) overall. The seeding write went
  // straight to the interval cache and shows only in that cache's write figures, as (1, 4096).
  EXPECT_EQ(read(device, 0, 512), 1);
  device.cacheStatDump();
  EXPECT_TRUE(
      log_.contains("Overall stat:\t(total_count, total_length): (1, 512)\n\t(hit_count, hit_length): (1, 512)\n"
                    "*******************IntervalCache\n0\t10485760\t0\n-write_stat:\n"
                    "\t(total_count, total_length): (1, 4096)\n\t(hit_count, hit_length): (1, 4096)\n"));
  EXPECT_TRUE(log_.contains("*******************SmallWriteCache\nLimit: 1073741824\nrecord count: 0\n-write_stat:\n"));
  device.setDeviceId(7);
  device.setRemove(true);
  device.deviceStatDump();
  EXPECT_TRUE(log_.contains("is_remove: 1m_device_id: 7m_folder: " + folder() + "m_size: 107374182400"));
  const std::string name = device.getMediaName();
  EXPECT_EQ(name.size(), 6u);
  EXPECT_EQ(name.find_first_not_of("0123456789"), std::string::npos);
}

TEST_F(KextDeviceTest, WhatWasWrittenReadsBackAfterAResume) {
  const std::string inside = korvi::testing::patternBytes(0x4000, 3);
  const std::string outside = korvi::testing::patternBytes(4096, 4);
  {
    KextDevice device;
    makeNewDisk(device);
    ASSERT_EQ(device.writeContent(8192, inside.size(), const_cast<char*>(inside.data())), 0);
    // 20 times 10 MiB is offset 200 MiB, which only the small-write cache can keep; the write at
    // 8192 ends at 24576, well inside the interval.
    ASSERT_EQ(device.writeContent(20 * kFirstTenMiB, outside.size(), const_cast<char*>(outside.data())), 0);
    ASSERT_EQ(device.deinitialize(), 0);
  }
  // The first device is deinitialized and gone by now, so what reads back can only come from the
  // files.
  KextDevice device;
  ASSERT_EQ(device.initializeCbt(folder(), kDiskSize), 0);
  ASSERT_EQ(device.getCaches().size(), 2u);
  std::string got;
  ASSERT_EQ(read(device, 0, 4096, &got), 1);
  EXPECT_EQ(got, templateBytes());
  ASSERT_EQ(read(device, 8192, inside.size(), &got), 1);
  EXPECT_EQ(got, inside);
  ASSERT_EQ(read(device, 20 * kFirstTenMiB, outside.size(), &got), 1);
  EXPECT_EQ(got, outside);
  // Starts right where the stored run ends, so the resumed cache must not claim more than was
  // written.
  EXPECT_EQ(read(device, 20 * kFirstTenMiB + 4096, 512), 0);
}

TEST_F(KextDeviceTest, CheckComparesTheCachesWithTheImage) {
  KextDevice device;
  makeNewDisk(device);
  // The image is still all zeros where the interval cache holds the template.
  EXPECT_EQ(device.checkCache(), -1);
  EXPECT_TRUE(log_.contains("check cache failed"));
  std::string header = templateBytes();
  device.writeImage(0, header.size(), header.data());
  // Now both hold the template at offset 0 and zeros in the rest of the interval, and the
  // small-write cache has nothing to compare.
  EXPECT_EQ(device.checkCache(), 0);
  std::vector<char> back(4096);
  // Goes through the stream that checkCache reopened, which must still be usable after the
  // comparison.
  device.readImage(0, back.size(), back.data());
  EXPECT_EQ(std::string(back.data(), back.size()), header);
  EXPECT_EQ(device.deinitialize(), 0);
}

}  // namespace
