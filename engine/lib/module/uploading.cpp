#include <tolvdedup-engine/module/uploading.h>

#include <tolvkit/compiler/gcc12_false_positive.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/log/log.h>
#include <tolvkit/platform/write_back.h>
#include <tolvkit/transfer_agent/file_info.h>
#include <tolvkit/transfer_agent/restclient/auth_info.h>
#include <tolvkit/transfer_agent/transfer.h>

#include <tolvdedup-engine/module/engine_state.h>
#include <tolvdedup-engine/module/stream_state.h>
#include <tolvdedup-engine/repository/bucket_file.h>
#include <tolvdedup-engine/repository/job.h>
#include <tolvdedup-engine/repository/repository.h>
#include <tolvdedup-engine/util/file_util.h>
#include <tolvdedup-engine/util/trash_bin.h>

namespace DedupEngine {

namespace {

namespace ex = tolvkit::exception;

// The agent a thread keeps, with the account it was made for.
struct ThreadAgent {
  std::unique_ptr<tolvkit::AuthInfo> account;
  std::shared_ptr<tolvkit::TransferAgent> agent;
};

}  // namespace

UploadingModule::UploadingModule(StreamState& state)
    : StateModule(ModuleType::Uploading, state),
      root_(state.engine.repository.getRoot()),
      writePool_(state.engine.repository.getPoolWritePath()),
      remoteBase_(getSwiftTempBase(state.auth).join(state.engine.repository.getPoolPath().relative(root_))) {}

std::shared_ptr<tolvkit::TransferAgent> UploadingModule::getTransferAgent(const tolvkit::AuthInfo& auth) {
  thread_local ThreadAgent slot;
  if (!slot.agent || *slot.account != auth) {
    slot.agent.reset();
    slot.agent = tolvkit::TransferAgent::factory(auth);
    slot.account = std::make_unique<tolvkit::AuthInfo>(auth);
    TOLV_LOG_DEBUG("[INFO] UploadingModule: allocate TA address[%p]", static_cast<const void*>(slot.agent.get()));
  }
  return slot.agent;
}

// GCC 12's false -Wstringop-overflow on a literal joined to a temporary string.
TOLVKIT_GCC12_FALSE_POSITIVE_BEGIN("-Wstringop-overflow")
tolvkit::Path UploadingModule::remotePath(uint64_t bucketId) const {
  const tolvkit::Path local = getBucketFilePath(writePool_, state_.streamId, bucketId);
  return tolvkit::Path(remoteBase_).join(local.relative(writePool_)).concat("." + std::to_string(state_.sequenceId));
}
TOLVKIT_GCC12_FALSE_POSITIVE_END

uint64_t UploadingModule::run(std::unique_ptr<Job> job, const EmitFn& emit, Report&) {
  auto* uploading = dynamic_cast<UploadingJob*>(job.get());
  if (uploading == nullptr || dynamic_cast<SequentialJob*>(uploading->job.get()) == nullptr) {
    TOLV_THROW(ex::InvalidArgument, "Error: wrong input job type");
  }
  const uint64_t uploaded = uploading->bucketId == NO_BUCKET_ID ? 0 : _run(uploading->bucketId);
  std::unique_ptr<SequentialJob> wrapped(static_cast<SequentialJob*>(uploading->job.release()));
  auto updating = std::make_unique<UpdatingJob>(std::move(wrapped));
  updating->uploadSize = uploaded;
  updating->compressSize = uploading->compressSize;
  updating->bucketId = uploading->bucketId;
  std::unique_ptr<Job> emitted = std::move(updating);
  emit(emitted, -1);
  return uploaded;
}

uint64_t UploadingModule::_run(uint64_t bucketId) {
  const tolvkit::Path local = getBucketFilePath(writePool_, state_.streamId, bucketId);
  if ((state_.auth.flags & tolvkit::AuthInfo::FLAG_UPLOAD) == 0) {
    TOLV_LOG_WARN("Skip uploading, unittest only");
    // The bucket stays in the repository: its write to disk starts now rather than in the
    // checkpoint's sync.
    tolvkit::platform::startWriteBack(local);
    return 0;
  }
  const tolvkit::Path remote = remotePath(bucketId);
  TOLV_LOG_ERROR("UploadingModule: sendFile[%s]", local.posix_str().c_str());
  const tolvkit::FileInfo sent =
      getTransferAgent(state_.auth)->sendFileWithChecksum(local, remote, state_.engine.rateLimiter, false);
  moveToTrashBin(local, false, 0, Repository::getTrashBinPath(root_), "");
  return static_cast<uint64_t>(sent.getSize());
}

}  // namespace DedupEngine
