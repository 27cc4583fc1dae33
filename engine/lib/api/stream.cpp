#include <tolvdedup-engine/api/stream.h>

#include <fcntl.h>
#include <sys/mman.h>

#include <climits>
#include <cstring>
#include <exception>

#include <tolvkit/exception/classes.h>
#include <tolvkit/fmt/json.h>
#include <tolvkit/log/log.h>
#include <tolvkit/path/path.h>
#include <tolvkit/scoped_resource/scoped_shared_mem.h>
#include <tolvkit/service_agent/backup_agent.h>
#include <tolvkit/service_agent/progress_agent.h>
#include <tolvkit/transfer_agent/restclient/auth_info.h>

#include <tolvdedup-engine/api/request_log.h>
#include <tolvdedup-engine/api/worker_launch.h>
#include <tolvdedup-engine/api/write_slots.h>
#include <tolvdedup-engine/reader/read_range.h>
#include <tolvdedup-engine/repository/crypto_key_store.h>
#include <tolvdedup-engine/repository/repo_info.h>
#include <tolvdedup-engine/suspend_resume/resume_workflow.h>
#include <tolvdedup-engine/suspend_resume/suspend_resume.h>
#include <tolvdedup-engine/util/exception.h>
#include <tolvdedup-engine/worker/client.h>
#include <tolvdedup-engine/worker/module_properties.h>
#include <tolvdedup-engine/worker/protocol/errors.h>

namespace DedupEngine::API {

namespace ex = tolvkit::exception;
namespace dex = tolvkit::exception::DedupEngine;
using Worker::Command;
namespace Req = Worker::RequestCmd;
namespace Resp = Worker::ResponseCmd;

std::string WaitCmds::dump_cmd() const {
  std::string out;
  for (const uint16_t cmd : cmds_) {
    if (!out.empty()) out += ' ';
    out += std::to_string(cmd);
  }
  return out;
}

class Stream::impl {
 public:
  impl(const std::string& name, const tolvkit::Path& root, const tolvkit::AuthInfo& authInfo,
       std::shared_ptr<CryptoKeyStore> keyStore, BackupFileMode mode)
      : name(name),
        root(root),
        authInfo(authInfo),
        keyStore(std::move(keyStore)),
        backupAgent(authInfo),
        progressAgent(authInfo),
        mode(mode) {
    CustomLog::initRequestLogger();
    TOLV_LOG_DEBUG("[%s] launch worker [%s]", name.c_str(), root.posix_str().c_str());
    if (!this->keyStore) TOLV_THROW(ex::Exception, "no crypto key provide");
    this->keyStore->setRepoRoot(root);
    WorkerConnection connection = connectWorker(root, static_cast<int>(mode), workerProgramPath());
    childPid = connection.pid;
    dataClient = std::move(connection.data);
    controlClient = std::move(connection.control);
  }

  ~impl() {
    try {
      closeWorkerStream();
    } catch (...) {
      logReleaseFailure();
    }
    try {
      TOLV_LOG_INFO("remove korvi stream of root path [%s]", root.posix_str().c_str());
      const tolvkit::AuthInfo& account = authInfo;
      SuspendResume::KorviSuspendResume::JustRetry(account, SuspendResume::resumeBackupTask,
                                                   [&account] { tolvkit::KorviBackupAgent::deleteStream(account); });
    } catch (...) {
      logReleaseFailure();
    }
    // Members go in reverse order: the request logs write out while segments and clients still exist.
  }

  template <class T>
  void send(Worker::Client& client, Command cmd, const T& request) {
    client.sendRequest(cmd, request);
  }

  // Sends `request` and waits without limit for its response, whose errors are thrown.
  template <class Rq, class Rs>
  void call(Worker::Client& client, Command cmd, const Rq& request, Rs& response) {
    client.sendRequest(cmd, request);
    Resp::Notify notify;
    long long timeout = LLONG_MIN;
    client.recvResponse(cmd, response, notify, timeout);
    checkResponse(response.err, notify.err);
  }

  static void checkResponse(const std::string& err, const std::string& notifyErr) {
    TOLV_LOG_DEBUG("check notify err");
    Worker::throwIfErr(notifyErr);
    TOLV_LOG_DEBUG("check response err");
    Worker::throwIfErr(err);
  }

