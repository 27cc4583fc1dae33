// The unlink map: an SQLite database ("unlink_map.db") of files to unlink, each with
// the composition address of its record, so that compositions can be visited in
// address order. Both the path and the address are unique; adding either again is
// silently ignored.
//
// One connection and one mutex per object: every operation holds the mutex from its
// first to its last SQLite call, so an object may be shared between threads.
#pragma once

#include <cstdint>
#include <memory>

#include <tolvkit/path/path.h>

#include <tolvdedup-engine/repository/unlink_info.h>

namespace DedupEngine {

// dir joined with "unlink_map.db".
tolvkit::Path getUnlinkMapPath(const tolvkit::Path& dir);

class UnlinkMap {
 public:
  // Creates the database file with its table and the unique index over the
  // composition address ("Error: empty db path" for an empty path).
  static void createTable(const tolvkit::Path& path);

  // Opens an existing unlink map read-write; never creates it.
  explicit UnlinkMap(const tolvkit::Path& path);
  ~UnlinkMap();
  UnlinkMap(const UnlinkMap&) = delete;
  UnlinkMap& operator=(const UnlinkMap&) = delete;

  // InvalidArgument "Invalid empty path" for an empty path.
  void add(const tolvkit::Path& path, uint64_t size, uint8_t streamId, uint64_t sessionId, uint64_t offset);
  bool has(const tolvkit::Path& path);

  // Starts (or restarts) a walk over every row, in address order when `ordered`.
  void prepareSelect(bool ordered);
  // The next row of the walk; an empty path once the rows are used up. Without a
  // prepared walk: DedupException "select before prepareSelect()".
  UnlinkInfo select();

  // Sum of the sizes; 0 for an empty map.
  int64_t getTotalSize();
  int64_t getCount();

  // DataCorrupt "database is malformed[path]" unless SQLite answers "ok".
  void fullCheck();
  void quickCheck();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace DedupEngine
