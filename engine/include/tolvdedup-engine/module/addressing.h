// The addressing stage: gives every chunk that must be stored a place in the open bucket of
// the stream's own pool, follows runs of chunks that repeat chunks of that bucket (held until a
// run of 32, or 256 of one content, is confirmed; shorter runs are written as ShortDup), picks
// every rate-th new chunk as a sample, votes for sampled duplicates, and turns each file job
// into an addressed job: segments for composing, a bucketing job with the new chunks' data.
// A bucket closes when full, after 2^30 handled chunks, at each file's end and at a flush.
//
// One instance per stream, run by a one-thread ordered pool; run and flush take the run lock
// with try-lock and refuse an overlap ("Bug: invalid workflow", "flush() can not run with run()
// concurrently."). Failures raise out of run/flush; chunks already in the open index stay.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <tuple>
#include <vector>

#include <tolvdedup-engine/module/module.h>
#include <tolvdedup-engine/module/sampling_buffer.h>
#include <tolvdedup-engine/repository/bucket_meta_append.h>
#include <tolvdedup-engine/repository/bucket_meta_path.h>

namespace DedupEngine {

class AddressedJob;
class BucketIndexWrite;
class ChunkInfo;
class FileJob;
class OpenedFile;

// The bucket mode of a stream's buckets from the engine's bucket flags (0x04 | 0x01 compressing
// | 0x10 encrypting): compressing gives 0x01, encrypting 0x08, every bucket 0x40.
uint32_t bucketModeFromFlags(uint64_t bucketFlags);

// The bucket files and metadata files one stream wrote in the write area since the last flush,
// moved into the repository at the commit. Buckets [start, end) are moved only for a stream that
// keeps its buckets locally (an uploading stream's range is empty).
class AddressingTempFiles : public ModuleTempFiles {
 public:
  // InvalidArgument "invalid start_id[%lu], end_id[%lu]" for end < start. Keeps the last three
  // sets of the meta appender's flush (groups written in the write area, changed and new
  // fingerprint sub-files).
  AddressingTempFiles(uint8_t streamId, uint64_t start, uint64_t end, BucketMetaAppend::Touched&& touched);

  // The moves: buckets in id order (safe rename), info files (safe), changed sub-files (forced),
  // new sub-files (safe); empties the object. DedupException "not modified addressing files"
  // when empty.
  std::list<FileMoved> dumpMovedFiles(const Repository& repo, uint64_t sessionId) override;
  // Folds the older object of the same stream into this one: the ranges must touch
  // (InvalidArgument "bad bucket id: new start[%lu], last end[%lu]"); this one must not be empty
  // ("new temp files should not be empty"); another class: "failed to merge bucket temp files".
  void merge(const std::unique_ptr<ModuleTempFiles>& other) override;
  bool empty() const override;

  uint64_t start;
  uint64_t end;
  std::set<GroupID> infoGroups;
  std::set<GroupSegID> changedSegments;
  std::set<GroupSegID> newSegments;
};

class AddressingModule : public StateModule {
 public:
  // In-bucket runs are confirmed at this many chunks, or at the repeat limit while every chunk
  // of the run has the run's first content.
  static constexpr uint16_t RUN_THRESHOLD = 32;
  static constexpr uint16_t REPEAT_THRESHOLD = 256;
  static constexpr uint64_t MAX_CHUNKS_PER_OPEN = uint64_t{1} << 30;

  // DedupException "Not supported" when the engine's bucket flags carry 0x02.
  explicit AddressingModule(StreamState& state);
  ~AddressingModule() override;

  // A FileJob (InvalidArgument "wrong input job type" otherwise); emits one addressed job and
  // returns the chunks visited.
  uint64_t run(std::unique_ptr<Job> job, const EmitFn& emit, Report& report) override;
  // Emits the rolled-back rest of a pending run, closes the bucket and returns this period's
  // files; the sample counter and next bucket id go back into the stream state.
  std::unique_ptr<ModuleTempFiles> flush(const EmitFn& emit) override;

  uint64_t nextBucketId() const { return nextBucketId_; }

 private:
  struct RunState {
    uint64_t expectedOffset = 0;
    uint16_t lastIndex = 0;
    bool active = false;
    uint16_t length = 0;
    bool repeat = false;
    uint64_t firstBytes = 0;
  };
  using Votes = std::list<std::pair<SampleKey, uint64_t>>;

  // Returns the chunks visited.
  uint64_t _run(FileJob& job, const EmitFn& emit);
  // (done chunks, visited count); votes appended.
  std::pair<std::list<ChunkInfo>, uint64_t> _addressChunk(std::list<ChunkInfo>&& chunks, bool final, AddressedJob& job,
                                                          Votes& votes);
  void writeNew(ChunkInfo& chunk, bool noSample, AddressedJob& job);
  bool checkNextIntraDup(ChunkInfo& chunk);
  uint32_t pendingCount() const;
  // Rolls back the pending chunks standing just before `position` in the held list.
  uint32_t tryRollback(std::list<ChunkInfo>::iterator position, AddressedJob& job);
  void _initIndex();
  void _flushIndex();
  void _flushSampled(uint64_t bucketId);
  void _addPopular(const Votes& votes);
  uint32_t currentSampleRate() const;

  uint64_t sampleCounter_;
  uint32_t sampleRate_;
  std::list<SampleCandidate> candidates_;
  uint64_t nextBucketId_;
  std::list<ChunkInfo> held_;
  BucketMetaAppend metaAppend_;
  std::unique_ptr<BucketIndexWrite> index_;
  uint64_t indexBucketId_ = 0;
  uint64_t chunksSinceOpen_ = 0;
  std::mutex runLock_;
  uint64_t jobCounter_ = 0;
  std::shared_ptr<const OpenedFile> currentFile_;
  RunState run_;
  uint32_t bucketMode_;
};

}  // namespace DedupEngine