  // A lost worker makes the stream unusable for good.
  template <class F>
  void markLostOnDisconnect(F&& f) {
    try {
      f();
    } catch (const ex::Disconnect&) {
      TOLV_LOG_ERROR("disconnect");
      workerStreamOpen = false;
      throw;
    }
  }

  bool usable() const { return workerStreamOpen && !canceled; }

  void armBatch() { batch->init(writeSlots->added(), writeSlots->nextFreeSlot()); }

  void flushBatchWrite() {
    if (!batch || batch->empty()) return;
    send(*dataClient, Worker::CMD_WRITE_SHM, batch->request);
    writeSlots->add(batch->request.writeId);
    batch->clear();
    armBatch();
  }

  WaitStatus checkWaitStatus() const {
    WaitStatus status;
    if (writeSlots && writeSlots->inFlight() > 0) {
      status.pendingMask += WAIT_WRITE;
      status.writable = !writeSlots->full();
    }
    if (waitCmds.contains(Worker::CMD_OPEN_WORKER_STREAM)) status.pendingMask += WAIT_OPEN_WORKER_STREAM;
    if (waitCmds.contains(Worker::CMD_READ)) status.pendingMask += WAIT_READ;
    if (waitCmds.contains(Worker::CMD_CLOSE)) {
      status.pendingMask += WAIT_CLOSE;
      status.writable = false;
    }
    if (waitCmds.contains(Worker::CMD_CHECKPOINT)) {
      status.pendingMask += WAIT_CHECKPOINT;
      status.writable = false;
    }
    return status;
  }

  void recvResponse(long long& timeoutMilli) {
    Resp::Notify notify;
    if (waitCmds.contains(Worker::CMD_OPEN_WORKER_STREAM)) {
      Resp::OpenWorkerStream response;
      dataClient->recvResponse(Worker::CMD_OPEN_WORKER_STREAM, response, notify, timeoutMilli);
      onOpenWorkerStream(response, notify);
    } else if (writeSlots && writeSlots->inFlight() > 0) {
      Resp::WriteShm response;
      dataClient->recvResponse(Worker::CMD_WRITE_SHM, response, notify, timeoutMilli);
      writeSlots->remove(response.writeId);
      checkResponse(response.err, notify.err);
    } else if (waitCmds.contains(Worker::CMD_READ)) {
      Resp::Read response;
      dataClient->recvResponse(Worker::CMD_READ, response, notify, timeoutMilli);
      waitCmds.erase(Worker::CMD_READ);
      onRead(response, notify);
    } else if (waitCmds.contains(Worker::CMD_CLOSE)) {
      Resp::Close response;
      dataClient->recvResponse(Worker::CMD_CLOSE, response, notify, timeoutMilli);
      waitCmds.erase(Worker::CMD_CLOSE);
      checkResponse(response.err, notify.err);
    } else if (waitCmds.contains(Worker::CMD_CHECKPOINT)) {
      Resp::CheckPoint response;
      dataClient->recvResponse(Worker::CMD_CHECKPOINT, response, notify, timeoutMilli);
      waitCmds.erase(Worker::CMD_CHECKPOINT);
      checkResponse(response.err, notify.err);
      repoAddSize += response.repoAddSize;
    }
  }

