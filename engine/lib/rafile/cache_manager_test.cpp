#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <tolvdedup-engine/rafile/cache_manager.h>
#include <tolvdedup-engine/testing/golden_file.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/log/logger.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/raised_message.h>
#include <tolvkit/testing/temp_dir.h>

namespace {

using DedupEngine::CACHE_DATA_SIZE;
using DedupEngine::CacheManager;

// Block i of the tests holds byte (i * 7 + j) mod 256 at j, as the golden script writes it.
std::string cacheBlock(uint64_t index) {
  std::string block(CACHE_DATA_SIZE, '\0');
  for (size_t j = 0; j < block.size(); ++j) block[j] = static_cast<char>((index * 7 + j) & 0xFF);
  return block;
}

class CacheManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Logger::Initialize(Logger::TYPE_FILE, dir_.file("engine.log"), "", "", 10, Logger::THREAD_SAFE), 0);
  }
  void TearDown() override { Logger::Destroy(); }

  tolvkit::Path base() const { return tolvkit::Path(dir_.file("disk")); }
  std::string file(const char* postfix) const { return dir_.file("disk") + postfix; }
  bool exists(const char* postfix) const { return std::filesystem::exists(file(postfix)); }
  std::string logText() const { return tolvkit::testing::readFile(dir_.file("engine.log")); }
  static std::string readBlock(CacheManager& cache, uint64_t offset, bool ref) {
    std::string out(CACHE_DATA_SIZE, '\0');
    return cache.get(offset, out.data(), out.size(), ref) ? out : "<miss>";
  }
  // One byte of a file changed in place.
  void flipByte(const char* postfix, size_t at) const {
    std::string bytes = tolvkit::testing::readFile(file(postfix));
    bytes.at(at) ^= 0x20;
    tolvkit::testing::writeFile(file(postfix), bytes);
  }

  // Saved as version 7 on reference 5: Reference blocks 0 and 1 (from version 5), and a
  // Current block 0 that rewrote block 0.
  void saveTwoVersions() {
    {
      CacheManager first(base(), 5, 0);
      first.set(0, cacheBlock(0).data(), CACHE_DATA_SIZE);
      first.set(CACHE_DATA_SIZE, cacheBlock(1).data(), CACHE_DATA_SIZE);
      first.save();
    }
    CacheManager second(base(), 7, 5);
    ASSERT_TRUE(second.has(0, true));
    second.set(0, cacheBlock(9).data(), CACHE_DATA_SIZE);
    second.save();
  }

  tolvkit::testing::TempDir dir_;
};

