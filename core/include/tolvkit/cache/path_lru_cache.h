// A least-recently-used cache keyed by file-system paths below a base path,
// holding at most `capacity` entries, indexed by a Trie of path components.
//
// Not thread-safe: the owner guards every call with its own lock, and sets only
// paths that get() did not find under that lock.
#pragma once

#include <cstddef>
#include <functional>
#include <iterator>
#include <list>
#include <memory>
#include <utility>

#include <tolvkit/cache/trie.h>
#include <tolvkit/exception/exception.h>
#include <tolvkit/path/path.h>

namespace tolvkit {

template <class V>
class PathLRUCache {
 public:
  // Called with the full path of each entry that leaves through eviction or clear
  // (not at destruction). If it throws, the entry stays and the operation stops.
  using EvictCallback = std::function<void(const Path&, V&)>;

  // A capacity of 0 raises Exception "Invalid empty cache".
  PathLRUCache(const Path& basePath, EvictCallback onEvict, unsigned capacity)
      : trie_(basePath), onEvict_(std::move(onEvict)), capacity_(capacity) {
    if (capacity_ == 0) TOLV_THROW(exception::Exception, "Invalid empty cache");
  }
  PathLRUCache(const PathLRUCache&) = delete;
  PathLRUCache& operator=(const PathLRUCache&) = delete;

  // The value, or nullptr (also for a node that exists only on the way to others);
  // a hit makes the entry the most recently used.
  V* get(const Path& path) {
    const std::shared_ptr<Node> node = trie_.find(path);
    if (!node || node->empty) return nullptr;
    const Iterator entry = node->getIterator();
    entries_.splice(entries_.end(), entries_, entry);
    return &entry->second;
  }

  // Stores a path that holds no entry yet, evicting the least recently used entry
  // when full. A path already held, outside the base or with an empty component
  // raises InvalidArgument and changes nothing.
  V* set(const Path& path, V&& value) {
    trie_.checkInsertable(path);
    if (entries_.size() >= capacity_) evictFront();
    entries_.emplace_back(nullptr, std::move(value));
    try {
      entries_.back().first = trie_.insert(path, std::prev(entries_.end()));
    } catch (...) {
      entries_.pop_back();
      throw;
    }
    return &entries_.back().second;
  }

  // Reports every entry, least recently used first, then drops them all.
  void clear() {
    if (onEvict_) {
      for (Entry& entry : entries_) onEvict_(entry.first->getFullPath(), entry.second);
    }
    trie_.clear();
    entries_.clear();
  }

  std::size_t size() const { return entries_.size(); }

 private:
  using Node = TrieNode<V>;
  using Entry = typename Node::Entry;
  using Iterator = typename Node::Iterator;

  void evictFront() {
    Entry& front = entries_.front();
    if (!front.first) TOLV_THROW(exception::Exception, "Bug: list front TrieNode not exist");
    if (onEvict_) onEvict_(front.first->getFullPath(), front.second);
    trie_.erase(front.first);
    entries_.pop_front();
  }

  Trie<V> trie_;
  std::list<Entry> entries_;  // least recently used first
  EvictCallback onEvict_;
  unsigned capacity_;
};

}  // namespace tolvkit
