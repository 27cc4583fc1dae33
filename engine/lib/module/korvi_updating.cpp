/*
 * Reports a stream's files to the backup service, one updating job after another. run() checks the
 * job, has _run() make the service calls and then emits the composing job it carried. _run() opens
 * the file on its first job, sends fingerprints and segment list, and closes it on the job that
 * ends the file; current_ keeps the service's file id and the charge position in between. Each
 * call to the service runs inside a streamSend() callback, which supplies the command id and takes
 * back a CommandRecord of what was sent. A stream without the service flag sends nothing.
 */
#include <tolvdedup-engine/module/korvi_updating.h>

#include <optional>
#include <vector>

#include <json/value.h>

#include <tolvkit/checksum/crc32.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/fmt/base64.h>
#include <tolvkit/log/log.h>
#include <tolvkit/records/charge_info.h>
#include <tolvkit/service_agent/backup_agent.h>
#include <tolvkit/transfer_agent/command_info.h>

#include <tolvdedup-engine/module/engine_state.h>
#include <tolvdedup-engine/module/stream_state.h>
#include <tolvdedup-engine/repository/file_map.h>
#include <tolvdedup-engine/repository/job.h>
#include <tolvdedup-engine/repository/opened_file.h>
#include <tolvdedup-engine/suspend_resume/command_history.h>
#include <tolvdedup-engine/suspend_resume/suspend_resume.h>
#include <tolvdedup-engine/util/big_endian.h>
#include <tolvdedup-engine/util/exception.h>
#include <tolvdedup-engine/util/fingerprint.h>

