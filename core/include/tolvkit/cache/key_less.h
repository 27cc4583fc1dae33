// The ordering of cache keys: the key's own less-than operator, except for
// paths, which order by their exact text (so "/a/b" and "/a/b/" are two keys).
#pragma once

namespace tolvkit {

class Path;

template <class K>
struct CacheKeyLess {
  bool operator()(const K& a, const K& b) const { return a < b; }
};

template <>
struct CacheKeyLess<Path> {
  bool operator()(const Path& a, const Path& b) const;
};

}  // namespace tolvkit
