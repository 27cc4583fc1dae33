// Cuts the data of the file a stream is writing into 4096-byte chunks of ordered file jobs: data records become
// Raw chunks, zero runs Zero chunks (a job of their own from 1 MiB on), holes are skipped in 128 KiB units; a
// data job takes at most 1024 chunks. A chunk that starts inside a block waits as the partial chunk until it is
// complete. Jobs leave through the enqueue function given at construction, each with the next sequence number.
//
// Owned by one data session and used on its thread only. Errors raise tolvkit::exception family exceptions and
// leave the records already processed in the current job or handed on.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <tolvkit/records/charge_info.h>

#include <tolvdedup-engine/repository/job.h>
#include <tolvdedup-engine/util/chunk.h>
#include <tolvdedup-engine/worker/protocol/protocol.h>

#include "suspend_tail.h"

namespace DedupEngine {
class OpenedFile;
}

namespace DedupEngine::Worker {

class FileJobWriter {
 public:
  using Record = RequestCmd::WriteShm::DataRecord;
  // Takes a job that holds chunks or ends the file; true when the receiver's queue is full. May raise to refuse.
  using Enqueue = std::function<bool(std::unique_ptr<OrderedFileJob>)>;

  explicit FileJobWriter(Enqueue enqueue);
  ~FileJobWriter();
  FileJobWriter(const FileJobWriter&) = delete;
  FileJobWriter& operator=(const FileJobWriter&) = delete;

  // Starts `file`; a resumed file continues at the size its resume record holds. DedupException "open new file
  // with remaining file" while a file is open.
  void open(std::shared_ptr<OpenedFile> file);
  // Reloads a suspended file's tail as the partial chunk at the resumed offset.
  void restoreTail(const SuspendTail& tail);
  // One checked record (aligned, not below curOffset(), not empty); `data` is the record's bytes for DATA. Each
  // returns true when a job it handed on found the queue full.
  bool processData(const Record& record, const char* data);
  // A DATA record of chunk entries (fingerprint, 16-bit little-endian length, bytes); HOLE as processData.
  bool processCompressedChunkData(const Record& record, const char* data);
  // Hands the current job on, or drops it when it holds nothing and does not end the file.
  bool enqueue();
  // The first half of closing at `eof`: the end-of-file job is ready. With `suspend` the file ends at its last
  // whole block and the rest is returned as the tail to keep; the reader is closed before finishClose().
  std::optional<SuspendTail> prepareClose(uint64_t eof, bool suspend, const std::string& endInfo);
  // Hands the end-of-file job on and forgets the file.
  bool finishClose();
  // The charge type of a record, registered on the file when it changes.
  void charge(uint64_t offset, tolvkit::ChargeInfo::Type type);

  const std::shared_ptr<OpenedFile>& file() const { return file_; }
  uint64_t curOffset() const { return curOffset_; }
  // Where the next byte of the file goes: the partial chunk's end, the current job's, else curOffset().
  uint64_t writtenEnd() const;
  // How far the pipeline will have processed the file once it has taken every job handed on.
  uint64_t handedEnd() const { return handedEnd_; }
  bool hasJob() const { return curJob_ != nullptr; }
  // The job being filled; null when none.
  const OrderedFileJob* currentJob() const { return curJob_.get(); }
  bool hasPartialChunk() const { return !bufChunk_.empty(); }

 private:
  std::pair<bool, uint64_t> prepareJob(DataType type, uint64_t at, uint64_t rest);
  void newJob(JobType type, uint64_t offset);
  uint64_t bufOffset() const;
  void createBuf();
  uint64_t fillBuf(uint64_t at, const char* data, uint64_t length);
  void padBuf(uint64_t eof);
  void addBuf();
  // The previous version's recorded size lies past `end`: a gap there cannot be filled with zeros.
  void requireNoPreviousBeyond(uint64_t at, uint64_t end) const;

  Enqueue enqueue_;
  std::shared_ptr<OpenedFile> file_;
  uint64_t curOffset_ = 0;
  uint64_t handedEnd_ = 0;
  uint64_t seqId_ = 0;
  std::unique_ptr<OrderedFileJob> curJob_;
  Chunk bufChunk_;
  uint32_t bufLen_ = 0;
  tolvkit::ChargeInfo::Type lastChargeType_ = tolvkit::ChargeInfo::None;
};

}  // namespace DedupEngine::Worker