namespace DedupEngine {

namespace {

namespace ex = tolvkit::exception;
using SuspendResume::CommandRecord;

// Used by all four sends below, so each callback returns the parameters it sent and, where later
// commands depend on it, the id the service answered with.
constexpr uint32_t kStreamCommandMode = SuspendResume::ReplayOnResume | SuspendResume::RecordCommand;
// An 8-byte offset followed by the fingerprint.
constexpr size_t kQueryRecordSize = 8 + FINGERPRINT_SIZE;

bool usesService(const StreamState& state) { return (state.auth.flags & tolvkit::AuthInfo::FLAG_SERVICE) != 0; }

// Returns null for a stream without the service, which is why _run() tests usesService() before it
// touches the agent. An empty token throws here, and so out of the module's constructor.
std::unique_ptr<tolvkit::KorviBackupAgent> serviceAgent(const StreamState& state) {
  if (!usesService(state)) return nullptr;
  if (state.auth.dedupToken.empty()) TOLV_THROW(ex::InvalidArgument, "Error: auth dedupToken is empty");
  return std::make_unique<tolvkit::KorviBackupAgent>(state.auth);
}

// A file without charge info yields no ranges, and its charge index then stays at 0.
std::vector<tolvkit::ChargeInfo::Range> chargeRangesFrom(const OpenedFile& file, uint32_t index) {
  if (!file.chargeInfo) return {};
  return file.chargeInfo->get(index);
}

}  // namespace

// Lays out a 4-byte checksum and then one record per fingerprint. Segments with two and one
// fingerprints give 4 + 3 * kQueryRecordSize bytes; no fingerprints give exactly 4, which _run()
// takes as nothing to ask.
std::string buildDedupQuery(const std::list<SegmentInfo>& segments) {
  size_t count = 0;
  for (const SegmentInfo& segment : segments) count += segment.getFingerprints().size();
  std::string buffer(4 + kQueryRecordSize * count, '\0');
  char* at = buffer.data() + 4;
  for (const SegmentInfo& segment : segments) {
    // Each fingerprint stands for 4096 bytes, and the count restarts at every segment: one at 8192
    // with two fingerprints writes 8192 and 12288.
    uint64_t offset = segment.getOffset();
    for (const SegmentInfo::Fingerprint& fingerprint : segment.getFingerprints()) {
      be::store64(at, offset);
      std::copy(fingerprint.begin(), fingerprint.end(), at + 8);
      at += kQueryRecordSize;
      offset += 4096;
    }
  }
  // Computed last because it covers all the records, but not its own four bytes.
  be::store32(buffer.data(), crc32(0, buffer.data() + 4, buffer.size() - 4));
  return buffer;
}

KorviUpdatingModule::KorviUpdatingModule(StreamState& state)
    : StateModule(ModuleType::KorviUpdating, state), agent_(serviceAgent(state)) {}

KorviUpdatingModule::~KorviUpdatingModule() = default;

uint64_t KorviUpdatingModule::run(std::unique_ptr<Job> job, const EmitFn& emit, Report&) {
  // A null job, a wrong outer type and a wrong or missing inner job all end in the same exception,
  // before a counter or the service is touched.
  auto* updating = dynamic_cast<UpdatingJob*>(job.get());
  if (updating == nullptr || dynamic_cast<ComposingJob*>(updating->job.get()) == nullptr) {
    TOLV_THROW(ex::InvalidArgument, "Error: wrong input job type");
  }
  // Counted before the requests go out, so the bytes are included even when _run() throws.
  state_.uploadedBytes.fetch_add(updating->uploadSize);
  const uint64_t requests = _run(*updating);
  // Taken out only after _run(), which still reads it. Emitting last means that the next stage
  // gets no job whose service calls failed.
  std::unique_ptr<Job> composing = std::move(updating->job);
  emit(composing, -1);
  return requests;
}

uint64_t KorviUpdatingModule::openFile(const std::shared_ptr<const OpenedFile>& file) {
  const tolvkit::Path source = file->sourceInfo ? file->sourceInfo->path : tolvkit::Path();
  std::optional<uint64_t> referenceBlocks;
  // The reference's block count comes from the file map. Without a source it stays unset and is
  // left out of the recorded parameters, so it cannot be confused with a count of 0.
  if (file->sourceInfo) referenceBlocks = state_.engine.fileMapRead->get(source).block;
  uint64_t fileId = 0;
  state_.engine.suspendResume->streamSend(state_.auth.dedupToken, kStreamCommandMode, [&](uint64_t commandId) {
    fileId = agent_->openForWrite(file->path, file->hotId, source, referenceBlocks, file->extraFlag, file->targetID,
                                  tolvkit::KorviCommandInfo(commandId, false), {});
    Json::Value params(Json::objectValue);
    params["destination_relpath"] = file->path.posix_str();
    params["source_relpath"] = source.posix_str();
    params["hot_id"] = Json::UInt(file->hotId);
    params["extra_flag"] = Json::UInt64(file->extraFlag);
    params["target_id"] = file->targetID;
    if (referenceBlocks) params["reference_image_block_count"] = Json::UInt64(*referenceBlocks);
    Json::Value response(Json::objectValue);
    response["file_id"] = Json::UInt64(fileId);
    return CommandRecord("openForWrite", params, response);
  });
  // Set only after the send has returned, so a failed open leaves current_ empty. The charge index
  // starts at 0 for each file.
  current_ = std::make_unique<ServiceFile>(ServiceFile{file, fileId, 0});
  return 1;
}

// Returns how many opens and updates were made; queries and closes are not counted. A file whose
// single job has segments and the end of file gives 2.
uint64_t KorviUpdatingModule::_run(UpdatingJob& job) {
  if (!usesService(state_)) {
    TOLV_LOG_WARN("Skip KorviUpdating, unittest only");
    return 0;
  }
  const auto& composing = static_cast<const ComposingJob&>(*job.job);
  uint64_t requests = 0;
  if (current_) {
    // Compares the shared pointers, so all jobs of a file must carry the same OpenedFile object. A
    // different one before the end-of-file job is an error.
    if (current_->file != composing.file) {
      TOLV_THROW(ex::DedupEngine::DedupException, "open new file without flush[%s]",
                 current_->file->path.posix_str().c_str());
    }
  } else {
    requests += openFile(composing.file);
  }
  SuspendResume::KorviSuspendResume& journal = *state_.engine.suspendResume;
  const std::string& token = state_.auth.dedupToken;
  const uint64_t fileId = current_->fileId;
  if (!composing.segments.empty()) {
    const std::string query = buildDedupQuery(composing.segments);
    // Four bytes are the checksum alone, so segments without fingerprints skip the query but still
    // go into the update.
    if (query.size() > 4) {
      journal.streamSend(token, kStreamCommandMode, [&](uint64_t commandId) {
        agent_->dedupQuery(fileId, query.data(), query.size(), tolvkit::KorviCommandInfo(commandId, false));
        Json::Value params(Json::objectValue);
        params["file_id"] = Json::UInt64(fileId);
        params["data"] = tolvkit::toBase64(query, tolvkit::Base64Mode::Standard);
        return CommandRecord("dedupQuery", params, Json::Value());
      });
    }
    const std::string compositions =
        tolvkit::toBase64(SegmentInfo::serializeList(composing.segments), tolvkit::Base64Mode::Standard);
    const auto ranges = chargeRangesFrom(*current_->file, current_->chargeIndex);
    uint64_t bucketId = 0;
    journal.streamSend(token, kStreamCommandMode, [&](uint64_t commandId) {
      bucketId = agent_->writeUpdate(fileId, compositions, job.uploadSize, job.compressSize, ranges,
                                     tolvkit::KorviCommandInfo(commandId, false));
      Json::Value params(Json::objectValue);
      params["file_id"] = Json::UInt64(fileId);
      params["compositions"] = compositions;
      params["upload_size"] = Json::UInt64(job.uploadSize);
      params["compress_size"] = Json::UInt64(job.compressSize);
      params["charge_info_list"] = tolvkit::ChargeInfo::toJson(ranges);
      Json::Value response(Json::objectValue);
      response["bucket_id"] = Json::UInt64(bucketId);
      return CommandRecord("writeUpdate", params, response);
    });
    // Runs after the send, when the callback has filled in the bucket id.
    state_.setServerCommitBukID(bucketId, false);
    // Moves past the ranges just sent: three ranges taken at index 0 make the next update start at
    // 3.
    current_->chargeIndex += static_cast<uint32_t>(ranges.size());
    ++requests;
  } else if (job.uploadSize != 0 || job.compressSize != 0) {
    // Sizes belong to segments, so a job without any may only carry zeros, as one that merely ends
    // the file does.
    TOLV_THROW(ex::DedupEngine::DedupException, "Empty composition record with size[%llu][%llu]",
               static_cast<unsigned long long>(job.uploadSize), static_cast<unsigned long long>(job.compressSize));
  }
  if (job.bucketId != NO_BUCKET_ID) state_.dumpSampleCandidate(job.bucketId);
  // Comes after the update, so segments in the final job reach the service before the close.
  if (composing.isEOF()) {
    const int64_t size = composing.eofSize;
    journal.streamSend(token, kStreamCommandMode, [&](uint64_t commandId) {
      agent_->close(fileId, size, tolvkit::KorviCommandInfo(commandId, false));
      Json::Value params(Json::objectValue);
      params["file_id"] = Json::UInt64(fileId);
      params["file_size"] = Json::Int64(size);
      return CommandRecord("close", params, Json::Value());
    });
    // Lets the next job open another file; while current_ is set, a different file is refused
    // above.
    current_.reset();
  }
  return requests;
}

}  // namespace DedupEngine
