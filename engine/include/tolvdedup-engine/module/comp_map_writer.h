// The composition record of one backed-up file, written map by map.
//
//   CompMapWriter: folds a file's segments into as few chunk maps as it can (consecutive runs
//     into one map, a run that repeats the previous map into its repeat count) and writes each
//     finished map into the record, registering the extents it references.
//   CompCWFile: the record of the file being written: fills the gaps the backup did not send
//     from the previous version's record (maps marked with the inherit flag), starts from the
//     record an interrupted backup left (resume copy), ends the record at the file's end or
//     suspends it at a checkpoint.
//
// Both are used by the composing stage's one thread; writer and reference writer are the
// caller's, passed to every call. Errors raise and leave the record unfinished.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>

#include <tolvkit/path/path.h>
#include <tolvkit/records/transfer_info.h>

#include <tolvdedup-engine/repository/comp_address.h>
#include <tolvdedup-engine/util/chunk_map.h>

namespace DedupEngine {

class CompositionRead;
class CompositionWrite;
class ExtentRefWrite;
class SegmentInfo;

class CompMapWriter {
 public:
  // Adds one segment; returns its end offset. DedupException "Invalid segment type Raw".
  uint64_t add(const SegmentInfo& segment, CompositionWrite& writer, ExtentRefWrite& refs);
  // Adds one whole map (an empty one is ignored).
  void add(const ChunkMapWrite& map, CompositionWrite& writer, ExtentRefWrite& refs);
  // Writes out what is held; returns the chunks written since the last flush.
  uint64_t flush(CompositionWrite& writer, ExtentRefWrite& refs);

 private:
  void _flushBuf(CompositionWrite& writer, ExtentRefWrite& refs);
  void _writeW(const ChunkMapWrite& map, CompositionWrite& writer, ExtentRefWrite& refs);
  void _writeR(const ChunkMapRead& map, CompositionWrite& writer, ExtentRefWrite& refs);

  ChunkMapWrite cur_;
  ChunkMapWrite prev_;
  uint64_t written_ = 0;
};

class CompCWFile {
 public:
  // A new record for the file, continuing from the previous version's record at `reference`.
  CompCWFile(const tolvkit::Path& compositionDir, const tolvkit::Path& filePath, uint16_t hotId,
             std::optional<CompAddress> reference, CompositionWrite& writer, ExtentRefWrite& refs);
  // A new record that starts with the maps of the record an interrupted backup wrote for the
  // file (`resumeBlocks` chunks up to `resumeOffset`). DedupException "invalid status[%u] for
  // reference" for a suspended one, "resume file[%s] with different hotID[%u][%u]",
  // "block number not match[%llu][%llu]".
  CompCWFile(const tolvkit::Path& compositionDir, const tolvkit::Path& filePath, uint16_t hotId,
             const CompAddress& resumeAddress, uint64_t resumeOffset, const tolvkit::TransferInfo& resumeStatistics,
             uint64_t resumeBlocks, std::optional<CompAddress> reference, CompositionWrite& writer,
             ExtentRefWrite& refs);
  // Takes over the suspended record at `continueAddress` in place, for a writer that resumed it
  // (CompositionWrite::resume): the written offset and block count are those of its maps, which
  // are registered for `streamId` and count as flushed. DedupException "invalid status[%u] for
  // reference" for an ended record, "resume file[%s] with different hotID[%u][%u]".
  CompCWFile(const tolvkit::Path& compositionDir, const tolvkit::Path& filePath, uint8_t streamId, uint16_t hotId,
             const CompAddress& continueAddress, std::optional<CompAddress> reference, ExtentRefWrite& refs);
  ~CompCWFile();
  CompCWFile(const CompCWFile&) = delete;
  CompCWFile& operator=(const CompCWFile&) = delete;

  // InvalidRequest "chunks in job are out of order[%llu][%llu]" for a segment before the
  // written offset; returns the new written offset.
  uint64_t advance(const SegmentInfo& segment, CompositionWrite& writer, ExtentRefWrite& refs);
  // Fills [written offset, target) from the reference record; nothing without one. A suspended
  // reference raises DedupException "invalid status[%u] for reference".
  void patch(uint64_t target, CompositionWrite& writer, ExtentRefWrite& refs);
  // Ends the record (status 0) with the file's path as its attribute.
  void finish(CompositionWrite& writer, ExtentRefWrite& refs);
  // Suspends the record (status 1); returns the numbers of the sub-files holding it.
  std::set<uint64_t> suspend(CompositionWrite& writer, ExtentRefWrite& refs);

  void addStatistics(const tolvkit::TransferInfo& more);

  const tolvkit::Path& path() const { return path_; }
  uint64_t recordHead() const { return recordHead_; }
  uint64_t writtenOffset() const { return writtenOffset_; }
  uint64_t blockCount() const { return blockCount_; }
  const tolvkit::TransferInfo& statistics() const { return statistics_; }

 private:
  void _prepareRefComp();
  void closeReference();
  void _initResumeCopy(const CompAddress& resumeAddress, uint64_t resumeBlocks, CompositionWrite& writer,
                       ExtentRefWrite& refs);
  void _initResumeContinue(const CompAddress& continueAddress, uint8_t streamId, ExtentRefWrite& refs);
  // Opens the record at `address`, refusing one of status `refused` or of another hot id.
  std::unique_ptr<CompositionRead> openRecord(const CompAddress& address, uint16_t refused) const;

  tolvkit::Path compositionDir_;
  tolvkit::Path path_;
  uint16_t hotId_;
  uint64_t recordHead_ = 0;
  tolvkit::TransferInfo statistics_{};
  uint64_t writtenOffset_ = 0;
  uint64_t blockCount_ = 0;
  std::optional<CompAddress> reference_;
  std::unique_ptr<CompositionRead> referenceReader_;
  bool referenceExhausted_ = false;
  CompMapWriter maps_;
};

}  // namespace DedupEngine
