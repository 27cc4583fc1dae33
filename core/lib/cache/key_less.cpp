/*
 * Orders path keys by their POSIX text, compared as plain strings.
 */
#include <tolvkit/cache/key_less.h>

#include <tolvkit/path/path.h>

namespace tolvkit {

bool CacheKeyLess<Path>::operator()(const Path& a, const Path& b) const { return a.posix_str() < b.posix_str(); }

}  // namespace tolvkit
