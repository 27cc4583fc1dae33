// Positioned reads and writes of the request caches' stdio data files, with the caches' error lines.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

namespace kext_cache {

struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};
// A stdio stream closed with its owner.
using File = std::unique_ptr<FILE, FileCloser>;

// Reads `count` bytes at `position` of `file` into `buf`. 0, or -1 after one ERROR line: a failed
// seek (also a null file) logs "<seek_name> to <position> failed", a short read
// "read: fread not match ...".
int readAt(FILE* file, uint64_t position, uint64_t count, char* buf, const char* seek_name);

// Writes `count` bytes of `data` at `position` of `file`. 0, or -1 after one ERROR line: a failed
// seek (also a null file) logs "fseek to <position> failed", a short write "write: fwrite not match ...".
int writeAt(FILE* file, uint64_t position, uint64_t count, const char* data);

}  // namespace kext_cache
