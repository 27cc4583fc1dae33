// The index files of the request caches: packed records of little-endian unsigned 64-bit words and
// nothing else, read and written in one piece.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kext_cache {

// Reads the file at `path` whole and appends its words to `words`, `record_words` words a record.
// 0 when the file held whole records only; -1 (logged) when it cannot be read, or when a part record
// is left at its end, in which case the whole records before it are appended all the same.
int loadIndexRecords(const std::string& path, size_t record_words, std::vector<uint64_t>& words);

// Writes `words` as the whole content of the file at `path`, truncating it. 0 only when every byte
// was written; -1 (logged) otherwise.
int storeIndexRecords(const std::string& path, const std::vector<uint64_t>& words);

}  // namespace kext_cache
