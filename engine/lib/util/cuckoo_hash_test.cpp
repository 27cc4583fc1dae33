#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include <tolvdedup-engine/util/cuckoo_hash.h>
#include <tolvdedup-engine/util/exception.h>

namespace ex = tolvkit::exception;
namespace dex = tolvkit::exception::DedupEngine;
using DedupEngine::CuckooHash;

namespace {

// A plain record store of fixed-size keys.
class Store : public DedupEngine::HashData {
 public:
  Store(uint8_t keySize, uint32_t capacity) : keySize_(keySize), capacity_(capacity), keys_(capacity * keySize) {}

  const uint8_t* getHashKey(uint32_t index) const override { return keys_.data() + size_t{index} * keySize_; }
  uint8_t hashKeySize() const override { return keySize_; }
  uint32_t getMaxHashNum() const override { return capacity_; }

  uint8_t* key(uint32_t index) { return keys_.data() + size_t{index} * keySize_; }
  // Key whose little-endian window at `offset` reads `value`; the rest is `fill`.
  void setWindow(uint32_t index, uint8_t offset, uint32_t value, uint8_t fill) {
    std::memset(key(index), fill, keySize_);
    for (int i = 0; i < 4; ++i) key(index)[offset + i] = static_cast<uint8_t>(value >> (8 * i));
  }

