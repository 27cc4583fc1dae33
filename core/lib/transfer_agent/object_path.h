// What an object path of the account may look like on the wire.
#pragma once

#include <tolvkit/path/path.h>

namespace tolvkit::transfer_detail {

// Relative and without "." or ".." elements: the store (or a proxy) would fold those into
// another object's address, and an absolute path would leave the container or folder.
bool isPlainRelativePath(const Path& path);

}  // namespace tolvkit::transfer_detail