TEST_F(CacheManagerTest, SavedMetaMatchesTheGoldenBytes) {
  {
    CacheManager cache(base(), 7, 5);
    for (uint64_t i = 0; i < 4; ++i) cache.set(i * CACHE_DATA_SIZE, cacheBlock(i).data(), CACHE_DATA_SIZE);
    EXPECT_EQ(readBlock(cache, 0, false), cacheBlock(0));
    flipByte(".data.tmp", 3 * CACHE_DATA_SIZE + 5);
    EXPECT_EQ(readBlock(cache, 3 * CACHE_DATA_SIZE, false), "<miss>");  // freed
    cache.save();

    EXPECT_EQ(tolvkit::testing::readFile(file(".meta")),
              DedupEngine::testing::readGolden(__FILE__, "cache_meta_saved.meta"));
    EXPECT_FALSE(exists(".data.tmp"));
    EXPECT_FALSE(exists(".meta.tmp"));
    const std::string data = tolvkit::testing::readFile(file(".data"));
    ASSERT_EQ(data.size(), 3 * CACHE_DATA_SIZE);
    EXPECT_EQ(data.substr(CACHE_DATA_SIZE, CACHE_DATA_SIZE), cacheBlock(1));
    // The current slots moved to ".data": reading them as current blocks of this run now misses.
    EXPECT_EQ(readBlock(cache, CACHE_DATA_SIZE, false), "<miss>");
    EXPECT_EQ(cache.freeCount(), 2U);
  }
  struct stat st {};
  ASSERT_EQ(::stat(file(".meta").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  ASSERT_EQ(::stat(file(".data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);
}

TEST_F(CacheManagerTest, VersionRuleOfTheNextRun) {
  struct Case {
    uint64_t refVersion;
    bool logsDrop;
    std::string block0Ref;  // what a reference read of block 0 gives
    size_t used;
    bool filesKept;
  };
  const Case cases[] = {
      {5, true, cacheBlock(0), 2, true},   // still on 5: this run drops what 7 wrote
      {7, false, cacheBlock(9), 2, true},  // based on 7: its blocks become the reference
      {6, false, "<miss>", 0, false},      // neither: the whole cache goes
      {0, false, "<miss>", 0, true},       // no reference: the file is ignored
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refVersion);
    saveTwoVersions();
    const size_t logBefore = logText().size();
    CacheManager cache(base(), 8, c.refVersion);
    EXPECT_EQ(logText().substr(logBefore).find("CacheManager drop last version: 7") != std::string::npos, c.logsDrop);
    EXPECT_FALSE(cache.has(0, false));
    EXPECT_EQ(cache.usedCount(), c.used);
    EXPECT_EQ(readBlock(cache, 0, true), c.block0Ref);
    if (c.used != 0) {
      EXPECT_EQ(readBlock(cache, CACHE_DATA_SIZE, true), cacheBlock(1));
    }
    EXPECT_EQ(exists(".meta"), c.filesKept);
    EXPECT_EQ(exists(".data"), c.filesKept);
  }
}

TEST_F(CacheManagerTest, UnusableMetaIsDroppedAndConstructionSucceeds) {
  struct Case {
    const char* name;
    size_t flipAt;  // byte of ".meta" changed, or 0 to cut the file to its header
    const char* logged;
  };
  const Case cases[] = {
      {"payload byte", 70, "meta crc check fail"},
      {"header byte", 20, "Invalid header crc["},
      {"no payload", 0, "empty meta record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    saveTwoVersions();
    if (c.flipAt == 0) {
      tolvkit::testing::writeFile(file(".meta"), tolvkit::testing::readFile(file(".meta")).substr(0, 64));
    } else {
      flipByte(".meta", c.flipAt);
    }
    const size_t logBefore = logText().size();
    CacheManager cache(base(), 8, 7);
    const std::string logged = logText().substr(logBefore);
    EXPECT_NE(logged.find("exception occur, drop cache: "), std::string::npos) << logged;
    EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
    EXPECT_EQ(cache.usedCount(), 0U);
    EXPECT_FALSE(exists(".meta"));
    EXPECT_FALSE(exists(".data"));
    // The dropped cache still works.
    cache.set(0, cacheBlock(3).data(), CACHE_DATA_SIZE);
    EXPECT_EQ(readBlock(cache, 0, false), cacheBlock(3));
  }
}

TEST_F(CacheManagerTest, CorruptReferenceSlotIsFreedAndReusedFirst) {
  {
    CacheManager first(base(), 5, 0);
    first.set(0, cacheBlock(0).data(), CACHE_DATA_SIZE);
    first.set(CACHE_DATA_SIZE, cacheBlock(1).data(), CACHE_DATA_SIZE);
    first.save();
  }
  flipByte(".data", CACHE_DATA_SIZE + 1);
  CacheManager cache(base(), 6, 5);
  EXPECT_EQ(cache.freeCount(), 0U);
  EXPECT_FALSE(cache.update(CACHE_DATA_SIZE, cacheBlock(2).data(), 4096));  // a reference block is not patched
  EXPECT_EQ(readBlock(cache, CACHE_DATA_SIZE, true), "<miss>");
  EXPECT_EQ(cache.freeCount(), 1U);
  EXPECT_NE(logText().find("CacheMeta readData check crc fail"), std::string::npos);

  cache.set(5 * CACHE_DATA_SIZE, cacheBlock(5).data(), CACHE_DATA_SIZE);
  EXPECT_EQ(cache.freeCount(), 0U);
  EXPECT_EQ(tolvkit::testing::readFile(file(".data.tmp")).size(), 2 * CACHE_DATA_SIZE);  // slot 1 again
  EXPECT_TRUE(cache.update(5 * CACHE_DATA_SIZE + 4096, std::string(4096, 'u').data(), 4096));
  std::string expected = cacheBlock(5);
  expected.replace(4096, 4096, std::string(4096, 'u'));
  EXPECT_EQ(readBlock(cache, 5 * CACHE_DATA_SIZE, false), expected);
}

TEST_F(CacheManagerTest, RefusedBlocks) {
  CacheManager cache(base(), 1, 0);
  const std::string block = cacheBlock(0);
  using tolvkit::testing::messageTail;
  using tolvkit::testing::raisedMessage;
  EXPECT_EQ(messageTail(raisedMessage<tolvkit::exception::InvalidArgument>(
                [&] { cache.set(4096, block.data(), CACHE_DATA_SIZE); })),
            "offset[4096] should be aligned with 131072");
  EXPECT_EQ(messageTail(raisedMessage<tolvkit::exception::InvalidArgument>([&] { cache.set(0, block.data(), 4096); })),
            "size[4096] should been 131072");
  cache.set(0, block.data(), CACHE_DATA_SIZE);
  EXPECT_EQ(messageTail(raisedMessage<tolvkit::exception::InvalidArgument>(
                [&] { cache.set(0, block.data(), CACHE_DATA_SIZE); })),
            "offset[0] already set");
  char out[16];
  EXPECT_EQ(messageTail(raisedMessage<tolvkit::exception::InvalidArgument>(
                [&] { cache.get(CACHE_DATA_SIZE - 8, out, 16, false); })),
            "CacheMeta readData out of range: shift[131064], size[16]");
}

TEST_F(CacheManagerTest, SaveRaisesWhenTheRenameFails) {
  std::filesystem::create_directories(file(".meta") + "/occupied");
  CacheManager cache(base(), 2, 0);
  cache.set(0, cacheBlock(0).data(), CACHE_DATA_SIZE);
  EXPECT_THROW(cache.save(), tolvkit::exception::Exception);
  EXPECT_TRUE(std::filesystem::is_directory(file(".meta")));
  // The current block was not moved anywhere.
  EXPECT_EQ(readBlock(cache, 0, false), cacheBlock(0));
}

TEST(CacheMetaLRUTest, RecordSetRules) {
  using DedupEngine::CacheMeta;
  DedupEngine::CacheMetaLRU records;
  using Status = CacheMeta::VersionStatus;
  EXPECT_THROW(records.add(nullptr), tolvkit::exception::InvalidArgument);
  EXPECT_THROW(records.add(std::make_unique<CacheMeta>(0, 0, 0, Status::NotSet)), tolvkit::exception::InvalidArgument);
  EXPECT_THROW(records.pop(), tolvkit::exception::Exception);
  EXPECT_THROW(records.unset(7), tolvkit::exception::InvalidArgument);
  EXPECT_THROW(CacheMeta(0, 0, 0, static_cast<Status>(3)).getKey(), tolvkit::exception::Exception);

  for (uint32_t i = 0; i < DedupEngine::CACHE_DATA_COUNT; ++i) {
    records.add(std::make_unique<CacheMeta>(i, 9, i * CACHE_DATA_SIZE, Status::Current));
  }
  EXPECT_THROW(records.add(std::make_unique<CacheMeta>(0, 0, 0, Status::Reference)), tolvkit::exception::Exception);
  // A Current and a Reference record of one block have distinct keys.
  records.unset(CACHE_DATA_SIZE);
  records.add(std::make_unique<CacheMeta>(1, 0, 0, Status::Reference));
  EXPECT_TRUE(records.has(0));
  EXPECT_TRUE(records.has(1));
  ASSERT_NE(records.get(0, true), nullptr);  // block 0 becomes the newest
  auto oldest = records.pop();
  EXPECT_EQ(oldest->offset, 2 * CACHE_DATA_SIZE);
  auto freed = records.unset(3 * CACHE_DATA_SIZE);
  EXPECT_EQ(freed->dataIdx, 3U);
  EXPECT_EQ(freed->offset, 0U);
  EXPECT_EQ(freed->dataCrc, 0U);
  EXPECT_EQ(freed->status, Status::NotSet);
}

}  // namespace
