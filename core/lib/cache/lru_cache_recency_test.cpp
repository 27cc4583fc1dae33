#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <tolvkit/cache/lru_cache.h>
#include <tolvkit/exception/classes.h>

namespace {

// The engine's readers keep small caches of owned objects by numeric key.
using KeyCache = tolvkit::LRUCache<uint64_t, std::unique_ptr<std::string>, 4>;

std::vector<uint64_t> evictionOrder(KeyCache& cache, std::vector<uint64_t>& evicted) {
  evicted.clear();
  cache.clear();
  return evicted;
}

TEST(LRUCacheRecencyTest, RecencyIsRenewedOnlyBySetAndByAHit) {
  struct Case {
    const char* name;
    std::vector<uint64_t> gets;   // after set of 1, 2, 3, 4
    std::vector<uint64_t> order;  // eviction order after set of 5, least recently used first
  };
  const Case cases[] = {
      {"hit renews", {1}, {2, 3, 4, 1, 5}},
      {"hit of the most recent changes nothing", {4}, {1, 2, 3, 4, 5}},
      {"miss changes nothing", {9}, {1, 2, 3, 4, 5}},
      {"several hits", {3, 1, 2}, {4, 3, 1, 2, 5}},
  };
  for (const Case& c : cases) {
    std::vector<uint64_t> evicted;
    KeyCache cache([&](const uint64_t& key, std::unique_ptr<std::string>&) { evicted.push_back(key); });
    for (uint64_t key = 1; key <= 4; ++key) cache.set(key, std::make_unique<std::string>(std::to_string(key)));
    for (uint64_t key : c.gets) cache.get(key);
    cache.set(5, std::make_unique<std::string>("5"));
    std::vector<uint64_t> all = evicted;  // the one evicted by set
    const std::vector<uint64_t> rest = evictionOrder(cache, evicted);
    all.insert(all.end(), rest.begin(), rest.end());
    EXPECT_EQ(all, c.order) << c.name;
  }
}

TEST(LRUCacheRecencyTest, ConflictKeepsTheOldValueEvenForTheLeastRecentKey) {
  std::vector<uint64_t> evicted;
  KeyCache cache([&](const uint64_t& key, std::unique_ptr<std::string>&) { evicted.push_back(key); });
  for (uint64_t key = 1; key <= 4; ++key) cache.set(key, std::make_unique<std::string>(std::to_string(key)));
  // Key 1 is the one a full cache would evict first: the refused set must not
  // drop it and then store the new value in its place.
  EXPECT_THROW(cache.set(1, std::make_unique<std::string>("new")), tolvkit::exception::Exception);
  EXPECT_TRUE(evicted.empty());
  ASSERT_NE(cache.get(1), nullptr);
  EXPECT_EQ(**cache.get(1), "1");
  EXPECT_EQ(cache.size(), 4u);
}

TEST(LRUCacheRecencyTest, ClearOfAnEmptyCacheReportsNothing) {
  std::vector<uint64_t> evicted;
  KeyCache cache([&](const uint64_t& key, std::unique_ptr<std::string>&) { evicted.push_back(key); });
  EXPECT_TRUE(evictionOrder(cache, evicted).empty());
}

}  // namespace
