// Sample candidates of a stream's buckets, held back until the service has each bucket: a
// sample must never point at a chunk the repository may still lose.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <string>

#include <tolvdedup-engine/repository/sample_index.h>

namespace DedupEngine {

struct SampleBufferRecord {
  uint64_t bucketId = 0;
  uint32_t sampleRate = 0;  // the rate in force when the bucket was sampled
  std::list<SampleCandidate> samples;

  // "bucketId: [<id>], sampleRate: [<rate>]"
  std::string str() const;
};

// Records in increasing bucket id. Thread-safe: every operation holds one mutex for its run.
// Ordering faults raise tolvkit::exception::Exception.
class SamplingBuffer {
 public:
  static constexpr uint64_t kNone = UINT64_MAX;

  // Appends a copy of `samples`; `bucketId` must exceed the last added id ("bucket id should be
  // incremental: _lastAddBukId[..] > bucketId[..]").
  void add(uint64_t bucketId, uint32_t sampleRate, const std::list<SampleCandidate>& samples);
  // Removes and returns the leading records whose bucket id is at most `bucketId`.
  std::list<SampleBufferRecord> pop(uint64_t bucketId);
  // The last bucket the service has; it may repeat but never go back ("bucket id should be
  // incremental: _uploadBukId[..] > bucketCommitId[..]").
  void setUploadBukId(uint64_t bucketId);
  // pop() up to the uploaded id (every record when none was set). When records of buckets the
  // service does not have yet remain, the popped ones are lost and "sampling buffer should be
  // empty after flush." is raised.
  std::list<SampleBufferRecord> flush();
  std::list<SampleBufferRecord> getAll() const;
  // Each record's str() followed by " | ".
  std::string str() const;

 private:
  std::list<SampleBufferRecord> popLocked(uint64_t bucketId);

  uint64_t lastAddBukId_ = kNone;
  uint64_t uploadBukId_ = kNone;
  std::list<SampleBufferRecord> records_;
  mutable std::mutex mutex_;
};

}  // namespace DedupEngine