  void onOpenWorkerStream(const Resp::OpenWorkerStream& response, const Resp::Notify& notify) {
    checkResponse(response.err, notify.err);
    // The sizes come from another process: a slot length of 0 or sizes the ring cannot hold
    // would divide by zero or map a segment the ring does not describe.
    if (response.slotLen == 0 || response.slotLen > UINT32_MAX || response.shmSize > UINT32_MAX ||
        response.readShmSize > UINT32_MAX) {
      TOLV_THROW(dex::DedupException, "bad worker stream sizes: shmSize[%llu], slotLen[%llu], readShmSize[%llu]",
                 static_cast<unsigned long long>(response.shmSize), static_cast<unsigned long long>(response.slotLen),
                 static_cast<unsigned long long>(response.readShmSize));
    }
    streamId = response.streamId;
    TOLV_LOG_DEBUG("recv response: open_worker_stream [%s], shmSize[%zd], slotLen[%zd], readShmSize[%zd]",
                   root.posix_str().c_str(), static_cast<ssize_t>(response.shmSize),
                   static_cast<ssize_t>(response.slotLen), static_cast<ssize_t>(response.readShmSize));
    auto ring = std::make_unique<AsyncWriteInfo>(static_cast<uint32_t>(response.shmSize),
                                                 static_cast<uint32_t>(response.slotLen));
    writeSegment = std::make_unique<tolvkit::ScopedSharedMem>(response.shmName, O_RDWR, 0600, response.shmSize,
                                                              PROT_READ | PROT_WRITE, MAP_SHARED, 0);
    readSegment = std::make_unique<tolvkit::ScopedSharedMem>(response.readShmName, O_RDONLY, 0400, response.readShmSize,
                                                             PROT_READ, MAP_SHARED, 0);
    readShmSize = response.readShmSize;
    readToken = response.readToken;
    writeSlots = std::move(ring);
    batch = std::make_unique<BatchInfo>();
    waitCmds.erase(Worker::CMD_OPEN_WORKER_STREAM);
    workerStreamOpen = true;
  }

  void onRead(Resp::Read& response, const Resp::Notify& notify) {
    checkResponse(response.err, notify.err);
    if (readResult) {
      TOLV_THROW(dex::DedupException, "There's remaining data in the previous response: previous[%s], current[%s].",
                 tolvkit::fmt::to_string(readResult->toJson()).c_str(), response.c_str());
    }
    auto result = std::make_unique<reader::MetaResult>(tolvkit::fmt::to_json(response.result));
    // The reader copies dataSize bytes out of the read segment: never more than it holds.
    if (result->dataSize > readShmSize) {
      TOLV_THROW(dex::DedupException, "read result data size [%u] exceeds the read shared memory [%llu]",
                 result->dataSize, static_cast<unsigned long long>(readShmSize));
    }
    readResult = std::move(result);
    readLog.logResponse(tolvkit::fmt::to_string(readResult->toJson()));
  }

  void closeWorkerStream() {
    if (!workerStreamOpen) {
      TOLV_LOG_ERROR("[CMD] worker stream already disconnected, skip to close local stream");
      return;
    }
    try {
      if (canceled || !waitCmds.empty()) {
        TOLV_THROW(ex::Exception,
                   "Stream has been canceled or checkpoint has not been completed, skip close worker stream:  is "
                   "canceled[%d], wait cmds[%s]",
                   canceled ? 1 : 0, waitCmds.dump_cmd().c_str());
      }
      TOLV_LOG_DEBUG("Stream: close worker stream");
      Resp::CloseWorkerStream response;
      call(*dataClient, Worker::CMD_CLOSE_WORKER_STREAM, Req::CloseWorkerStream{}, response);
    } catch (const dex::NeedCheckpoint&) {
      TOLV_LOG_ERROR("forget to check point");
    } catch (const ex::Exception& e) {
      TOLV_LOG_EXCEPTION(Logger::LEVEL_ERROR, "[ERROR]", e);
    } catch (const std::exception& e) {
      TOLV_LOG_ERROR("close stream: failed: [%s]", e.what());
    }
  }

  static void logReleaseFailure() noexcept {
    try {
      throw;
    } catch (const ex::Exception& e) {
      TOLV_LOG_EXCEPTION(Logger::LEVEL_ERROR, "[ERROR]", e);
    } catch (const std::exception& e) {
      TOLV_LOG_ERROR("close stream: failed: [%s]", e.what());
    } catch (...) {
      TOLV_LOG_ERROR("close stream: failed: [unknown error]");
    }
  }