 private:
  uint8_t keySize_;
  uint32_t capacity_;
  std::vector<uint8_t> keys_;
};

TEST(CuckooHashTest, ConstructionChecks) {
  auto store = std::make_shared<Store>(32, 16384);
  EXPECT_EQ(CuckooHash(store, {0, 4}).slotCount(), 32768u);
  EXPECT_THROW(CuckooHash(std::make_shared<Store>(32, 3), {0, 4}), ex::InvalidArgument);
  EXPECT_THROW(CuckooHash(std::make_shared<Store>(32, 0), {0}), ex::InvalidArgument);
  EXPECT_THROW(CuckooHash(store, {0, 4, 8}), ex::InvalidArgument);
  EXPECT_THROW(CuckooHash(store, {}), ex::InvalidArgument);
  EXPECT_THROW(CuckooHash(store, {0, 1, 2, 3, 4}), ex::InvalidArgument);
  EXPECT_THROW(CuckooHash(nullptr, {0}), ex::InvalidArgument);
  try {
    CuckooHash(store, {0, 29});
    FAIL() << "not thrown";
  } catch (const ex::InvalidArgument& e) {
    EXPECT_NE(std::string(e.what()).find("invalid hash function[1][32]"), std::string::npos);
  }
  EXPECT_NO_THROW(CuckooHash(store, {28, 0, 1, 2}));
}

TEST(CuckooHashTest, FindInsertEraseAndConflicts) {
  auto store = std::make_shared<Store>(10, 64);
  std::mt19937 random(7);
  for (uint32_t i = 0; i < 64; ++i) {
    for (uint32_t b = 0; b < 10; ++b) store->key(i)[b] = static_cast<uint8_t>(random());
  }
  CuckooHash hash(store, {0, 6});
  EXPECT_EQ(hash.find(store->key(7)), std::make_pair(CuckooHash::NOT_FOUND, uint32_t{0}));
  ASSERT_TRUE(hash.insert(7));
  const auto [slot, record] = hash.find(store->key(7));
  EXPECT_EQ(record, 7u);
  EXPECT_EQ(hash.slotAt(slot) & 0x1FFFFFFF, 7u);
  EXPECT_NE(hash.slotAt(slot) & 0x80000000u, 0u);
  EXPECT_THROW(hash.insert(7), dex::DedupException);
  EXPECT_THROW(hash.insert(1u << 29), ex::InvalidArgument);

  // A record whose key another record already indexes: insert refuses, erase keeps the other.
  std::memcpy(store->key(8), store->key(7), 10);
  EXPECT_THROW(hash.insert(8), dex::DedupException);
  EXPECT_FALSE(hash.erase(8));
  EXPECT_EQ(hash.find(store->key(7)).second, 7u);
  EXPECT_FALSE(hash.erase(9));  // never inserted
  EXPECT_TRUE(hash.erase(7));
  EXPECT_EQ(hash.find(store->key(7)).first, CuckooHash::NOT_FOUND);
  EXPECT_EQ(hash.size().first, 0u);

  for (uint32_t i = 10; i < 40; ++i) ASSERT_TRUE(hash.insert(i)) << i;
  const auto [used, perFunction] = hash.size();
  EXPECT_EQ(used, 30u);
  EXPECT_EQ(perFunction.size(), 2u);
  EXPECT_EQ(perFunction[0] + perFunction[1], 30u);
  for (uint32_t i = 10; i < 40; ++i) EXPECT_EQ(hash.find(store->key(i)).second, i);
}

TEST(CuckooHashTest, DisplacementMovesTheLastCandidatesOccupant) {
  // 4 records, 8 slots; function 0 reads bytes 0-3, function 1 bytes 4-7.
  auto store = std::make_shared<Store>(8, 4);
  auto setKey = [&](uint32_t index, uint32_t h0, uint32_t h1) {
    for (int i = 0; i < 4; ++i) {
      store->key(index)[i] = static_cast<uint8_t>(h0 >> (8 * i));
      store->key(index)[4 + i] = static_cast<uint8_t>(h1 >> (8 * i));
    }
  };
  setKey(0, 1, 2);      // slots 1 | 2
  setKey(1, 2, 5);      // slots 2 | 5
  setKey(2, 1, 2 + 8);  // slots 1 | 2 (masked), a different key
  CuckooHash hash(store, {0, 4});
  ASSERT_TRUE(hash.insert(0));  // slot 1, function 0
  ASSERT_TRUE(hash.insert(1));  // slot 2, function 0
  ASSERT_TRUE(hash.insert(2));  // both taken: into slot 2 with function 1, record 1 moves to slot 5
  EXPECT_EQ(hash.slotAt(2), 0x80000000u | 1u << 29 | 2u);
  EXPECT_EQ(hash.slotAt(5), 0x80000000u | 1u << 29 | 1u);
  EXPECT_EQ(hash.slotAt(1), 0x80000000u | 0u);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(hash.find(store->key(i)).second, i);
}

TEST(CuckooHashTest, FailedInsertLeavesEveryEarlierRecordFindable) {
  // Three distinct keys that all hash to slot 3 (function 0) and slot 4 (function 1).
  auto store = std::make_shared<Store>(8, 8);
  for (uint32_t i = 0; i < 8; ++i) {
    std::memset(store->key(i), 0, 8);
    store->key(i)[0] = 3;
    store->key(i)[4] = static_cast<uint8_t>(4 + 16 * i);
  }
  CuckooHash hash(store, {0, 4});
  ASSERT_TRUE(hash.insert(0));
  ASSERT_TRUE(hash.insert(1));
  EXPECT_FALSE(hash.insert(2));
  EXPECT_EQ(hash.find(store->key(0)).second, 0u);
  EXPECT_EQ(hash.find(store->key(1)).second, 1u);
  EXPECT_EQ(hash.find(store->key(2)).first, CuckooHash::NOT_FOUND);
  EXPECT_EQ(hash.size().first, 2u);
}

TEST(CuckooHashTest, ReplaceKeepsFunctionAndChecksItsBounds) {
  auto store = std::make_shared<Store>(8, 4);
  store->setWindow(0, 0, 1, 0);
  store->setWindow(1, 0, 1, 1);  // same function-0 slot, different key
  CuckooHash hash(store, {0, 4});
  ASSERT_TRUE(hash.insert(0));
  ASSERT_TRUE(hash.insert(1));
  const uint32_t slot = hash.find(store->key(1)).first;
  const uint32_t before = hash.slotAt(slot);
  hash.replace(slot, 3);
  EXPECT_EQ(hash.slotAt(slot), (before & 0xE0000000u) | 3u);
  uint32_t freeSlot = 0;
  while (hash.slotAt(freeSlot) != 0) ++freeSlot;
  EXPECT_THROW(hash.replace(freeSlot, 3), ex::InvalidArgument);
  try {
    hash.replace(hash.slotCount(), 3);
    FAIL() << "not thrown";
  } catch (const ex::InvalidArgument& e) {
    EXPECT_NE(std::string(e.what()).find("No entry at pos[8]"), std::string::npos);
  }
  EXPECT_THROW(hash.replace(0xFFFFFFFFu, 3), ex::InvalidArgument);
  EXPECT_THROW(hash.replace(slot, 1u << 29), ex::InvalidArgument);
  EXPECT_EQ(hash.slotAt(slot), (before & 0xE0000000u) | 3u);
}

TEST(CuckooHashTest, MakeHashFuncCyclesThroughEveryPair) {
  const std::vector<std::pair<uint8_t, uint8_t>> expected = {{0, 4}, {0, 5}, {0, 6}, {1, 4}, {1, 5},
                                                             {1, 6}, {2, 5}, {2, 6}, {3, 6}, {0, 3}};
  std::pair<uint8_t, uint8_t> pair{0, 3};
  for (const auto& next : expected) {
    DedupEngine::makeHashFunc(10, pair);
    EXPECT_EQ(pair, next);
  }
  pair = {0, 3};
  size_t cycle = 0;
  do {
    DedupEngine::makeHashFunc(32, pair);
    ++cycle;
    ASSERT_LE(pair.first + 3, pair.second);
    ASSERT_LE(pair.second + 4, 32);
  } while (pair != std::make_pair<uint8_t, uint8_t>(0, 3) && cycle < 1000);
  EXPECT_EQ(cycle, 351u);
}

}  // namespace
