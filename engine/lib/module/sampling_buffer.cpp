#include <tolvdedup-engine/module/sampling_buffer.h>

#include <tolvkit/exception/classes.h>

namespace DedupEngine {

namespace ex = tolvkit::exception;

std::string SampleBufferRecord::str() const {
  return "bucketId: [" + std::to_string(bucketId) + "], sampleRate: [" + std::to_string(sampleRate) + "]";
}

void SamplingBuffer::add(uint64_t bucketId, uint32_t sampleRate, const std::list<SampleCandidate>& samples) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (lastAddBukId_ != kNone && lastAddBukId_ >= bucketId) {
    TOLV_THROW(ex::Exception, "bucket id should be incremental: _lastAddBukId[%llu] > bucketId[%llu]",
               static_cast<unsigned long long>(lastAddBukId_), static_cast<unsigned long long>(bucketId));
  }
  records_.push_back(SampleBufferRecord{bucketId, sampleRate, samples});
  lastAddBukId_ = bucketId;
}

std::list<SampleBufferRecord> SamplingBuffer::popLocked(uint64_t bucketId) {
  std::list<SampleBufferRecord> taken;
  auto end = records_.begin();
  while (end != records_.end() && end->bucketId <= bucketId) ++end;
  taken.splice(taken.end(), records_, records_.begin(), end);
  return taken;
}

std::list<SampleBufferRecord> SamplingBuffer::pop(uint64_t bucketId) {
  std::lock_guard<std::mutex> lock(mutex_);
  return popLocked(bucketId);
}

void SamplingBuffer::setUploadBukId(uint64_t bucketId) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (uploadBukId_ != kNone && uploadBukId_ > bucketId) {
    TOLV_THROW(ex::Exception, "bucket id should be incremental: _uploadBukId[%llu] > bucketCommitId[%llu]",
               static_cast<unsigned long long>(uploadBukId_), static_cast<unsigned long long>(bucketId));
  }
  uploadBukId_ = bucketId;
}

std::list<SampleBufferRecord> SamplingBuffer::flush() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::list<SampleBufferRecord> taken = popLocked(uploadBukId_);
  if (!records_.empty()) {
    TOLV_THROW(ex::Exception, "sampling buffer should be empty after flush.");
  }
  return taken;
}

std::list<SampleBufferRecord> SamplingBuffer::getAll() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return records_;
}

std::string SamplingBuffer::str() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string text;
  for (const auto& record : records_) text += record.str() + " | ";
  return text;
}

}  // namespace DedupEngine
