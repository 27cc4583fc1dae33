// The storage behind an aligned file (aligned_file.h): where the slot data of one
// bucket group is read and written.
//
//   InfoIO:        the group's bucket information file, one plain file.
//   FingerPrintIO: the group's fingerprint space, one linear address space split into
//                  4 MiB sub-files (bucket_meta_path.h). Committed data is read from
//                  the repository's pool, uncommitted data from the write area's. A
//                  write that continues a repository sub-file works on a copy of it in
//                  the write area; a write starting on a sub-file boundary makes a new
//                  write-area sub-file, created exclusively when it follows another.
//
// A back end opens at most one file at a time and belongs to one thread. Read-only
// back ends only read, writable ones only write ("Invalid workflow[<path>]").
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <utility>

#include <tolvkit/path/path.h>

#include <tolvdedup-engine/repository/bucket_meta_path.h>
#include <tolvdedup-engine/util/group_id.h>

namespace tolvkit {
class ScopedFd;
}

namespace DedupEngine {

class AlignedIO {
 public:
  AlignedIO(const GroupID& group, bool readOnly);
  virtual ~AlignedIO();
  AlignedIO(const AlignedIO&) = delete;
  AlignedIO& operator=(const AlignedIO&) = delete;

  // Exactly `length` bytes at `offset` of the group's space; `committed` picks the
  // repository copy where the back end keeps two.
  virtual size_t pread(void* buffer, size_t length, uint32_t offset, bool committed) = 0;
  // All of `buffer` at `offset`; `fresh` says the data starts new files rather than
  // continuing existing ones.
  virtual void pwrite(const void* buffer, size_t length, uint32_t offset, bool fresh) = 0;
  // The open file's path; empty when none is open.
  virtual tolvkit::Path getPath() const;
  // Syncs the open file of a writable back end to disk.
  void sync();

  const GroupID& group() const { return group_; }
  bool isReadOnly() const { return readOnly_; }

 protected:
  GroupID group_;
  bool readOnly_;
  std::unique_ptr<tolvkit::ScopedFd> fd_;
};

class InfoIO : public AlignedIO {
 public:
  // Opens getBucketInfoPath(pool, group): read-only, or write-only. Remote opens a
  // cloud-backed copy and needs read-only (InvalidArgument "open remote file without
  // read only mode[%s]").
  InfoIO(const tolvkit::Path& pool, const GroupID& group, bool readOnly, bool remote);

  // DedupException "failed to read[%u][%zu][%s]" (offset, length, path) on a short read.
  size_t pread(void* buffer, size_t length, uint32_t offset, bool committed) override;
  void pwrite(const void* buffer, size_t length, uint32_t offset, bool fresh) override;
};

class FingerPrintIO : public AlignedIO {
 public:
  static constexpr uint32_t SEGMENT_SIZE = 0x400000;
  static constexpr uint16_t NO_SEGMENT = 0xFFFF;

  // Called with the path of each sub-file a writable back end finishes (synced) before
  // it moves on to the next; may be empty.
  using SegmentDone = std::function<void(const tolvkit::Path&)>;

  // Opens nothing yet. Remote needs read-only (InvalidArgument "open remote file
  // without read only mode[%s]").
  FingerPrintIO(const tolvkit::Path& repoPool, const tolvkit::Path& writePool, const GroupID& group, bool readOnly,
                SegmentDone onSegmentDone, bool remote);

  // DataCorrupt "Invalid read range[%u][%zu][%s]" (offset, length, path) when a
  // sub-file ends early.
  size_t pread(void* buffer, size_t length, uint32_t offset, bool committed) override;
  void pwrite(const void* buffer, size_t length, uint32_t offset, bool fresh) override;

  // Puts the handle of the sub-file holding `offset` at that offset, opening it when
  // the held one is another sub-file, or a repository one while the write area is
  // asked for. (a file was opened, bytes left in the sub-file). InvalidArgument "open
  // remote file for write[%s]" for write flags or write-area access on a remote back end.
  std::pair<bool, uint32_t> _openSeek(uint32_t offset, int openFlags, bool writeArea);

  // Syncs the open sub-file; (repository sub-files copied and changed in the write
  // area, sub-files created there).
  std::pair<std::set<GroupSegID>, std::set<GroupSegID>> flush();

  static uint16_t getSegIdx(uint32_t offset) { return static_cast<uint16_t>(offset >> 22); }
  static uint32_t getSegOff(uint32_t offset) { return offset & (SEGMENT_SIZE - 1); }

 private:
  tolvkit::Path repoPool_;
  tolvkit::Path writePool_;
  SegmentDone onSegmentDone_;
  bool remote_;
  bool inWriteArea_ = false;
  uint16_t segment_ = NO_SEGMENT;
  std::set<GroupSegID> modified_;
  std::set<GroupSegID> created_;
};

}  // namespace DedupEngine
