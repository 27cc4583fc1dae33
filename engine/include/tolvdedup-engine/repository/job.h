// The units the backup pipeline hands from stage to stage, always as an owned
// std::unique_ptr<Job>, and the 4096-byte chunk record file jobs carry.
//
// A job has one owner at a time (the stage running it, then the queue it is emitted
// to) and is never shared between threads; the OpenedFile it points to is shared
// read-only. Errors are raised and leave the object as it was, except that the
// export and segment moves finish first. InvalidArgument: input the caller should not
// produce (alignment, type for the operation, short EOF size); DedupException: a job
// used in a way its type does not allow.
#pragma once

#include <array>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include <tolvkit/records/transfer_info.h>

#include <tolvdedup-engine/util/chunk_address.h>
#include <tolvdedup-engine/util/chunk_bytes.h>
#include <tolvdedup-engine/util/chunk_map.h>
#include <tolvdedup-engine/util/chunk_type.h>
#include <tolvdedup-engine/util/segment_info.h>

namespace DedupEngine {

class Chunk;
class OpenedFile;

// Hole bytes are gathered to multiples of this before hole chunks are made.
inline constexpr uint64_t HOLE_UNIT = 131072;

using Fingerprint = std::array<uint8_t, 32>;
// SHA-256 of 4096 zero bytes: the fingerprint of every Zero and Hole chunk.
const Fingerprint& zeroBlockFingerprint();

// One 4096-byte chunk of a file. Movable, not copyable (owns its data).
class ChunkInfo {
 public:
  // A data-less Zero or Hole record; other types raise InvalidArgument "Invalid chunk type[%u]".
  ChunkInfo(uint64_t offset, ChunkType type);
  // A Raw record over `data` (at most 4096 bytes); made by FileJob::_addChunk.
  ChunkInfo(uint64_t offset, ChunkBytes data, uint64_t length);
  ChunkInfo(ChunkInfo&&) noexcept = default;
  ChunkInfo& operator=(ChunkInfo&&) noexcept = default;

  // Raw -> Zero, data kept; DedupException "Invalid chunk type[%d] to set empty" otherwise.
  void setZeroTypeOnly();
  // setZeroTypeOnly, then the zero-block fingerprint and the data released.
  void setZeroType();
  // Raw -> New; DedupException "Invalid chunk type[%d] to set new" otherwise.
  void setNewType();
  void setNewChunkAddress(ChunkAddress address, bool sampled);
  // Any type -> Dup; a data-less chunk gets a zero-filled 4096-byte buffer.
  void setDupType(ChunkAddress address, bool sampled);
  // Zero -> ShortZero (a data-less chunk gets a zero buffer), Dup -> ShortDup;
  // DedupException "Invalid chunk type[%d] to change new" otherwise.
  void setShortType();
  // "type: [Dup], offset: [8192], length: [4096]".
  std::string str() const;

  uint64_t offset;
  ChunkBytes data;
  uint64_t length = 0;
  Fingerprint fingerprint{};
  ChunkAddress address;
  bool sampled = false;
  uint8_t encoding = 0;
  ChunkType type;

 private:
  void fillZeroData();
};

enum class JobType : uint8_t { JobData = 0, JobZero = 1, JobHole = 2 };

class Job {
 public:
  virtual ~Job() = default;
  // True on exactly one job per file at each stage: the file's last.
  virtual bool isEOF() const = 0;
};

class SequentialJob : public Job {
 public:
  explicit SequentialJob(uint64_t seq = 0) : seqId(seq) {}
  // Chunk records this job holds data buffers for (back-pressure accounting).
  virtual uint64_t allocChunkNum() const = 0;
  // Position in the stream, from the worker session; buffering stages restore this order.
  uint64_t seqId;
};

class FileJob : public SequentialJob {
 public:
  // A JobData job taking over `chunks`; seqId 0.
  FileJob(std::shared_ptr<const OpenedFile> file, int64_t eofSize, std::list<ChunkInfo>&& chunks);
  // An empty job of `type`, not the file's last.
  FileJob(std::shared_ptr<const OpenedFile> file, JobType type, uint64_t seqId);

  bool isEOF() const override { return eofSize != -1; }
  uint64_t allocChunkNum() const override { return jobType == JobType::JobData ? chunkNum : 0; }

  // JobData only (DedupException "Invalid JobType[%u]").
  std::list<ChunkInfo>::iterator begin();
  std::list<ChunkInfo> exportChunk();
  // The first n records; everything when n >= chunkNum.
  std::list<ChunkInfo> exportChunk(uint64_t n);

  // A Raw record of exactly 4096 bytes at an aligned offset.
  void _addChunk(uint64_t offset, Chunk&& chunk);
  void _addChunk(ChunkInfo&& chunk);
  // JobData: one data-less record per block; JobZero/JobHole: extends the run.
  void _addChunk(ChunkType type, uint64_t offset, uint64_t length);

