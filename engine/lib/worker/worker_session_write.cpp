// The file commands of a data session: open, shared-memory writes and close, reads of the file being written and
// the stream's speed query.
#include <tolvdedup-engine/worker/worker_session.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>

#include <json/value.h>

#include <tolvkit/exception/classes.h>
#include <tolvkit/fmt/json.h>
#include <tolvkit/log/log.h>
#include <tolvkit/scoped_resource/scoped_mmap.h>

#include <tolvdedup-engine/parallel/performance.h>
#include <tolvdedup-engine/reader/backup_file_reader.h>
#include <tolvdedup-engine/reader/read_range.h>
#include <tolvdedup-engine/repository/file_map.h>
#include <tolvdedup-engine/repository/opened_file.h>
#include <tolvdedup-engine/util/hot_id.h>

#include "repo_path.h"
#include "worker_session_impl.h"

namespace DedupEngine::Worker {

namespace ex = tolvkit::exception;

namespace {

// Write records are checked against this unit: both offset and length must be whole multiples of
// it.
constexpr int64_t kBlock = CHUNK_SIZE;

// A lookup that throws SqlNoRec is the good outcome here. Any other exception passes through to
// the caller, so a failed query is not mistaken for a free path.
void refuseExisting(const std::function<FileInfo()>& lookup, const tolvkit::Path& path) {
  try {
    lookup();
  } catch (const ex::SqlNoRec&) {
    return;
  }
  TOLV_THROW(ex::FileExist, "dest file already exist [%s]", path.posix_str().c_str());
}

// The suffix the random-access writer gives an image's temporary copy, committed before the image itself.
constexpr std::string_view kTemporaryImageSuffix = "_temp";

// Only SqlNoRec counts as "no"; other lookup errors propagate, so staleTemporaryImage cannot
// decide that an image is unrecorded because a query broke.
bool isRecorded(const std::function<FileInfo()>& lookup) {
  try {
    lookup();
    return true;
  } catch (const ex::SqlNoRec&) {
    return false;
  }
}

// A committed temporary image whose image was never committed nor is being written was left by a writer killed
// between the two commits: a retry of that image may write it again, replacing the stale record when it finishes.
// Returns that record, null when the path is not recorded; anything else recorded stays refused.
std::unique_ptr<FileInfo> staleTemporaryImage(EngineState& engine, const tolvkit::Path& path) {
  std::unique_ptr<FileInfo> committed;
  try {
    committed = std::make_unique<FileInfo>(engine.fileMapRead->get(path));
  } catch (const ex::SqlNoRec&) {
    return nullptr;
  }
  const std::string text = path.posix_str();
  // The strict comparison keeps the image path non-empty: "vol/a.img_temp" leads to "vol/a.img",
  // while a file named just "_temp" is an ordinary path and is refused below.
  if (text.size() > kTemporaryImageSuffix.size() && text.ends_with(kTemporaryImageSuffix)) {
    const tolvkit::Path image(text.substr(0, text.size() - kTemporaryImageSuffix.size()));
    // The caller holds the path open itself; any other writer of either file may still rely on the record.
    if (engine.openPaths.count(path) == 1 && engine.openPaths.count(image) == 0 &&
        !isRecorded([&] { return engine.fileMapRead->get(image); }) &&
        !isRecorded([&] { return engine.fileMapWrite->get(image); })) {
      TOLV_LOG_WARN("temporary image [%s] left without its image, written again", text.c_str());
      return committed;
    }
  }
  // Reached by ordinary paths and also by temporary images whose image is open or recorded, or
  // which a second session holds open as well.
  TOLV_THROW(ex::FileExist, "dest file already exist [%s]", text.c_str());
}

std::map<ModuleType, int32_t> jobCounts(const std::map<ModuleType, Parallel::SpeedInfo>& speeds) {
  std::map<ModuleType, int32_t> counts;
  for (const auto& [type, info] : speeds) counts[type] = static_cast<int32_t>(info.jobWaiting);
  return counts;
}

// closeFile writes the tail here and a resuming openFile reads it back, so both must build the
// name through this function: "disk/a.img" becomes "disk/a.img.tail" under the repository root.
tolvkit::Path tailPath(const Repository& repository, const tolvkit::Path& file) {
  return tolvkit::Path(repository.getAbsPath(file).posix_str() + ".tail");
}

}  // namespace

// A request that arrives during a checkpoint is copied and gets no answer here; isStopRecv tells
// the caller to read nothing further for now. The path check comes before that, so a malformed
// path is refused at once even then. Any exception ends in answerFailure, which rethrows the
// current exception and therefore has to be called from inside a catch block.
void WorkerSession::openCB(Request& rq, Response& rs, bool& isStopRecv) {
  auto& req = static_cast<RequestCmd::Open&>(rq);
  auto& resp = static_cast<ResponseCmd::Open&>(rs);
  try {
    beforeExecCommand(CMD_OPEN);
    if (!isPlainRelativePath(req.filePath) ||
        (!req.lastVersionPath.empty() && !isPlainRelativePath(req.lastVersionPath))) {
      TOLV_THROW(ex::InvalidArgument, "[%s]invalid path: can not be absolute path [%s], last refer path [%s]",
                 _pImpl->chain ? _pImpl->chain->getName().c_str() : "", req.filePath.c_str(),
                 req.lastVersionPath.c_str());
    }
    if (delayRequestIfCheckpoint(CMD_OPEN, req)) {
      isStopRecv = true;
      return;
    }
    const tolvkit::Path path(req.filePath);
    EngineState& engine = *_pImpl->engineState;
    // Held before the checks: of two sessions opening the same path at once, each sees the other.
    std::shared_ptr<void> openHold = engine.openPaths.hold(path);
    std::unique_ptr<FileInfo> replaced;
    // A resumed file is expected to be recorded in the read map already, so this check is skipped
    // for it, and openFile fails if the record is missing. The write map is checked in both cases.
    if (!req.isResume) replaced = staleTemporaryImage(engine, path);
    refuseExisting([&] { return engine.fileMapWrite->get(path); }, path);
    _pImpl->hook.beforeExecCommand(CMD_OPEN);
    // The hold moves into the opened file. Had a check above thrown instead, the local pointer
    // would have given up its reference on the way out.
    openFile(req, std::move(replaced), std::move(openHold));
    TOLV_LOG_INFO("[%s] [CMD] Open: file path[%s], last version path[%s], is_resume[%d]", _pImpl->streamText().c_str(),
                  req.filePath.c_str(), req.lastVersionPath.c_str(), req.isResume ? 1 : 0);
    doResponse(CMD_OPEN, nullptr, resp);
  } catch (const std::exception&) {
    answerFailure(CMD_OPEN, resp);
  }
}

// All record lookups come first, so an unknown source or resume path throws before the writer or
// the reader has been touched.
void WorkerSession::openFile(const RequestCmd::Open& req, std::unique_ptr<FileInfo> replaced,
                             std::shared_ptr<void> openHold) {
  StreamState& stream = _pImpl->getStreamState();
  EngineState& engine = *_pImpl->engineState;
  const tolvkit::Path path(req.filePath);
  const tolvkit::Path last(req.lastVersionPath);
  std::unique_ptr<FileInfo> source;
  std::unique_ptr<FileInfo> resume;
  try {
    if (!req.lastVersionPath.empty()) source = std::make_unique<FileInfo>(engine.fileMapRead->get(last));
    if (req.isResume) resume = std::make_unique<FileInfo>(engine.fileMapRead->get(path));
  } catch (const ex::SqlNoRec&) {
    // One catch serves both lookups, so the message carries both paths; the resume part stays
    // blank when the request is no resume.
    auto missing =
        TOLV_EXCEPTION(ex::FileNotExist, "resume[%s] or source[%s] file not exist, extra flag[%llu], targetID[%s]",
                       req.isResume ? req.filePath.c_str() : "", req.lastVersionPath.c_str(),
                       static_cast<unsigned long long>(req.extraFlag), req.targetID.c_str());
    Json::Value params = missing.getErrorParams();
    setNoneFatal(params);
    missing._setErrorParams(params);
    throw missing;
  }
  FileJobWriter& writer = _pImpl->writer;
  auto opened = std::make_shared<OpenedFile>(path, std::move(source), std::move(resume), getHotID(req.osName),
                                             req.extraFlag, req.targetID);
  // Both are set before the writer receives the file. The hold then lives as long as the opened
  // file does, keeping the path marked as open for other sessions.
  opened->replacedInfo = std::move(replaced);
  opened->openHold = std::move(openHold);
  writer.open(std::move(opened));
  // The tail belongs to the file just opened, so it can be restored only after writer.open.
  if (req.isResume) writer.restoreTail(readSuspendTail(tailPath(engine.repository, path)));
  // The local source pointer was moved into the opened file and is null by now, so the record has
  // to be asked for there. Without an earlier version the reader gets an empty path.
  const FileInfo* previous = writer.file()->getSourceFileInfo(SourceReferenceType::Source);
  stream.fileReader->open(path, previous ? previous->path : tolvkit::Path());
  _pImpl->dirty = true;
}

void WorkerSession::writeShmCB(Request& rq, Response& rs, bool& isStopRecv) {
  auto& req = static_cast<RequestCmd::WriteShm&>(rq);
  auto& resp = static_cast<ResponseCmd::WriteShm&>(rs);
  // Set before anything can throw, so that a refusal also carries the id of the write it answers.
  resp.writeId = req.writeId;
  try {
    beforeExecCommand(CMD_WRITE_SHM);
    if (delayRequestIfCheckpoint(CMD_WRITE_SHM, req)) {
      isStopRecv = true;
      return;
    }
    const bool profiled = (_pImpl->flags & Parallel::FLAG_PROFILE) != 0;
    if (profiled) _pImpl->profile.start(Utils::Profile::IDX_SEND_JOB);
    // A full queue does not fail the write: it is still answered below, and the flag only keeps
    // the next request unread until the queue has room.
    isStopRecv = doWrite(req);
    if (profiled) _pImpl->profile.end(Utils::Profile::IDX_SEND_JOB);
    doResponse(CMD_WRITE_SHM, nullptr, resp);
  } catch (const std::exception&) {
    answerFailure(CMD_WRITE_SHM, resp);
  }
}

// Records are checked and handed to the writer one by one. When a later record is refused the
// whole request is answered with an error, but the records before it have already reached the
// writer. The result is true when the writer reported a full queue for at least one record.
bool WorkerSession::doWrite(const RequestCmd::WriteShm& req) {
  const auto slot = static_cast<uint16_t>(req.slot);
  // There are two slots, 0 and 1. The unsigned cast turns -1 into 65535, which fails the same test
  // as 2.
  if (slot > 1) TOLV_THROW(ex::InvalidArgument, "bad parameter: [%d], lower[%d], upper[%d]", slot, -1, 2);
  FileJobWriter& writer = _pImpl->writer;
  TOLV_LOG_DEBUG("[%s] [CMD] WriteShm: cur_offset[%lld], bufSlotId[%d]", _pImpl->streamText().c_str(),
                 static_cast<long long>(writer.curOffset()), slot);
  // Must precede back(), which is undefined on an empty vector.
  if (req.records.empty()) TOLV_THROW(ex::InvalidArgument, "bad parameter: [%zd]", req.records.size());
  const auto& lastRecord = req.records.back();
  // The end of the last record becomes the reader's write offset: records of 12288 bytes at 0 and
  // 204800 bytes at 12288 give 217088. readFile replaces this value when it hands on an unfinished
  // job.
  _pImpl->getStreamState().fileReader->setWriteOff(static_cast<uint64_t>(lastRecord.offset + lastRecord.length));
  // Slot 1 starts kSlotLen bytes into the segment. Without a mapped segment the pointer is null,
  // and every record then goes to the writer without data.
  const char* slotStart =
      _pImpl->writeShm ? static_cast<const char*>(_pImpl->writeShm->map->cget()) + slot * kSlotLen : nullptr;
  bool full = false;
  for (const auto& record : req.records) {
    TOLV_LOG_DEBUG(
        "[%s] [CMD] WriteShm Record: req_offset:[%lld], leng[%lld], type[%u], cur_offset[%lld], chargeType[%u]",
        _pImpl->streamText().c_str(), static_cast<long long>(record.offset), static_cast<long long>(record.length),
        static_cast<unsigned>(record.dataType), static_cast<long long>(writer.curOffset()),
        static_cast<unsigned>(record.chargeType));
    // Negative multiples of the block pass this test, since their remainder is zero; the offset
    // and length checks below catch them.
    if (record.offset % kBlock != 0 || record.length % kBlock != 0) {
      TOLV_THROW(ex::InvalidArgument, "[WorkerSession] illegal offset: [%lld], len[%lld]",
                 static_cast<long long>(record.offset), static_cast<long long>(record.length));
    }
    writer.charge(static_cast<uint64_t>(record.offset), record.chargeType);
    // Offsets may jump forward but not back: 4096 bytes at 0 followed by a record at 8192 leaves a
    // gap and is accepted, while a start below the writer's current offset is refused.
    if (record.offset < static_cast<int64_t>(writer.curOffset())) {
      TOLV_THROW(ex::InvalidArgument, "[WorkerSession] illegal offset: [%lld], cur_offset[%lld]",
                 static_cast<long long>(record.offset), static_cast<long long>(writer.curOffset()));
    }
    // A negative length would read as a huge one.
    if (record.length <= 0) {
      TOLV_THROW(ex::InvalidArgument, "[WorkerSession] illegal request len: [%lld]",
                 static_cast<long long>(record.length));
    }
    // The record's bytes must lie inside its slot, whatever the client claims.
    if (record.dataType == DataType::DATA &&
        (record.bufferOffset < 0 || static_cast<uint64_t>(record.bufferOffset) + record.length > kSlotLen)) {
      // For example, 8192 bytes starting 4096 before the slot's end would run 4096 bytes past it.
      // The sum is compared as unsigned, which works because the length is known to be positive
      // here and a negative buffer offset is tested first. Records of other types take no bytes
      // from the slot and skip the check.
      TOLV_THROW(ex::InvalidArgument, "[WorkerSession] illegal buffer offset: [%d], len[%lld]", record.bufferOffset,
                 static_cast<long long>(record.length));
    }
    // Runs once per record, so a request with three records calls the hook three times.
    _pImpl->hook.beforeExecCommand(CMD_WRITE_SHM);
    const char* data = slotStart && record.dataType == DataType::DATA ? slotStart + record.bufferOffset : nullptr;
    const bool recordFull = _pImpl->mode == BackupFileMode::ChunkRecords
                                ? writer.processCompressedChunkData(record, data)
                                : writer.processData(record, data);
    // The record has been processed before this line, so a queue already known to be full does not
    // cut the loop short: the rest of the request is still taken.
    full = full || recordFull;
  }
  _pImpl->dirty = true;
  return full;
}

void WorkerSession::closeCB(Request& rq, Response& rs, bool& isStopRecv) {
  auto& req = static_cast<RequestCmd::Close&>(rq);
  auto& resp = static_cast<ResponseCmd::Close&>(rs);
  try {
    beforeExecCommand(CMD_CLOSE);
    // closeFile casts the size to unsigned, where a negative one would turn huge. Zero is valid
    // and closes an empty file.
    if (req.fileSize < 0) {
      TOLV_THROW(ex::InvalidArgument, "bad parameter: [%zd], min:[%d]", static_cast<ssize_t>(req.fileSize), 0);
    }
    if (delayRequestIfCheckpoint(CMD_CLOSE, req)) {
      isStopRecv = true;
      return;
    }
    TOLV_LOG_INFO("[%s][CMD] Close: file size[%lld], blSuspend[%d]", _pImpl->streamText().c_str(),
                  static_cast<long long>(req.fileSize), req.blSuspend ? 1 : 0);
    _pImpl->hook.beforeExecCommand(CMD_CLOSE);
    closeFile(req);
    doResponse(CMD_CLOSE, nullptr, resp);
    if (_pImpl->flags & Parallel::FLAG_PROFILE) _pImpl->profile.dump(tolvkit::Path("/tmp/worker_session.profile"));
  } catch (const std::exception&) {
    answerFailure(CMD_CLOSE, resp);
  }
}

// Closing runs in two halves, with the tail file and the reader handled in between. If one of
// those steps throws, finishClose is not reached and the client receives the error instead of a
// clean answer.
void WorkerSession::closeFile(const RequestCmd::Close& req) {
  FileJobWriter& writer = _pImpl->writer;
  // Copied rather than referenced, because the path is needed again after prepareClose has worked
  // on the file.
  const tolvkit::Path path = writer.file()->path;
  const std::optional<SuspendTail> tail =
      writer.prepareClose(static_cast<uint64_t>(req.fileSize), req.blSuspend, req.endInfo);
  // A tail exists only if prepareClose returned one, so other closes write no file here.
  if (tail) writeSuspendTail(tailPath(_pImpl->engineState->repository, path), *tail);
  _pImpl->getStreamState().fileReader->close();
  writer.finishClose();
  _pImpl->dirty = true;
}

// A read that starts well gets no answer here; readDoneCB sends it when the reader reports back.
// Only failures are answered directly.
void WorkerSession::readCB(Request& rq, Response& rs, bool&) {
  auto& req = static_cast<RequestCmd::Read&>(rq);
  auto& resp = static_cast<ResponseCmd::Read&>(rs);
  TOLV_LOG_DEBUG("[INFO] Backup Read offset[%llu], len[%llu]", static_cast<unsigned long long>(req.offset),
                 static_cast<unsigned long long>(req.length));
  try {
    beforeExecCommand(CMD_READ);
    _pImpl->hook.beforeExecCommand(CMD_READ);
    // Holds a reader failure that arrived while no read was outstanding. It is not cleared here,
    // so later reads receive the same error.
    if (_pImpl->readErr) {
      doResponse(CMD_READ, _pImpl->readErr, resp);
      return;
    }
    readFile(req);
  } catch (const ex::Exception& e) {
    TOLV_LOG_EXCEPTION(::Logger::LEVEL_ERROR, "[ERROR]", e);
    doResponse(CMD_READ, std::current_exception(), resp);
  } catch (const std::exception& e) {
    TOLV_LOG_ERROR("[WorkerSession] unknown err[%s] \n", e.what());
    doResponse(CMD_READ, Parallel::ExceptionPreserve::unknownEptr(e), resp);
  }
}

void WorkerSession::readFile(const RequestCmd::Read& req) {
  FileJobWriter& writer = _pImpl->writer;
  const std::shared_ptr<reader::BackupFileReader> reader = _pImpl->getStreamState().getBkpFileReader();
  if (writer.hasJob()) {
    // Hands the partly filled job to the pipeline, as the requested bytes may still sit in it.
    // Left at the end of the client's last record, the write offset would make the reader wait for
    // hole bytes that never arrive.
    writer.enqueue();
    // The reader waits until the pipeline has reached the write offset; it can reach no further than the jobs
    // handed on (a hole's pending bytes and skipped ranges never travel).
    reader->setWriteOff(writer.handedEnd());
  }
  TOLV_LOG_DEBUG("[WorkerSession] notifyRead: offset[%llu], len[%llu]", static_cast<unsigned long long>(req.offset),
                 static_cast<unsigned long long>(req.length));
  reader->notifyRead(req.offset, req.length);
  // Set only after notifyRead returned, so a throw there leaves the session free and readCB
  // answers the error. While it is set, a second read is refused.
  _pImpl->reading = true;
}

void WorkerSession::readDoneCB(const Json::Value& value) {
  ResponseCmd::Read resp;
  try {
    // A reported error is rethrown as an exception, so it shares the catch block below with a
    // result that cannot be parsed.
    if (tolvkit::fmt::is_member(value, "err")) tolvkit::exception::DedupEngine::throwDedupFromJson(value["err"]);
    resp.result = tolvkit::fmt::to_string(reader::MetaResult(value).toJson());
    TOLV_LOG_DEBUG("readDone [%s]", resp.result.c_str());
    doResponse(CMD_READ, nullptr, resp);
  } catch (const std::exception& failure) {
    std::exception_ptr error = std::current_exception();
    if (const auto* known = dynamic_cast<const ex::Exception*>(&failure)) {
      TOLV_LOG_EXCEPTION(::Logger::LEVEL_ERROR, "[ERROR]", *known);
    } else {
      TOLV_LOG_ERROR("[WorkerSession] unknown err[%s] \n", failure.what());
      error = Parallel::ExceptionPreserve::unknownEptr(failure);
    }
    // With a read outstanding the error is its answer. Otherwise no request is waiting for one,
    // and the error is kept for readCB to give to the next read.
    if (_pImpl->reading) {
      doResponse(CMD_READ, error, resp);
    } else {
      _pImpl->readErr = error;
    }
  }
  // Cleared after success and failure alike, so that the session accepts commands again.
  _pImpl->reading = false;
}

void WorkerSession::querySpeedCB(Request&, Response& rs, bool&) {
  auto& resp = static_cast<ResponseCmd::QuerySpeed&>(rs);
  TOLV_LOG_DEBUG("[%s][CMD] Query Speed", _pImpl->streamText().c_str());
  try {
    std::map<ModuleType, Parallel::SpeedInfo> speeds =
        Parallel::loadSpeed(_pImpl->engineState->repository.getRoot(), _pImpl->getStreamState().streamId);
    // A stage the stream does not run counts as idle.
    const auto busy = [&speeds](ModuleType type) { return speeds[type].busySeconds; };
    // Chunking and deduping are reported as one figure, the larger of the two: 3 and 5 busy
    // seconds give 5.
    resp.chunkDedupBusy = std::max(busy(ModuleType::Chunking), busy(ModuleType::Deduping));
    resp.addressingBusy = busy(ModuleType::Addressing);
    resp.compressingBusy = busy(ModuleType::Compressing);
    resp.encryptingBusy = busy(ModuleType::Encrypting);
    // Must follow the busy lookups: they insert a default entry for each stage missing from the
    // map, and so all five stages appear in the counts even if the stream has no figures for them.
    resp.jobCounts = jobCounts(speeds);
    doResponse(CMD_QUERY_SPEED, nullptr, resp);
  } catch (const std::exception&) {
    answerFailure(CMD_QUERY_SPEED, resp);
  }
}

}  // namespace DedupEngine::Worker
