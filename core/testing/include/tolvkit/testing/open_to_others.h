// Test helper: what of a tree other users could read, write or search.
#pragma once

#include <string>

namespace tolvkit::testing {

// Every entry at or below `root` whose permission bits grant its group or others anything, one
// "<path> <octal mode>" line each; "" when the whole tree is its owners' alone. Links are neither
// listed nor followed. A missing `root` gives "<root> missing".
std::string openToOthers(const std::string& root);

}  // namespace tolvkit::testing
