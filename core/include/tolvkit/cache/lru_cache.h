// A least-recently-used cache of at most N entries.
//
// Not thread-safe: the owner guards every call with its own lock. Values are
// moved in and never copied; pointers returned stay valid until the entry leaves.
#pragma once

#include <cstddef>
#include <functional>
#include <iterator>
#include <list>
#include <map>
#include <utility>

#include <tolvkit/cache/key_less.h>
#include <tolvkit/exception/exception.h>

namespace tolvkit {

template <class K, class V, std::size_t N>
class LRUCache {
  static_assert(N > 0, "an LRUCache holds at least one entry");

 public:
  // Called with each entry that leaves through eviction, erase or clear (not at
  // destruction). If it throws, the entry stays and the operation stops.
  using EvictCallback = std::function<void(const K&, V&)>;

  explicit LRUCache(EvictCallback onEvict = {}) : onEvict_(std::move(onEvict)) {}
  LRUCache(const LRUCache&) = delete;
  LRUCache& operator=(const LRUCache&) = delete;

  // The value, or nullptr; a hit makes the entry the most recently used.
  V* get(const K& key) {
    auto found = index_.find(key);
    if (found == index_.end()) return nullptr;
    entries_.splice(entries_.end(), entries_, found->second);
    return &found->second->second;
  }

  // Stores a new key, evicting the least recently used entry when full. A key
  // already present raises Exception "Cache key conflict" and changes nothing.
  V* set(const K& key, V&& value) {
    if (index_.count(key) != 0) TOLV_THROW(exception::Exception, "Cache key conflict");
    if (entries_.size() >= N) evictFront();
    entries_.emplace_back(key, std::move(value));
    try {
      index_.emplace(key, std::prev(entries_.end()));
    } catch (...) {
      entries_.pop_back();
      throw;
    }
    return &entries_.back().second;
  }

  // The value, or nullptr, leaving the use order as it is.
  V* peek(const K& key) {
    auto found = index_.find(key);
    return found == index_.end() ? nullptr : &found->second->second;
  }

  // Removes the least recently used entry without the callback and hands it over.
  // Exception "Cache is empty" when there is none.
  std::pair<K, V> popFront() {
    if (entries_.empty()) TOLV_THROW(exception::Exception, "Cache is empty");
    index_.erase(entries_.front().first);
    std::pair<K, V> front = std::move(entries_.front());
    entries_.pop_front();
    return front;
  }

  // Calls fn(key, value) for every entry, least recently used first; fn must not
  // add or remove entries.
  template <class F>
  void forEach(F&& fn) {
    for (auto& entry : entries_) fn(static_cast<const K&>(entry.first), entry.second);
  }

  void erase(const K& key) {
    auto found = index_.find(key);
    if (found == index_.end()) return;
    auto entry = found->second;
    if (onEvict_) onEvict_(entry->first, entry->second);
    index_.erase(found);
    entries_.erase(entry);
  }

  // Reports every entry, least recently used first, then drops them all.
  void clear() {
    if (onEvict_) {
      for (auto& entry : entries_) onEvict_(entry.first, entry.second);
    }
    index_.clear();
    entries_.clear();
  }

  std::size_t size() const { return entries_.size(); }

 private:
  void evictFront() {
    auto found = index_.find(entries_.front().first);
    if (found == index_.end()) TOLV_THROW(exception::Exception, "Bug: key not exist");
    if (onEvict_) onEvict_(entries_.front().first, entries_.front().second);
    index_.erase(found);
    entries_.pop_front();
  }

  std::list<std::pair<K, V>> entries_;  // least recently used first
  std::map<K, typename std::list<std::pair<K, V>>::iterator, CacheKeyLess<K>> index_;
  EvictCallback onEvict_;
};

}  // namespace tolvkit
