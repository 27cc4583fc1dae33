// The bucketing stage: writes the (transformed) data of new chunks into the stream's bucket
// files, each chunk at exactly the index its address names, and holds a file's segments back
// until every bucket their new chunks live in is closed. Segments leave as composing jobs
// wrapped in uploading jobs, files strictly in order; the first job after a bucket closed names
// that bucket for upload with the bytes compression saved in it.
//
// One instance per stream, run by a one-thread ordered pool; no lock. Failures raise out of
// run/flush and leave the held segments as they were.
#pragma once

#include <cstdint>
#include <list>
#include <memory>

#include <tolvdedup-engine/module/module.h>
#include <tolvdedup-engine/util/segment_info.h>

namespace DedupEngine {

class AddressedJob;
class BucketFileWrite;
class OpenedFile;

class BucketingModule : public StateModule {
 public:
  struct SegmentBuffer {
    std::shared_ptr<const OpenedFile> file;
    int64_t eofSize = -1;
    std::list<SegmentInfo> segments;
  };

  explicit BucketingModule(StreamState& state);
  ~BucketingModule() override;

  // An AddressedJob (InvalidArgument "Error: wrong input job type" otherwise); returns the
  // chunk bytes written. DedupException "Address not match[%s][%s]" when the bucket places a
  // chunk elsewhere than its address says, "change opened file without EOFSize" when a file
  // starts before the previous one ended, "Invalid workflow[%u][%u]" for another pool.
  uint64_t run(std::unique_ptr<Job> job, const EmitFn& emit, Report& report) override;
  // Closes the open bucket and lets every held segment go.
  std::unique_ptr<ModuleTempFiles> flush(const EmitFn& emit) override;

 private:
  uint64_t _run(AddressedJob& job, const EmitFn& emit);
  void _addBuffer(const std::shared_ptr<const OpenedFile>& file, int64_t eofSize, std::list<SegmentInfo>&& segments);
  void _resetBucket(uint8_t pool, uint64_t bucketId, const EmitFn& emit);
  void _flushBucket(const EmitFn& emit);
  void _flushJob(uint64_t bucketId, uint32_t compressSize, const EmitFn& emit);

  std::unique_ptr<BucketFileWrite> bucket_;
  uint64_t bucketId_ = 0;
  std::list<SegmentBuffer> buffers_;
  uint64_t jobCounter_ = 0;
  uint32_t bucketMode_;
};

}  // namespace DedupEngine
