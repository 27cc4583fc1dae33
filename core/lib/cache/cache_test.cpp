/*
 * Tests what four cache containers keep, drop and refuse: a cache bounded by entry count, one
 * bounded by the sum of entry sizes, a path trie, and an LRU cache keyed by paths under a base.
 * Most cache tests hand the cache a callback that appends to a local vector, so the vector shows
 * which entries were evicted and in what order. That vector is declared before the cache because
 * the callback holds a reference to it. A successful get renews an entry, so the order of calls
 * inside a test is part of what it checks. Refusals are checked by the end of the message and by
 * the state left behind.
 */
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <tolvkit/cache/lru_cache.h>
#include <tolvkit/cache/lru_cache_quota.h>
#include <tolvkit/cache/path_lru_cache.h>
#include <tolvkit/cache/trie.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/path/path.h>
#include <tolvkit/testing/raised_message.h>

namespace ex = tolvkit::exception;
using tolvkit::Path;

namespace {

using tolvkit::testing::raisedMessage;

// The size test comes first because text.size() - tail.size() would wrap around for a text shorter
// than the tail. Comparing only the end leaves the tests independent of whatever the exception
// puts before its message.
bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// ---- LRUCache ----

TEST(LRUCacheTest, EvictsLeastRecentlyUsedWhereGetCountsAsUse) {
  struct Case {
    const char* name;
    std::vector<std::string> getsBeforeSet;  // uses made while holding a, b, c
    std::string evicted;
  };
  // Each row starts from the order a, b, c, oldest first. In the third row the gets c, a, b
  // rebuild the order as c, a, b, so c goes although it was set last.
  const Case cases[] = {
      {"no use", {}, "a"},
      {"oldest used", {"a"}, "b"},
      {"all used in order", {"c", "a", "b"}, "c"},
      {"miss is no use", {"zz"}, "a"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> evictions;
    tolvkit::LRUCache<std::string, int, 3> cache([&](const std::string& key, int&) { evictions.push_back(key); });
    cache.set("a", 1);
    cache.set("b", 2);
    cache.set("c", 3);
    // The results are ignored: only the effect of a get on the order matters, including that of
    // the miss "zz".
    for (const std::string& key : c.getsBeforeSet) cache.get(key);
    // The fourth entry exceeds the capacity of 3, so this set has to evict exactly one entry.
    EXPECT_EQ(*cache.set("d", 4), 4) << c.name;
    EXPECT_EQ(evictions, std::vector<std::string>{c.evicted}) << c.name;
    EXPECT_EQ(cache.size(), 3u) << c.name;
    // Checked last, since a get before the set could change which entry is evicted.
    EXPECT_EQ(cache.get(c.evicted), nullptr) << c.name;
  }
}

// The cache is full when the conflicting set arrives. If room were made before the key was
// checked, "a" would be evicted for a value that is then refused.
TEST(LRUCacheTest, RefusedKeyConflictChangesNothing) {
  std::vector<std::string> evictions;
  tolvkit::LRUCache<std::string, std::unique_ptr<int>, 2> cache(
      [&](const std::string& key, std::unique_ptr<int>&) { evictions.push_back(key); });
  cache.set("a", std::make_unique<int>(1));
  cache.set("b", std::make_unique<int>(2));

  auto replacement = std::make_unique<int>(9);
  // std::move is only a cast here; the pointer is emptied only if set really takes the value,
  // which the check on replacement below relies on.
  const std::string what = raisedMessage<ex::Exception>([&] { cache.set("b", std::move(replacement)); });
  EXPECT_TRUE(endsWith(what, " Cache key conflict")) << what;
  EXPECT_TRUE(evictions.empty());
  ASSERT_NE(replacement, nullptr);  // the refused value stays with the caller
  ASSERT_NE(cache.get("a"), nullptr);
  EXPECT_EQ(**cache.get("b"), 2);
}

TEST(LRUCacheTest, EraseClearAndDestruction) {
  std::vector<std::string> evictions;
  {
    tolvkit::LRUCache<std::string, int, 4> cache(
        [&](const std::string& key, int& v) { evictions.push_back(key + "=" + std::to_string(v)); });
    cache.set("a", 1);
    cache.set("b", 2);
    cache.set("c", 3);
    // Erasing an unknown key is neither an error nor reported to the callback.
    cache.erase("missing");
    cache.erase("b");
    EXPECT_EQ(evictions, std::vector<std::string>{"b=2"});
    // Renewing "a" leaves the order c, a, so the expected "c=3", "a=1" shows that clear reports by
    // recency and not by key or insertion.
    cache.get("a");
    cache.clear();
    EXPECT_EQ(evictions, (std::vector<std::string>{"b=2", "c=3", "a=1"}));
    EXPECT_EQ(cache.size(), 0u);
    // Leaves one entry in the cache at the end of the scope, so that the count after it can tell
    // destruction from clear.
    cache.set("z", 26);
  }
  EXPECT_EQ(evictions.size(), 3u);  // destruction reports nothing
}

// The unique_ptr values show that popFront hands over ownership: a move-only value cannot be
// returned as a copy.
TEST(LRUCacheTest, PeekPopFrontAndOrderWalk) {
  std::vector<std::string> evictions;
  tolvkit::LRUCache<std::string, std::unique_ptr<int>, 4> cache(
      [&](const std::string& key, std::unique_ptr<int>&) { evictions.push_back(key); });
  cache.set("a", std::make_unique<int>(1));
  cache.set("b", std::make_unique<int>(2));
  cache.set("c", std::make_unique<int>(3));
  ASSERT_NE(cache.peek("a"), nullptr);  // no use: "a" stays the oldest
  EXPECT_EQ(cache.peek("zz"), nullptr);
  // Moves "b" behind "c": the order a, b, c becomes a, c, b, which both forEach and the later
  // popFront calls must follow.
  cache.get("b");
  std::vector<std::string> order;
  cache.forEach([&](const std::string& key, std::unique_ptr<int>&) { order.push_back(key); });
  EXPECT_EQ(order, (std::vector<std::string>{"a", "c", "b"}));

  auto front = cache.popFront();
  EXPECT_EQ(front.first, "a");
  EXPECT_EQ(*front.second, 1);
  EXPECT_EQ(cache.get("a"), nullptr);
  // The new "a" enters as the most recent entry, so it is popped last, after c and b.
  cache.set("a", std::make_unique<int>(7));  // the key is free again
  EXPECT_EQ(cache.popFront().first, "c");
  EXPECT_EQ(cache.popFront().first, "b");
  EXPECT_EQ(cache.popFront().first, "a");
  // popFront gives the entry to the caller, so the eviction callback must not run for it as well.
  EXPECT_TRUE(evictions.empty());
  EXPECT_THROW(cache.popFront(), ex::Exception);
}

// With a capacity of 1, the second set must evict key 1 first. When the callback throws, the
// exception reaches the caller, the old entry stays and the new one is not stored; erase behaves
// the same way.
TEST(LRUCacheTest, ThrowingCallbackKeepsTheEntry) {
  bool fail = true;
  tolvkit::LRUCache<int, int, 1> cache([&](const int&, int&) {
    if (fail) throw std::runtime_error("busy");
  });
  cache.set(1, 10);
  EXPECT_THROW(cache.set(2, 20), std::runtime_error);
  ASSERT_NE(cache.get(1), nullptr);
  EXPECT_EQ(cache.get(2), nullptr);
  EXPECT_THROW(cache.erase(1), std::runtime_error);
  EXPECT_NE(cache.get(1), nullptr);
  // Once the callback succeeds the same set goes through, so the earlier failures left the cache
  // usable.
  fail = false;
  cache.set(2, 20);
  EXPECT_EQ(cache.get(1), nullptr);
}

// ---- LRUCacheQuota ----

using QuotaCache = tolvkit::LRUCacheQuota<Path, int>;

TEST(LRUCacheQuotaTest, EvictsWhileTheQuotaWouldBeExceeded) {
  // The largest value of the size type, used to provoke overflow in the sum of sizes.
  const unsigned long long kHuge = std::numeric_limits<unsigned long long>::max();
  struct Case {
    const char* name;
    unsigned long long olderSize, newerSize;
    bool useOlder;
    unsigned long long newSize;
    std::vector<std::string> evicted;
    unsigned long long usage;
  };
  // The quota is 100. In the first row 60 + 30 + 20 = 110 is too much, and dropping /old leaves 30
  // + 20 = 50. In the second, 150 can never fit, yet the entry is stored alone after all others
  // are gone. In the last, 90 + kHuge would wrap to 89 and seem to fit, so the check must not rely
  // on the plain sum.
  const Case cases[] = {
      {"evicts older only", 60, 30, false, 20, {"/old"}, 50},
      {"larger than quota empties all", 60, 30, false, 150, {"/old", "/new"}, 150},
      {"exactly the quota needs no eviction", 50, 30, false, 20, {}, 100},
      {"get makes older recent", 60, 30, true, 20, {"/new"}, 80},
      {"huge size does not wrap", 60, 30, false, kHuge, {"/old", "/new"}, kHuge},
  };
  for (const Case& c : cases) {
    std::vector<std::string> evictions;
    QuotaCache cache([&](const Path& key, int&, unsigned long long) { evictions.push_back(key.posix_str()); }, 100);
    cache.set("/old", 1, c.olderSize);
    cache.set("/new", 2, c.newerSize);
    // Makes /new the least recently used entry, so that it is evicted in place of the older,
    // larger one.
    if (c.useOlder) {
      ASSERT_NE(cache.get("/old"), nullptr);
    }
    EXPECT_EQ(cache.set("/x", 3, c.newSize), 3) << c.name;
    EXPECT_EQ(evictions, c.evicted) << c.name;
    EXPECT_EQ(cache.usage(), c.usage) << c.name;
    // The new entry must be present even when its size alone is above the quota.
    EXPECT_NE(cache.get("/x"), nullptr) << c.name;
  }
}

TEST(LRUCacheQuotaTest, ZeroQuotaIsRefused) {
  const std::string what = raisedMessage<ex::Exception>([] { QuotaCache({}, 0); });
  EXPECT_TRUE(endsWith(what, " Bug: invaild quota size")) << what;
}

// Adding 50 to the 90 in use would exceed the quota and cost /a its place, so the key conflict has
// to be found before any eviction.
TEST(LRUCacheQuotaTest, RefusedKeyConflictEvictsNothing) {
  std::vector<std::string> evictions;
  QuotaCache cache([&](const Path& key, int&, unsigned long long) { evictions.push_back(key.posix_str()); }, 100);
  cache.set("/a", 1, 60);
  cache.set("/b", 2, 30);
  const std::string what = raisedMessage<ex::Exception>([&] { cache.set("/b", 9, 50); });
  EXPECT_TRUE(endsWith(what, " Cache key conflict")) << what;
  EXPECT_TRUE(evictions.empty());
  EXPECT_EQ(cache.usage(), 90u);
  EXPECT_EQ(*cache.get("/a"), 1);
  EXPECT_EQ(*cache.get("/b"), 2);
}

// A prefix matches whole path elements: /a/bc begins with the characters of /a/b but is a sibling
// and stays.
TEST(LRUCacheQuotaTest, ClearMatchPrefixKeepsSiblingsWithLongerNames) {
  std::vector<std::string> evictions;
  QuotaCache cache([&](const Path& key, int&,
                       unsigned long long size) { evictions.push_back(key.posix_str() + ":" + std::to_string(size)); },
                   1000);
  // The sizes are distinct powers of two, so a usage value identifies the entries left: 5 = 1 + 4
  // can only be /a and /a/bc.
  cache.set("/a", 1, 1);
  cache.set("/a/b/c", 2, 2);
  cache.set("/a/bc", 3, 4);
  cache.set("/a/b", 4, 8);
  // Removes the entry at the prefix itself as well as those below it. /a/b is reported first
  // although it was set last, so recency does not decide the order here.
  cache.clearMatchPrefix("/a/b");
  EXPECT_EQ(evictions, (std::vector<std::string>{"/a/b:8", "/a/b/c:2"}));  // index order
  EXPECT_EQ(cache.usage(), 5u);
  EXPECT_NE(cache.get("/a"), nullptr);
  EXPECT_NE(cache.get("/a/bc"), nullptr);
  EXPECT_EQ(cache.get("/a/b/c"), nullptr);
  EXPECT_EQ(cache.size(), 2u);
}

TEST(LRUCacheQuotaTest, EraseAndClearKeepUsageInStep) {
  std::vector<std::string> evictions;
  QuotaCache cache([&](const Path& key, int&, unsigned long long) { evictions.push_back(key.posix_str()); }, 100);
  cache.set("/a", 1, 10);
  cache.set("/b", 2, 20);
  cache.set("/c", 3, 30);
  cache.erase("/missing");
  cache.erase("/b");
  // 10 + 20 + 30 = 60, less the 20 of /b; the missing key must not change the sum.
  EXPECT_EQ(cache.usage(), 40u);
  cache.clear();
  EXPECT_EQ(evictions, (std::vector<std::string>{"/b", "/a", "/c"}));
  EXPECT_EQ(cache.usage(), 0u);
  EXPECT_EQ(cache.size(), 0u);
}

// ---- Trie ----

TEST(TrieTest, InsertFindAndPruning) {
  // The nodes refer to list entries by iterator, so the list is declared first and outlives the
  // trie. The entries only give the iterators something to point at.
  std::list<tolvkit::TrieNode<int>::Entry> entries(2);
  tolvkit::Trie<int> trie("/r");
  auto one = trie.insert("/r/x/1", entries.begin());
  auto two = trie.insert("/r/x/2", std::next(entries.begin()));
  EXPECT_EQ(one->getFullPath().posix_str(), "/r/x/1");
  EXPECT_EQ(trie.find("/r/x/2"), two);
  // No insert named /r/x; it exists only as a step towards its two children and therefore counts
  // as empty.
  const auto x = trie.find("/r/x");
  ASSERT_NE(x, nullptr);
  EXPECT_TRUE(x->empty);
  EXPECT_EQ(trie.find("/r/x/3"), nullptr);
  // The path is normalized before the lookup, so a detour through ".." reaches the same node.
  EXPECT_EQ(trie.find("/r/../r/x/1"), one);

  const std::string what = raisedMessage<ex::Exception>([&] { x->getIterator(); });
  EXPECT_TRUE(endsWith(what, " get invaild iterator in node [/r/x]")) << what;
  // A node accepts one child per key, and x already has a child "1" from the first insert.
  const std::string conflict =
      raisedMessage<ex::InvalidArgument>([&] { x->setChildren(std::make_shared<tolvkit::TrieNode<int>>("1")); });
  EXPECT_TRUE(endsWith(conflict, " key conflict[1]")) << conflict;

  trie.erase(two);
  EXPECT_EQ(trie.find("/r/x/2"), nullptr);
  EXPECT_EQ(trie.find("/r/x"), x);  // still on the way to /r/x/1
  // With its last child gone the empty node x has no purpose, so erasing the leaf removes x too.
  trie.erase(one);
  EXPECT_EQ(trie.find("/r/x"), nullptr);
  EXPECT_NE(trie.find("/r"), nullptr);  // the root is never pruned
}

// Each refused insert must leave the tree as it was. The checks after the loop look for leftovers
// such as /r/y, which a partly executed insert of /r/y/z/ would have created.
TEST(TrieTest, RefusedPathsCreateNothing) {
  std::list<tolvkit::TrieNode<int>::Entry> entries(1);
  tolvkit::Trie<int> trie("/r");
  trie.insert("/r/x", entries.begin());
  struct Case {
    const char* path;
    const char* error;
  };
  // /r/../q starts with /r as text but normalizes to /q, so it is refused like any path outside
  // the base.
  const Case cases[] = {
      {"/r/y/z/", " invalid empty path [/r/y/z/]"},     {"/r/x", " bug: setting data in non empty node[/r/x]"},
      {"/q/y", " path [/q/y] is not under [/r]"},       {"y", " path [y] is not under [/r]"},
      {"/r/../q", " path [/r/../q] is not under [/r]"},
  };
  for (const Case& c : cases) {
    const std::string what = raisedMessage<ex::InvalidArgument>([&] { trie.insert(c.path, entries.begin()); });
    EXPECT_TRUE(endsWith(what, c.error)) << c.path << " -> " << what;
  }
  EXPECT_EQ(trie.find("/r/y"), nullptr);
  EXPECT_EQ(trie.find("/q/y"), nullptr);
  EXPECT_EQ(trie.find("y"), nullptr);
}

// ---- PathLRUCache ----

using PathCache = tolvkit::PathLRUCache<std::string>;

TEST(PathLRUCacheTest, EvictsLeastRecentlyUsedAndPrunesItsNode) {
  struct Case {
    const char* used;  // get before the third set; nullptr for none
    const char* evicted;
    const char* kept;
  };
  // The third row asks for /r/x, an intermediate node. That is a miss and renews nothing, so
  // /r/x/1 is evicted as if there had been no get.
  const Case cases[] = {{nullptr, "/r/x/1", "/r/x/2"}, {"/r/x/1", "/r/x/2", "/r/x/1"}, {"/r/x", "/r/x/1", "/r/x/2"}};
  for (const Case& c : cases) {
    std::vector<std::string> evictions;
    PathCache cache(
        "/r", [&](const Path& path, std::string& value) { evictions.push_back(path.posix_str() + "=" + value); }, 2);
    cache.set("/r/x/1", "one");
    cache.set("/r/x/2", "two");
    if (c.used) cache.get(c.used);
    EXPECT_EQ(cache.get("/r/x"), nullptr);  // an intermediate node holds nothing
    EXPECT_EQ(*cache.set("/r/y", "why"), "why");
    ASSERT_EQ(evictions.size(), 1u);
    // The callback recorded "path=value"; cutting at '=' leaves the path to compare.
    EXPECT_EQ(evictions[0].substr(0, evictions[0].find('=')), c.evicted);
    EXPECT_EQ(cache.get(c.evicted), nullptr);
    EXPECT_NE(cache.get(c.kept), nullptr);
    EXPECT_EQ(cache.size(), 2u);
  }
}

// The capacity of 1 is already used up, so a set that evicted before validating its path would
// lose /r/a.
TEST(PathLRUCacheTest, RefusedSetsEvictNothing) {
  std::vector<std::string> evictions;
  PathCache cache(
      "/r", [&](const Path& path, std::string&) { evictions.push_back(path.posix_str()); }, 1);
  cache.set("/r/a", "a");
  struct Case {
    const char* path;
    const char* error;
  };
  const Case cases[] = {
      {"/r/a", " bug: setting data in non empty node[/r/a]"},
      {"/r/b/", " invalid empty path [/r/b/]"},
      {"/elsewhere/b", " path [/elsewhere/b] is not under [/r]"},
  };
  for (const Case& c : cases) {
    std::string value = "new";
    const std::string what = raisedMessage<ex::InvalidArgument>([&] { cache.set(c.path, std::move(value)); });
    EXPECT_TRUE(endsWith(what, c.error)) << c.path << " -> " << what;
    // A refused set must not have moved from the caller's string.
    EXPECT_EQ(value, "new") << c.path;
  }
  EXPECT_TRUE(evictions.empty());
  ASSERT_NE(cache.get("/r/a"), nullptr);
  EXPECT_EQ(*cache.get("/r/a"), "a");
}

TEST(PathLRUCacheTest, BasePathAndClear) {
  std::vector<std::string> evictions;
  PathCache cache(
      "/r", [&](const Path& path, std::string&) { evictions.push_back(path.posix_str()); }, 3);
  cache.set("/r", "root");
  cache.set("/r/d/e", "deep");
  // This hit also renews /r, which is why clear reports /r/d/e before it.
  EXPECT_EQ(*cache.get("/r"), "root");
  EXPECT_EQ(cache.get("relative"), nullptr);  // outside the base, not the root's entry
  cache.clear();
  EXPECT_EQ(evictions, (std::vector<std::string>{"/r/d/e", "/r"}));
  EXPECT_EQ(cache.get("/r"), nullptr);
  EXPECT_EQ(cache.get("/r/d/e"), nullptr);
  // The base path can be filled again after clear, so its node remains usable.
  EXPECT_EQ(*cache.set("/r", "again"), "again");
  EXPECT_EQ(cache.size(), 1u);
}

TEST(PathLRUCacheTest, ZeroCapacityIsRefused) {
  const std::string what = raisedMessage<ex::Exception>([] { PathCache("/r", {}, 0); });
  EXPECT_TRUE(endsWith(what, " Invalid empty cache")) << what;
}

}  // namespace