  std::unique_ptr<Worker::Client> dataClient;
  std::unique_ptr<Worker::Client> controlClient;
  int childPid = -1;
  std::string name;
  tolvkit::Path root;
  bool fileOpen = false;
  bool workerStreamOpen = false;
  bool canceled = false;
  std::unique_ptr<tolvkit::ScopedSharedMem> writeSegment;
  std::unique_ptr<AsyncWriteInfo> writeSlots;
  std::unique_ptr<BatchInfo> batch;
  uint64_t repoAddSize = 0;
  WaitCmds waitCmds;
  tolvkit::AuthInfo authInfo;
  uint8_t streamId = 0;
  std::shared_ptr<CryptoKeyStore> keyStore;
  CustomLog::Write writeLog;
  CustomLog::Read readLog;
  std::unique_ptr<tolvkit::ScopedSharedMem> readSegment;
  uint64_t readShmSize = 0;
  std::string readToken;
  std::unique_ptr<reader::MetaResult> readResult;
  tolvkit::KorviBackupAgent backupAgent;
  tolvkit::KorviBackupProgressAgent progressAgent;
  BackupFileMode mode;
};

Stream::Stream(const std::string& name, const tolvkit::Path& root, const tolvkit::AuthInfo& authInfo,
               std::shared_ptr<CryptoKeyStore> keyStore, BackupFileMode mode)
    : impl_(std::make_unique<impl>(name, root, authInfo, std::move(keyStore), mode)) {}

Stream::~Stream() = default;

void Stream::init() {
  impl& d = *impl_;
  TOLV_LOG_DEBUG("[CMD] init worker stream");
  const auto [key, keyId, publicKey] = d.keyStore->get(d.authInfo);
  Req::OpenWorkerStream request;
  request.streamName = d.name;
  request.rootPath = d.root.posix_str();
  request.accountId = d.authInfo.accountId;
  request.privateKey = d.authInfo.privateKey;
  request.ssoId = d.authInfo.ssoId;
  request.dedupToken = d.authInfo.dedupToken;
  request.authFlags = d.authInfo.flags;
  request.maxRetry = d.authInfo.maxRetry;
  request.dataKey.assign(reinterpret_cast<const char*>(key->key()), key->keySize());
  request.keyId = keyId;
  request.encryptedKey.assign(reinterpret_cast<const char*>(key->encKey()), key->encKeySize());
  request.keyCrc = EncryptKeyInfo::getCRC(publicKey);
  // The request holds the account's private key and the plain data key: it is never logged.
  d.send(*d.dataClient, Worker::CMD_OPEN_WORKER_STREAM, request);
  std::fill(request.dataKey.begin(), request.dataKey.end(), '\0');
  d.waitCmds.insert(Worker::CMD_OPEN_WORKER_STREAM);
}

void Stream::open(const tolvkit::Path& path, const std::string& osName, const tolvkit::Path& lastVersionFilePath,
                  bool isResume, uint64_t extraFlag, const std::string& targetID) {
  impl& d = *impl_;
  if (!d.usable()) TOLV_THROW(dex::InvalidStream, "stream can not be used");
  if (d.fileOpen || !d.waitCmds.empty()) {
    TOLV_THROW(dex::ResourceOccupied, "resource is occupied by another caller: isOpen[%d], isEnding[%d].",
               d.fileOpen ? 1 : 0, d.waitCmds.empty() ? 0 : 1);
  }
  TOLV_LOG_INFO("Open file [%s], last version path[%s], is resume[%d], os name[%s], extra flag[%llu], targetID[%s]",
                path.posix_str().c_str(), lastVersionFilePath.posix_str().c_str(), isResume ? 1 : 0, osName.c_str(),
                static_cast<unsigned long long>(extraFlag), targetID.c_str());
  Req::Open request;
  request.filePath = path.posix_str();
  request.osName = osName;
  request.lastVersionPath = lastVersionFilePath.posix_str();
  request.isResume = isResume;
  request.extraFlag = extraFlag;
  request.targetID = targetID;
  d.markLostOnDisconnect([&] {
    Resp::Open response;
    d.call(*d.dataClient, Worker::CMD_OPEN, request, response);
    d.armBatch();
    d.fileOpen = true;
  });
}

void Stream::write(uint64_t offset, const void* data, uint64_t length, DataType dataType,
                   tolvkit::ChargeInfo::Type chargeType) {
  impl& d = *impl_;
  if (!d.fileOpen) TOLV_THROW(ex::Exception, "not open yet");
  if (!d.usable()) TOLV_THROW(dex::InvalidStream, "stream can not be used");
  if (!d.waitCmds.empty()) TOLV_THROW(dex::CheckpointPending, "checkpoint is still doing");
  if (length == 0) {
    TOLV_THROW(ex::InvalidArgument, "parameter error: offset [%llu], len [%llu]",
               static_cast<unsigned long long>(offset), static_cast<unsigned long long>(length));
  }
  if (chargeType == tolvkit::ChargeInfo::None) {
    TOLV_THROW(ex::InvalidArgument, "illegal charge type [%u]", static_cast<unsigned>(chargeType));
  }
  if (d.batch->full() || (dataType == DataType::DATA && length > d.batch->room())) d.flushBatchWrite();
  if (d.writeSlots->full()) {
    TOLV_THROW(dex::WriteBufferFull,
               "Can not write anymore, shared memory is full to write [%lu], data len[%lu] and data type[%d]",
               static_cast<unsigned long>(offset), static_cast<unsigned long>(length), static_cast<int>(dataType));
  }
  if (dataType == DataType::DATA) {
    if (data == nullptr) {
      TOLV_THROW(ex::InvalidArgument, "illegal write request: data(%p), dataType(%s)", data,
                 CustomLog::dataTypeName(dataType));
    }
    const auto [at, room] = d.writeSlots->availSlotRange(d.batch->used);
    if (room < length) {
      TOLV_THROW(ex::InvalidArgument, "data size [%lld] is too large to fill-in buffer [%d].",
                 static_cast<long long>(length), static_cast<int>(room));
    }
    std::memcpy(static_cast<char*>(d.writeSegment->map->get()) + at, data, length);
  }
  d.writeLog.log(offset, length, dataType, chargeType);
  d.batch->add(offset, length, dataType, chargeType);
}

void Stream::read(uint64_t offset, uint64_t length) {
  impl& d = *impl_;
  if (!d.readSegment) {
    TOLV_THROW(dex::DedupException, "No shared memory for read (%lld, %lld).", static_cast<long long>(offset),
               static_cast<long long>(length));
  }
  if (d.readResult) {
    TOLV_THROW(dex::DedupException,
               "There's remaining data in the previous result of read (%lld, %lld), previous read response[%s].",
               static_cast<long long>(offset), static_cast<long long>(length),
               tolvkit::fmt::to_string(d.readResult->toJson()).c_str());
  }
  d.readLog.logRequest(offset, length);
  d.flushBatchWrite();
  Req::Read request;
  request.offset = offset;
  request.length = length;
  d.send(*d.dataClient, Worker::CMD_READ, request);
  d.waitCmds.insert(Worker::CMD_READ);
}

std::unique_ptr<ReadHelper> Stream::getReadHelper() {
  impl& d = *impl_;
  if (!d.readSegment) TOLV_THROW(dex::DedupException, "No shared memory for read.");
  if (!d.readResult) TOLV_THROW(dex::DedupException, "No response result of read");
  auto helper =
      std::make_unique<ReadHelper>(d.readResult->endOffset, d.readResult->cbts,
                                   static_cast<const char*>(d.readSegment->map->cget()), d.readResult->dataSize);
  d.readResult.reset();
  return helper;
}

void Stream::close(uint64_t fileSize, bool isSuspend, const std::string& closeInfo) {
  impl& d = *impl_;
  if (!d.usable()) TOLV_THROW(dex::InvalidStream, "not valid stream");
  if (!d.fileOpen) TOLV_THROW(ex::Exception, "not open yet or has been closed");
  d.writeLog.flush();
  d.readLog.flush();
  d.flushBatchWrite();
  d.markLostOnDisconnect([&] {
    TOLV_LOG_INFO("Close file. file size [%lld], is suspend[%d]", static_cast<long long>(fileSize), isSuspend ? 1 : 0);
    d.fileOpen = false;
    TOLV_LOG_DEBUG("[CMD] close file");
    Req::Close request;
    request.fileSize = static_cast<int64_t>(fileSize);
    request.blSuspend = isSuspend;
    request.endInfo = closeInfo;
    d.send(*d.dataClient, Worker::CMD_CLOSE, request);
    d.waitCmds.insert(Worker::CMD_CLOSE);
  });
}

void Stream::checkpoint(bool isSyncFileSystem) {
  impl& d = *impl_;
  if (!d.usable()) TOLV_THROW(dex::InvalidStream, "Failed to checkpoint() since the stream can not be use");
  if (d.fileOpen) TOLV_THROW(ex::Exception, "Failed to checkpoint() since the opened file should be closed");
  if (d.waitCmds.contains(Worker::CMD_CHECKPOINT)) TOLV_THROW(dex::CheckpointPending, "not valid stream");
  TOLV_LOG_DEBUG("[CMD] checkpoint: root path[%s]", d.root.posix_str().c_str());
  Req::CheckPoint request;
  request.rootPath = d.root.posix_str();
  request.isSyncFileSystem = isSyncFileSystem;
  d.send(*d.dataClient, Worker::CMD_CHECKPOINT, request);
  d.waitCmds.insert(Worker::CMD_CHECKPOINT);
}

WaitStatus Stream::wait(long long timeoutMilli) {
  impl& d = *impl_;
  const bool unlimited = timeoutMilli == LLONG_MIN;
  WaitStatus status = d.checkWaitStatus();
  for (;;) {
    try {
      d.recvResponse(timeoutMilli);
    } catch (const ex::Timeout&) {
      return status;
    }
    status = d.checkWaitStatus();
    if (status.pendingMask == 0 || status.writable) return status;
    if (!unlimited && timeoutMilli <= 0) return status;
  }
}

void Stream::cancel() { impl_->canceled = true; }

void Stream::suspend() { TOLV_THROW(ex::Exception, "not support yet"); }

Progress Stream::progress() {
  impl& d = *impl_;
  if (!d.usable()) TOLV_THROW(dex::InvalidStream, "not open yet");
  Req::BackupProgress request;
  request.streamId = d.streamId;
  Resp::BackupProgress response;
  d.call(*d.controlClient, Worker::CMD_GET_BACKUP_PROGRESS, request, response);
  return Progress{response.transferSize, response.updatedSize, response.deltaSize};
}

void Stream::updateProgressV2(const Json::Value& json) {
  impl& d = *impl_;
  if (!d.usable()) TOLV_THROW(dex::InvalidStream, "not open yet");
  d.progressAgent.updateProgressV2(json);
}

Json::Value Stream::getProgressV2() {
  impl& d = *impl_;
  if (!d.usable()) TOLV_THROW(dex::InvalidStream, "not open yet");
  return d.backupAgent.getProgressV2({d.authInfo.dedupToken});
}

Speed Stream::getSpeed() {
  impl& d = *impl_;
  if (!d.usable()) TOLV_THROW(dex::InvalidStream, "not open yet");
  Speed speed;
  d.markLostOnDisconnect([&] {
    TOLV_LOG_DEBUG("[CMD] [%p] query speed [%s], root path[%s]", static_cast<const void*>(this), d.name.c_str(),
                   d.root.posix_str().c_str());
    Resp::QuerySpeed response;
    d.call(*d.dataClient, Worker::CMD_QUERY_SPEED, Req::QuerySpeed{}, response);
    speed = Speed{response.chunkDedupBusy, response.addressingBusy, response.compressingBusy, response.encryptingBusy,
                  response.jobCounts};
  });
  return speed;
}

void Stream::changeUploadRate(const std::list<tolvkit::TimeRate>& rates) {
  impl& d = *impl_;
  Req::ChangeUploadRate request;
  request.rates = rates;
  Resp::ChangeUploadRate response;
  d.call(*d.controlClient, Worker::CMD_CHANGE_UPLOAD_RATE, request, response);
}

uint8_t Stream::id() const { return impl_->streamId; }
std::string Stream::name() const { return impl_->name; }
BackupFileMode Stream::mode() const { return impl_->mode; }
int Stream::getChildPid() const { return impl_->childPid; }
tolvkit::Path Stream::getRootPath() const { return impl_->root; }
tolvkit::AuthInfo Stream::getAuthInfo() const { return impl_->authInfo; }
std::string Stream::getKorviReadToken() const { return impl_->readToken; }
uint64_t Stream::repoAddSize() const { return impl_->repoAddSize; }

}  // namespace DedupEngine::API
