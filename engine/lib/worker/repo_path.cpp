/*
 * Judges a path one slash-separated component at a time, refusing at the first bad one.
 */
#include "repo_path.h"

#include <algorithm>

namespace DedupEngine::Worker {

bool isPlainRelativePath(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  size_t from = 0;
  for (;;) {
    const size_t to = std::min(path.find('/', from), path.size());
    const std::string_view part = path.substr(from, to - from);
    if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos) return false;
    // A trailing slash does not end here: "a/" goes round again with from at 2 and fails on the
    // empty part.
    if (to == path.size()) return true;
    from = to + 1;
  }
}

}  // namespace DedupEngine::Worker
