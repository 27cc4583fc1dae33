// The bounded repetition of a read whose remote object changed underneath it.
#pragma once

#include <functional>

#include <tolvkit/path/path.h>

namespace DedupEngine {

inline constexpr int CONTENT_CHANGE_ATTEMPTS = 10;

// Runs `read`; while it raises FileContentChange it is run again, at most
// CONTENT_CHANGE_ATTEMPTS times in all, and the last FileContentChange reaches the
// caller. Other errors pass through at once.
void retryOnContentChange(const std::function<void()>& read, const tolvkit::Path& path);

}  // namespace DedupEngine
