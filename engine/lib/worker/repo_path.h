// Which client paths may name a file inside the repository.
#pragma once

#include <string_view>

namespace DedupEngine::Worker {

// A plain relative path: not empty, not absolute, no empty, "." or ".." component and no NUL, so that nothing
// derived from it (the suspend tail, the file map's rows) can lead outside the repository or be cut short.
bool isPlainRelativePath(std::string_view path);

}  // namespace DedupEngine::Worker
