/*
 * Passes the calls for one backed-up file on to a shared Stream, from the open in the constructor
 * to the close or checkpoint that ends it. Reads, closes and checkpoints are started by one call
 * and awaited by another, which tests bits of the stream's pending mask. A file destroyed before
 * close or checkpoint was accepted cancels the whole stream, not just itself.
 */
#include <tolvdedup-engine/api/dedup_file.h>

#include <exception>

#include <tolvkit/exception/classes.h>
#include <tolvkit/log/log.h>

#include <tolvdedup-engine/api/stream.h>
#include <tolvdedup-engine/api/write_slots.h>
#include <tolvdedup-engine/reader/read_range.h>
#include <tolvdedup-engine/util/exception.h>
#include <tolvdedup-engine/worker/module_properties.h>

namespace DedupEngine::API {

namespace ex = tolvkit::exception;

struct DedupFile::Impl {
  std::shared_ptr<Stream> stream;
  bool closed = false;
  BeginParams params;

  void end(const EndParams& end) {
    // Refused before closed is set, so the file stays open and can still be ended normally.
    if (end.isSuspend) TOLV_THROW(ex::InvalidArgument, "suspend is not supported");
    closed = true;
    stream->close(end.fileSize, false, end.closeInfo);
  }
};

DedupFile::DedupFile(std::shared_ptr<Stream> stream, const BeginParams& params)
    : impl_(std::make_unique<Impl>(Impl{std::move(stream), false, params})) {
  // If the open throws, the destructor does not run, so a failed open does not cancel the stream
  // here.
  impl_->stream->open(params.path, params.osName, params.lastVersionFilePath, params.isResume, params.extraFlag,
                      params.targetID);
}

DedupFile::~DedupFile() {
  if (impl_->closed) return;
  TOLV_LOG_ERROR("Forget to checkpoint(), just cancel the stream");
  impl_->stream->cancel();
}

void DedupFile::write(uint64_t offset, const void* data, uint64_t length, DataType dataType, long long timeoutMilli,
                      tolvkit::ChargeInfo::Type chargeType) {
  Stream& stream = *impl_->stream;
  // A length of exactly one slot passes, and pieces other than DATA are not bounded here.
  if (dataType == DataType::DATA && stream.mode() == BackupFileMode::ChunkRecords && length > SIZE_SHM_MEM_SLOT) {
    TOLV_THROW(ex::Exception, "bad dataLen[%d]: should not larger than[%d]", static_cast<int>(length),
               static_cast<int>(SIZE_SHM_MEM_SLOT));
  }
  try {
    stream.write(offset, data, length, dataType, chargeType);
    return;
  } catch (const ex::DedupEngine::WriteBufferFull&) {
    // The bare throw keeps the WriteBufferFull type, so a caller can tell a wait that ended
    // without room from the plain Exception raised below.
    if (!stream.wait(timeoutMilli).writable) throw;
  }
  try {
    stream.write(offset, data, length, dataType, chargeType);
  } catch (const ex::DedupEngine::WriteBufferFull&) {
    TOLV_THROW(ex::Exception, "It's illegal to have double WriteBufferFull");
  }
}

void DedupFile::read(uint64_t offset, uint64_t length) { impl_->stream->read(offset, length); }

std::pair<bool, std::unique_ptr<ReadHelper>> DedupFile::waitRead(long long timeoutMilli) {
  if ((impl_->stream->wait(timeoutMilli).pendingMask & WAIT_READ) != 0) return {false, nullptr};
  return {true, impl_->stream->getReadHelper()};
}

void DedupFile::close(const EndParams& end) { impl_->end(end); }

bool DedupFile::waitClose(long long timeoutMilli) {
  return (impl_->stream->wait(timeoutMilli).pendingMask & WAIT_CLOSE) == 0;
}

void DedupFile::checkpoint(const EndParams& end) {
  impl_->end(end);
  impl_->stream->checkpoint(end.isSyncFileSystem);
}

bool DedupFile::waitCheckpoint(long long timeoutMilli) {
  // The checkpoint is requested after the file's close, so both bits must be clear.
  return (impl_->stream->wait(timeoutMilli).pendingMask & (WAIT_CLOSE | WAIT_CHECKPOINT)) == 0;
}

}  // namespace DedupEngine::API