  // Run start; JobZero/JobHole only (DedupException "Invalid JobType Data").
  uint64_t getOffset() const;
  // Run end, or the last record's end for JobData (which must hold records).
  uint64_t getEndOffset();
  // Last record's end, else eofSize when last of file, else DedupException naming the path.
  uint64_t getEndOffset() const;
  // Bytes of real content: Raw and Zero records, or the whole zero run.
  uint64_t calculateRealSize() const;
  // A zero or hole run becomes a JobData job of one data-less record per block.
  void convert();
  void _setEOFSize(int64_t size) { eofSize = size; }

  std::shared_ptr<const OpenedFile> file;
  int64_t eofSize = -1;
  JobType jobType;
  std::list<ChunkInfo> chunks;
  uint64_t runOffset = 0;
  // JobData: records allocated and not exported; runs: blocks in the run.
  uint64_t chunkNum = 0;

 protected:
  void requireData() const;
  std::string pathText() const;
};

// The jobs the worker session cuts a written file into.
class OrderedFileJob : public FileJob {
 public:
  // InvalidArgument "Error: invalid data offset[%lld]" for an unaligned offset.
  OrderedFileJob(std::shared_ptr<const OpenedFile> file, JobType type, uint64_t dataOffset, uint64_t seqId);

  // Zero: zero chunks at the current end. Hole: pending until whole 131072-byte units.
  void addChunk(ChunkType type, uint64_t length);
  // Data chunk at the current end.
  void addChunk(Chunk&& chunk);
  // A chunk the client sent with its 32-byte fingerprint: the zero block's becomes a Zero chunk
  // (data kept); fewer than 4096 bytes are a Zstandard frame. More than 4096 raise InvalidArgument.
  void addChunk(Chunk&& chunk, const char* fingerprint);
  // Marks the file's last job; the written end must stay below size + 4096.
  void setEOF(int64_t size);
  // dataOffset + chunkNum * 4096 + pendingHole.
  uint64_t currentEnd() const;

  uint64_t dataOffset;
  uint64_t pendingHole = 0;
};

// A bucket record of a new chunk, filled by the addressing stage.
struct BucketRecord {
  ChunkAddress address;
  ChunkBytes data;
  uint64_t length = 0;
  uint8_t encoding = 0;
};

class BucketingJob : public Job {
 public:
  bool isEOF() const override { return false; }
  uint64_t count() const { return records.size(); }
  std::vector<BucketRecord> records;
};

class AddressedJob : public SequentialJob {
 public:
  AddressedJob(std::shared_ptr<const OpenedFile> file, int64_t eofSize, uint64_t seqId);
  bool isEOF() const override { return eofSize != -1; }
  uint64_t allocChunkNum() const override { return bucketingJob ? bucketingJob->count() : 0; }

  // Folds addressed records, in file order, into segments; the list comes back empty.
  void addSegment(std::list<ChunkInfo>&& chunks);
  // A run of length / 4096 Zero (JobZero) or Hole (JobHole) blocks at offset.
  void addSegment(JobType type, uint64_t offset, uint64_t length);
  uint64_t getEndOffset() const;
  tolvkit::TransferInfo getTransferInfo() const;
  // DedupException "No bucketing job" without one.
  BucketingJob& refBucketingJob();

  std::shared_ptr<const OpenedFile> file;
  int64_t eofSize;
  std::list<SegmentInfo> segments;
  std::unique_ptr<BucketingJob> bucketingJob;
};

class ComposingJob : public SequentialJob {
 public:
  ComposingJob(std::shared_ptr<const OpenedFile> file, int64_t eofSize, std::list<SegmentInfo>&& segments,
               uint64_t seqId);
  bool isEOF() const override { return eofSize != -1; }
  uint64_t allocChunkNum() const override { return 0; }
  tolvkit::TransferInfo getTransferInfo() const;

  std::shared_ptr<const OpenedFile> file;
  int64_t eofSize;
  std::list<SegmentInfo> segments;
};

// The bucket id of a job that names no bucket.
inline constexpr uint64_t NO_BUCKET_ID = UINT64_MAX;

// Wraps a job on its way through uploading; seqId is the wrapped job's. The first job after a
// bucket closed names it for upload, with the bytes compression saved in it.
class UploadingJob : public Job {
 public:
  explicit UploadingJob(std::unique_ptr<Job> wrapped, uint64_t bucket = NO_BUCKET_ID, uint32_t saved = 0)
      : job(std::move(wrapped)), bucketId(bucket), compressSize(saved) {}
  bool isEOF() const override { return job && job->isEOF(); }
  std::unique_ptr<Job> job;
  uint64_t bucketId;
  uint32_t compressSize;
};

class UpdatingJob : public SequentialJob {
 public:
  explicit UpdatingJob(std::unique_ptr<SequentialJob> wrapped);
  bool isEOF() const override { return job && job->isEOF(); }
  uint64_t allocChunkNum() const override { return 0; }
  std::unique_ptr<SequentialJob> job;
  uint64_t uploadSize = 0;
  uint64_t compressSize = 0;
  uint64_t bucketId = NO_BUCKET_ID;
};

}  // namespace DedupEngine
