// The block-level contexts of a backup run: change tracking, used blocks and excluded files. A
// volume here is copied whole by the system's own copier, so each context reads nothing and answers
// with neutral values, the same on every system. Plain values without locks; nothing throws of
// its own.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <utility>
#include <vector>

#include <korvi-daemon/backup/bitmap_context.h>

struct APFSVolume;

// Marks the blocks of one excluded file, given by their numbers, in a caller's bitmap.
using ExcludeFileCallback = void (*)(std::vector<uint64_t>& blocks, uint64_t blockSize);

class CbtContext {
 public:
  // Returns 0 and tracks nothing.
  int initialize(const std::string& volume, const std::string& snapshot, const std::string& baseSnapshot);
};

class UsedContext {
 public:
  // Returns 0 and reads nothing.
  int initialize(const std::string& volume);
};

class ExcludedFileContext {
 public:
  // Returns 0 and reads nothing.
  int initialize(const std::string& volume);
  // Returns 0 and excludes nothing.
  int excludeFile(const std::string& path, ExcludeFileCallback callback);

  // Never filled: empty, block size 0.
  const BitmapContext& bitmap() const { return bitmap_; }
  uint64_t value() const { return value_; }

 private:
  BitmapContext bitmap_;
  uint64_t value_ = 0;
};

// The files to exclude from a snapshot's copy, each with its callback: none.
std::list<std::pair<std::string, ExcludeFileCallback>> getExcludedFileFromSnapshot(const std::string& snapshotPath);

// No volume here spans several disks: false.
bool isDynamicVolume(const APFSVolume& volume);
