// A least-recently-used cache whose entries carry a size in bytes and whose
// total size is held under a quota. An entry larger than the quota empties the
// cache and is still stored, so usage() may exceed the quota until entries leave.
//
// Not thread-safe: the owner guards every call with its own lock. Values are
// moved in and never copied.
#pragma once

#include <cstddef>
#include <functional>
#include <iterator>
#include <list>
#include <map>
#include <tuple>
#include <utility>
#include <vector>

#include <tolvkit/cache/key_less.h>
#include <tolvkit/exception/exception.h>
#include <tolvkit/path/path.h>

namespace tolvkit {

template <class K, class V>
class LRUCacheQuota {
 public:
  // Called with each entry that leaves through eviction, erase, clearMatchPrefix or
  // clear (not at destruction). If it throws, the entry stays and the operation stops.
  using EvictCallback = std::function<void(const K&, V&, unsigned long long size)>;

  // A quota of 0 raises Exception "Bug: invaild quota size".
  LRUCacheQuota(EvictCallback onEvict, unsigned long long quota) : onEvict_(std::move(onEvict)), quota_(quota) {
    if (quota_ == 0) TOLV_THROW(exception::Exception, "Bug: invaild quota size");
  }
  LRUCacheQuota(const LRUCacheQuota&) = delete;
  LRUCacheQuota& operator=(const LRUCacheQuota&) = delete;

  // The value, or nullptr; a hit makes the entry the most recently used.
  V* get(const K& key) {
    auto found = index_.find(key);
    if (found == index_.end()) return nullptr;
    entries_.splice(entries_.end(), entries_, found->second);
    return &std::get<1>(*found->second);
  }

  // Stores a new key, evicting least recently used entries while the total would
  // exceed the quota. A key already present raises Exception "Cache key conflict"
  // and changes nothing.
  V& set(const K& key, V&& value, unsigned long long size) {
    if (index_.count(key) != 0) TOLV_THROW(exception::Exception, "Cache key conflict");
    while (!index_.empty() && exceedsQuota(size)) evictFront();
    entries_.emplace_back(key, std::move(value), size);
    try {
      index_.emplace(key, std::prev(entries_.end()));
    } catch (...) {
      entries_.pop_back();
      throw;
    }
    usage_ += size;
    return std::get<1>(entries_.back());
  }

  void erase(const K& key) {
    auto found = index_.find(key);
    if (found != index_.end()) remove(found);
  }

  // Removes every entry whose key is `prefix` or lies below it ("/a/bc" is not
  // below "/a/b"). Keys must be paths.
  void clearMatchPrefix(const Path& prefix) {
    std::vector<K> matches;
    for (const auto& item : index_) {
      if (Path(item.first).contain(prefix)) matches.push_back(item.first);
    }
    for (const K& key : matches) erase(key);
  }

  // Reports every entry, least recently used first, then drops them all.
  void clear() {
    if (onEvict_) {
      for (auto& entry : entries_) onEvict_(std::get<0>(entry), std::get<1>(entry), std::get<2>(entry));
    }
    usage_ = 0;
    index_.clear();
    entries_.clear();
  }

  // Sum of the sizes held, in bytes.
  unsigned long long usage() const { return usage_; }
  unsigned long long quota() const { return quota_; }
  std::size_t size() const { return entries_.size(); }

 private:
  using Entry = std::tuple<K, V, unsigned long long>;
  using Index = std::map<K, typename std::list<Entry>::iterator, CacheKeyLess<K>>;

  // usage_ + size > quota_, without overflowing on huge sizes.
  bool exceedsQuota(unsigned long long size) const { return size > quota_ || usage_ > quota_ - size; }

  void evictFront() {
    auto found = index_.find(std::get<0>(entries_.front()));
    if (found == index_.end()) TOLV_THROW(exception::Exception, "Bug: key not exist");
    remove(found);
  }

  void remove(typename Index::iterator found) {
    auto entry = found->second;
    const unsigned long long size = std::get<2>(*entry);
    if (usage_ < size) TOLV_THROW(exception::Exception, "Bug: _usage error");
    if (onEvict_) onEvict_(std::get<0>(*entry), std::get<1>(*entry), size);
    usage_ -= size;
    index_.erase(found);
    entries_.erase(entry);
  }

  std::list<Entry> entries_;  // least recently used first
  Index index_;
  EvictCallback onEvict_;
  unsigned long long quota_;
  unsigned long long usage_ = 0;
};

}  // namespace tolvkit
