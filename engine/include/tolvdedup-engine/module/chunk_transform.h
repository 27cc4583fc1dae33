// The two stages between addressing and bucketing that transform the data of new chunks,
// each chunk on its own so that any chunk reads back alone:
//
//   CompressingModule: Zstandard level 1; a chunk is kept compressed (encoding 2) only when
//     it shrinks to 4095 bytes or less, else it keeps its 4096 raw bytes.
//   EncryptingModule: AES-256-CTR under the stream's data key from the counter block of the
//     chunk's address; the length stays, a compressed chunk is encrypted after compression.
//
// Both run on several threads of a parallel pool, each call on its own job; a buffering
// stage behind each restores the order. Each thread keeps one compression context and one
// cipher context for its life (the cipher re-keyed only when another key comes); the bytes
// are those a fresh context would give. Errors raise out of run and fail the job.
#pragma once

#include <cstdint>
#include <memory>

#include <tolvdedup-engine/module/module.h>

namespace DedupEngine {

class BucketingJob;
class CryptoPlainKey;

class CompressingModule : public StateModule {
 public:
  explicit CompressingModule(StreamState& state);

  // Compresses the records of the job's bucketing job and emits the job; returns 4096 per
  // record. InvalidArgument "Error: wrong input job type" for anything but an addressed job;
  // Exception "failed to compress: ret[%zd]" stops at the failing record.
  uint64_t run(std::unique_ptr<Job> job, const EmitFn& emit, Report& report) override;

  static uint64_t _run(BucketingJob& job);
};

class EncryptingModule : public StateModule {
 public:
  // Reads the engine's data key, which must outlive the stage (DedupException "No crypto
  // key provided" without one).
  explicit EncryptingModule(StreamState& state);

  // Encrypts the records and emits the job; returns the bytes encrypted.
  uint64_t run(std::unique_ptr<Job> job, const EmitFn& emit, Report& report) override;

  static uint64_t _run(BucketingJob& job, const CryptoPlainKey& key);

 private:
  const CryptoPlainKey& key_;
};

}  // namespace DedupEngine
