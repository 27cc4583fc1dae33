// The stage that decides for every chunk of a file whether the repository already holds
// it, without a full index: each window of 2048 chunks asks the shared sample and hot
// indexes which buckets its sampled chunks lie in and loads the most popular one into the
// stream's container fingerprint cache; then every chunk is looked up in that cache
// (loading the previous version's bucket, or the bucket after a run of hits, on a miss),
// marked Dup, New or Zero, and runs too short to be worth a reference are turned back
// into data by the duplicate-run control. Chunks leave in file order, in jobs of up to
// 1056 records.
//
// One instance per stream; the runtime gives it one job at a time and a file's jobs end
// with its last before another file's come; a second concurrent run fails with
// DedupException "Bug: invalid workflow". The index views are read under their own
// reader locks; the cache and the lists belong to the instance. A failure leaves in the
// lists what had not been emitted; a missing previous-version bucket fails the job.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include <tolvdedup-engine/module/cache_index.h>
#include <tolvdedup-engine/module/dup_control.h>
#include <tolvdedup-engine/module/module.h>
#include <tolvdedup-engine/module/previous_version.h>

namespace DedupEngine {

class CompositionRead;
class FileJob;
class OpenedFile;

class DedupingModule : public StateModule {
 public:
  static constexpr size_t WINDOW = 2048;
  static constexpr size_t PASS = 1056;
  static constexpr uint32_t MAX_RESERVE = 3040;
  static constexpr uint32_t PREFETCH = 64;
  static constexpr uint8_t HIT_RUN = 4;
  // Zero runs up to this many blocks are deduplicated like zero chunks.
  static constexpr uint64_t SMALL_ZERO_RUN = 3;

  // The cache takes the engine's memory limits.
  explicit DedupingModule(StreamState& state);
  ~DedupingModule() override;

  // Takes a FileJob (InvalidArgument "wrong input job type" otherwise); returns its
  // chunk count x 4096. DedupException "Invalid workflow[%s][%s]" for another file's
  // job while a file is bound, "Invalid ChunkType[%u]" for a classified record.
  uint64_t run(std::unique_ptr<Job> job, const EmitFn& emit, Report& report) override;
  // Closes the composition reader and the cache's files; held chunks stay.
  std::unique_ptr<ModuleTempFiles> flush(const EmitFn& emit) override;

  const CacheIndex& cache() const { return cache_; }
  size_t pendingCount() const { return pending_.size(); }
  size_t readyCount() const { return ready_.size(); }

 private:
  using Position = std::list<ChunkInfo>::iterator;

  void _run(std::unique_ptr<FileJob> job, const EmitFn& emit);
  void initFile(std::shared_ptr<const OpenedFile> file);
  void resetFile();
  CompositionRead& _getCompRead();
  void phase1(uint16_t hotID, std::list<ChunkInfo>&& chunks, bool flush);
  void loadWindowBucket(uint16_t hotID, size_t count);
  void phase2(const FileJob& job, const EmitFn& emit);
  void classify(Position it);
  // A cache lookup that counts as a hit; CacheHit::NONE on a miss.
  CacheHit lookup(const ChunkInfo& chunk);
  bool checkNextDup(Position it);
  bool missAndLoad(const ChunkInfo& chunk);
  void updateHitRun(uint32_t recordId);
  uint32_t sampleRate() const;

  std::mutex runLock_;
  std::unique_ptr<CompositionRead> compRead_;
  CacheIndex cache_;
  std::list<ChunkInfo> pending_;
  std::list<ChunkInfo> ready_;
  uint32_t lastHitRec_ = 0;
  uint8_t hitRun_ = 0;
  std::shared_ptr<const OpenedFile> file_;
  std::unique_ptr<PreviousBucketCursor> srcFile_;
  uint64_t nextOffset_ = 0;
  uint32_t nextRec_ = 0;
  uint64_t nextAddrID_ = 0;
  DupControl dupControl_;
};

}  // namespace DedupEngine
