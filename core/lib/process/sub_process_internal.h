// Hooks of the child-process code that only its tests use.
#pragma once

#include <string>

namespace tolvkit::process {

// The directory a child lists to find its open descriptors ("/proc/self/fd");
// an empty text restores the default. Lets tests take the fallback path.
void setFdListDirForTesting(const std::string& dir);

}  // namespace tolvkit::process
