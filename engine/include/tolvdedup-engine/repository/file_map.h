// The file map: an SQLite database ("file_map.db") with one row per backed-up file,
// tying the file's path to its composition record, size, times, transfer statistics
// and block count, plus a delete list of paths to drop at the next merge.
//
// Two table variants exist: the current one with a `block` column and an old one
// without it; readers and the merge ask SQLite which one they face. Statistics are
// stored as the compact JSON array [new,dup,zero,hole].
//
// One connection and one mutex per object: every operation holds the mutex from its
// first to its last SQLite call, so an object may be shared between threads. SQLite
// failures raise through tolvkit::exception::throwDbError (a duplicate path is
// SqlDuplicate).
#pragma once

#include <time.h>

#include <cstdint>
#include <memory>
#include <vector>

#include <tolvkit/path/path.h>
#include <tolvkit/records/transfer_info.h>

#include <tolvdedup-engine/repository/comp_address.h>
#include <tolvdedup-engine/repository/unlink_info.h>

namespace DedupEngine {

// One file map row as readers return it.
struct FileInfo {
  uint64_t id = 0;  // rowid
  tolvkit::Path path;
  int64_t crtime = 0;
  uint64_t size = 0;
  uint8_t streamId = 0;
  int64_t sessionId = 0;
  int64_t offset = 0;
  tolvkit::TransferInfo statistics;
  struct timespec mtime {};
  // 4096-byte blocks; for old-variant rows the size rounded up to whole blocks.
  uint64_t block = 0;
};

// dir joined with "file_map.db".
tolvkit::Path getFileMapPath(const tolvkit::Path& dir);

// Merges the file map at `src` (a write area's) into the one at `dst` inside one
// immediate transaction: the paths of src's delete list are deleted first, then
// every src row is copied with INSERT OR REPLACE (src wins). Block counts are dropped
// when dst is of the old variant. Any failure rolls dst back whole; src is never written.
void mergeFileMap(const tolvkit::Path& src, const tolvkit::Path& dst);

// Writes that work on either variant: removals and the delete list.
class FileMapCompatibleWrite {
 public:
  FileMapCompatibleWrite(const tolvkit::Path& path, bool readOnly);
  ~FileMapCompatibleWrite();
  FileMapCompatibleWrite(const FileMapCompatibleWrite&) = delete;
  FileMapCompatibleWrite& operator=(const FileMapCompatibleWrite&) = delete;

  // Adds the path to the delete list (SqlDuplicate when it is there already);
  // InvalidArgument "Invalid arguments[...]" for an empty path.
  void markDeleted(const tolvkit::Path& path);
  // The same with the composition address of a record to punch out.
  void markDeleted(const tolvkit::Path& path, uint8_t streamId, uint64_t sessionId, uint64_t offset);
  // Removing a path or an address without a row is no error.
  void remove(const tolvkit::Path& path);
  void removeByCompositionAddress(const CompAddress& address);
  // The delete-list rows that carry a composition address.
  std::vector<UnlinkInfo> getCompPunchHoleList();

  // DataCorrupt "database is malformed[path]" unless SQLite answers "ok".
  void fullCheck();
  void quickCheck();

 protected:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The writer of a current-variant file map.
class FileMapWrite : public FileMapCompatibleWrite {
 public:
  // Creates the database file with the file_map and file_map_delete_list tables
  // ("Error: empty db path" for an empty path).
  static void createTable(const tolvkit::Path& path);

  FileMapWrite(const tolvkit::Path& path, bool readOnly);
  ~FileMapWrite();

  // Adds one row; an existing path raises SqlDuplicate. An empty path or a negative
  // crtime raises InvalidArgument "Invalid arguments[path][crtime]".
  void insert(const tolvkit::Path& path, int64_t crtime, const struct timespec& mtime, uint64_t size, uint8_t streamId,
              uint64_t sessionId, uint64_t offset, const tolvkit::TransferInfo& statistics, const tolvkit::Path& src,
              uint64_t block);
  // SqlNoRec "Error: path[...] not exists, db[...]" without a row.
  FileInfo get(const tolvkit::Path& path);

 private:
  struct WriteImpl;
  std::unique_ptr<WriteImpl> writeImpl_;
};

class FileMapRead {
 public:
  struct Column {
    bool hasBlock = false;
  };

  // Walks the rows (all, or those below one directory) in rowid order, reading
  // pages of 1024 rows as it advances; rows added above the cursor during the walk
  // are seen. The reader must outlive the iterator.
  class const_iterator {
   public:
    // An empty `dir` walks every row.
    const_iterator(FileMapRead& reader, const tolvkit::Path& dir);

    bool isEnd() const { return pos_ >= page_.size(); }
    const FileInfo& operator*() const { return page_[pos_]; }
    const FileInfo* operator->() const { return &page_[pos_]; }
    const_iterator& operator++();

   private:
    void readPage();

    FileMapRead* reader_;
    tolvkit::Path dir_;
    uint64_t cursor_ = 0;
    std::vector<FileInfo> page_;
    size_t pos_ = 0;
  };

  static constexpr uint64_t PAGE_SIZE = 1024;

  FileMapRead(const tolvkit::Path& path, bool readOnly);
  ~FileMapRead();
  FileMapRead(const FileMapRead&) = delete;
  FileMapRead& operator=(const FileMapRead&) = delete;

  // SqlNoRec without a row; InvalidArgument "Error: empty path" for an empty path.
  FileInfo get(const tolvkit::Path& path);
  // One page of at most `limit` rows with rowid >= cursor, in rowid order; the cursor
  // ends one past the last rowid returned (one past its old value for an empty page).
  std::vector<FileInfo> listAll(uint64_t limit, uint64_t& cursor);
  // The same for the rows whose path lies below `dir`: the path starts with dir and
  // "/" byte for byte (case and the characters "%" and "_" are taken literally).
  std::vector<FileInfo> listDirAll(const tolvkit::Path& dir, uint64_t limit, uint64_t& cursor);
  const_iterator listAllBegin();

  int64_t getCount();
  bool hasRecordMatchStreamSession(uint8_t streamId, uint64_t sessionId);
  const Column& getColumn() const;

  void fullCheck();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace DedupEngine
