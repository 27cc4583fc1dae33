/*
 * Runs the thread that answers reads of the file being backed up, while other calls feed it data
 * and offsets. notifyRead posts a request, run() waits until the written bytes are also readable,
 * and the answer goes out through _deliver. Between reads the same loop keeps the restore stream
 * at the service alive. One mutex guards the request, offsets, buffers and token; it is not held
 * during calls to the service.
 */
#include "read_worker.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <tolvdedup-engine/reader/backup_composition_buffer.h>
#include <tolvdedup-engine/reader/backup_data_buffer.h>
#include <tolvdedup-engine/reader/composition_read_data.h>
#include <tolvdedup-engine/repository/job.h>
#include <tolvdedup-engine/util/crypto_key.h>
#include <tolvdedup-engine/util/notify.h>
#include <tolvdedup-engine/util/segment_info.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/fmt/secret_mask.h>
#include <tolvkit/log/log.h>
#include <tolvkit/scoped_resource/scoped_shared_mem.h>
#include <tolvkit/service_agent/restore_agent.h>
#include <tolvkit/time/time.h>
#include <tolvkit/transfer_agent/retry.h>

namespace DedupEngine::reader {

namespace tex = tolvkit::exception;

namespace {

// The restore connector gives up on a stream after an hour without a call.
constexpr std::chrono::milliseconds kRestoreConnectorTimeout = std::chrono::hours(1);
// Bounds the new streams opened for one operation, not the attempts over the worker's lifetime.
constexpr unsigned kMaxStreamRecreations = 5;

bool sameFile(const tolvkit::Path& a, const tolvkit::Path& b) { return a.posix_str() == b.posix_str(); }

std::unique_ptr<tolvkit::ScopedSharedMem> createReadSegment(const std::string& name, uint32_t size) {
  // O_EXCL makes creation fail if the name is already taken, so two workers cannot share a segment
  // by accident; mode 0600 limits it to the owner.
  return std::make_unique<tolvkit::ScopedSharedMem>(name, O_RDWR | O_CREAT | O_TRUNC | O_EXCL, 0600, size,
                                                    PROT_READ | PROT_WRITE, MAP_SHARED, 0);
}

std::string createRestoreStream(const tolvkit::AuthInfo& auth, const std::string& repoUUID) {
  return tolvkit::KorviRestoreAgent::createRestoreStream(auth, true, repoUUID, [] { return false; });
}

// The error goes under "err", which tells it apart from the result of a read.
Json::Value errorAnswer(const tex::Exception& e) {
  Json::Value answer(Json::objectValue);
  answer["err"] = e.toJson();
  return answer;
}

// The answer of a failed read or keep-alive; the failure is logged here.
Json::Value failureAnswer(std::exception_ptr failure) {
  // Rethrown to sort it by type: the library's own exceptions keep their details, other standard
  // ones are wrapped with their text.
  try {
    std::rethrow_exception(failure);
  } catch (const tex::Exception& e) {
    TOLV_LOG_EXCEPTION(Logger::LEVEL_ERROR, "[ERROR]", e);
    return errorAnswer(e);
  } catch (const std::exception& e) {
    TOLV_LOG_ERROR("exception [%s]", e.what());
    return errorAnswer(TOLV_EXCEPTION(tex::Exception, "%s", e.what()));
  }
}

}  // namespace

ReadWorker::ReadWorker(tolvkit::AuthInfo auth, const tolvkit::Path& root, uint8_t streamId, const std::string& shmName,
                       uint32_t shmSize, std::unique_ptr<DecryptKey> dataKey, uint64_t dataKeyId, std::string repoUUID,
                       const tolvkit::BucketSeqInfo& seqInfo, std::chrono::milliseconds keepAliveInterval)
    : _isUnitTest(false),
      _auth(std::move(auth)),
      _readShmSize(shmSize),
      _dataKey(std::move(dataKey)),
      _dataKeyId(dataKeyId),
      _repoUUID(std::move(repoUUID)),
      _bucketSeq(seqInfo),
      _keepAliveMs(keepAliveInterval),
      _doneNotifier(std::make_shared<Parallel::Notify>()),
      _root(root) {
  // Checked before anything is created, so a refused interval leaves no stream at the service.
  if (_keepAliveMs >= kRestoreConnectorTimeout) {
    TOLV_THROW(
        tex::Exception, "keep alive should [%lld] should not be smaller than restore connector timeout [%lld]",
        static_cast<long long>(_keepAliveMs.count()),
        static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kRestoreConnectorTimeout).count()));
  }
  _readShm = createReadSegment(shmName, shmSize);
  _dataBuffer = std::make_unique<BackupDataBuffer>(root, streamId);
  // Comes last: a constructor that throws runs no destructor, so a later failure would leave the
  // stream open at the service.
  _auth.dedupToken = createRestoreStream(_auth, _repoUUID);
}

// For unit tests: no stream and no credentials, and the given function takes the place of the
// cloud fetch.
ReadWorker::ReadWorker(const tolvkit::Path& root, uint8_t streamId, const std::string& shmName, uint32_t shmSize,
                       FetchDataFn fetch)
    : _isUnitTest(true),
      _fetchData(std::move(fetch)),
      _readShmSize(shmSize),
      _keepAliveMs(BackupFileReader::kKeepAliveInterval),
      _doneNotifier(std::make_shared<Parallel::Notify>()),
      _root(root) {
  _readShm = createReadSegment(shmName, shmSize);
  _dataBuffer = std::make_unique<BackupDataBuffer>(root, streamId);
}

ReadWorker::~ReadWorker() {
  if (_isUnitTest) return;
  // One attempt: a service that is down must not hold up the end of the stream, and the stream expires there.
  tolvkit::AuthInfo auth = _auth;
  auth.maxRetry = 0;
  // An exception leaving a destructor ends the process, so the failure is logged instead.
  try {
    tolvkit::KorviRestoreAgent::deleteRestoreStream(auth);
  } catch (const std::exception& e) {
    TOLV_LOG_WARN("restore stream not ended, token[%s]: %s", tolvkit::fmt::maskSecret(auth.dedupToken).c_str(),
                  e.what());
  }
}

// The flag is set under the mutex so that the waiting thread cannot miss it between its test and
// its sleep. A read in progress is finished first.
void ReadWorker::stop() {
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _stop = true;
  }
  _readyCond.notify_all();
}

// Waits for stop, or for a request while the readable offset equals the write offset. With 8192
// written and 4096 readable, a request stays pending until setReadableOff(8192). A timeout of zero
// or less skips the wait but still tests the state, so a pending read goes before an overdue
// keep-alive.
ReadWorker::Wake ReadWorker::_waitReady(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(_mutex);
  auto ready = [&] { return _stop || (_request != nullptr && _readableOff == _writeOff); };
  if (timeout.count() > 0) _readyCond.wait_for(lock, timeout, ready);
  if (_stop) return Wake::Stopped;
  return ready() ? Wake::Ready : Wake::TimedOut;
}

void ReadWorker::run() {
  using Clock = std::chrono::steady_clock;
  Clock::time_point keepAliveDue = Clock::now() + _keepAliveMs;
  unsigned failedKeepAlives = 0;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(keepAliveDue - Clock::now());
    const Wake wake = _waitReady(left);
    if (wake == Wake::Stopped) break;
    if (wake == Wake::TimedOut) {
      // No stream to renew; the timer is just set again.
      if (_isUnitTest) {
        keepAliveDue = Clock::now() + _keepAliveMs;
        continue;
      }
      // A failed keep-alive is no read's failure: it is logged and tried again after the back-off, while reads
      // go on and renew the lease themselves.
      try {
        _keepAliveStream();
        failedKeepAlives = 0;
        keepAliveDue = Clock::now() + _keepAliveMs;
      } catch (const std::exception&) {
        // Called for its logging; no reader waits for this answer.
        failureAnswer(std::current_exception());
        keepAliveDue = Clock::now() + std::chrono::seconds(tolvkit::exponential_retry_seconds(failedKeepAlives++));
      }
      continue;
    }

    ReadRequest request;
    {
      std::lock_guard<std::mutex> lock(_mutex);
      // Copied, so that the read can run without the mutex.
      request = *_request;
    }
    TOLV_LOG_DEBUG("[ReadWorker] Recieve read request: offset[%llu], len[%llu]",
                   static_cast<unsigned long long>(request.offset), static_cast<unsigned long long>(request.length));
    Json::Value answer;
    try {
      auto [result, fromCloud] = _read(request);
      answer = result.toJson();
      // The cloud answered, which renews the lease as a keep-alive would. Reads served locally
      // leave the timer alone.
      if (fromCloud) {
        failedKeepAlives = 0;
        keepAliveDue = Clock::now() + _keepAliveMs;
      }
    } catch (const std::exception&) {
      answer = failureAnswer(std::current_exception());
    }
    {
      std::lock_guard<std::mutex> lock(_mutex);
      // Cleared before delivery: the reader may post its next request as soon as it has the
      // answer, and a later reset would drop it.
      _request.reset();
    }
    _deliver(answer);
  }
}

void ReadWorker::_deliver(const Json::Value& answer) {
  // A failed delivery must not end the thread: the next read still needs an answer.
  try {
    if (_isUnitTest) {
      _unittestReadDone(answer);
    } else {
      _doneNotifier->send(answer);
    }
  } catch (const std::exception&) {
    failureAnswer(std::current_exception());
  }
}

void ReadWorker::_unittestReadDone(const Json::Value& answer) {
  {
    std::lock_guard<std::mutex> lock(_mutex);
    // Holds one answer at a time; it has to be taken before the next read is finished.
    if (_resp != nullptr) TOLV_THROW(tex::Exception, "impossible that _resp != nukllptr");
    _resp = std::make_unique<Json::Value>(answer);
  }
  _respCond.notify_all();
}

// Blocks until an answer is there and empties the slot for the next one.
Json::Value ReadWorker::unittestWaitResponse() {
  std::unique_lock<std::mutex> lock(_mutex);
  _respCond.wait(lock, [&] { return _resp != nullptr; });
  Json::Value answer = std::move(*_resp);
  _resp.reset();
  return answer;
}

// Gives callers a snapshot, so that a call to the service does not hold the mutex.
tolvkit::AuthInfo ReadWorker::_authCopy() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _auth;
}

void ReadWorker::_keepAliveStream() {
  _retryDecorator([](const tolvkit::AuthInfo& auth) {
    tolvkit::KorviRestoreAgent agent(auth);
    TOLV_LOG_ERROR("[INFO] Restore stream keepalive: token[%s]", tolvkit::fmt::maskSecret(auth.dedupToken).c_str());
    agent.keepAliveStream();
  });
}

// Runs op with the current token and, if the connection to the stream is lost, opens a new stream
// and tries again. With five recreations op runs at most six times, so it must be repeatable.
// Other failures of the first attempt go straight to the caller, as does a failure to create a
// stream.
void ReadWorker::_retryDecorator(const std::function<void(const tolvkit::AuthInfo&)>& op) {
  try {
    op(_authCopy());
    return;
  } catch (const tex::server::ConnectionLost&) {
    TOLV_LOG_INFO("Restore stream maybe lost, just re-create stream");
  }
  for (unsigned i = 0;; ++i) {
    const std::string token = createRestoreStream(_authCopy(), _repoUUID);
    {
      std::lock_guard<std::mutex> lock(_mutex);
      // Stored before the retry, so later reads, getKorviToken and the destructor use the new
      // stream.
      _auth.dedupToken = token;
    }
    // The wait grows with the number of streams already tried.
    tolvkit::retryBackOff(tolvkit::exponential_retry_seconds(i));
    try {
      op(_authCopy());
      return;
    } catch (const tex::Exception& e) {
      const bool streamTrouble = dynamic_cast<const tex::server::ConnectionLost*>(&e) != nullptr ||
                                 dynamic_cast<const tex::RequestTimeout*>(&e) != nullptr ||
                                 dynamic_cast<const tex::server::NeedResume*>(&e) != nullptr;
      // A new stream would not cure other errors, so they end the loop at once with their original
      // type.
      if (!streamTrouble) throw;
      if (i + 1 >= kMaxStreamRecreations) {
        TOLV_LOG_ERROR("Still failed to execute function after re-creating restore stream: max retry[%d]",
                       static_cast<int>(kMaxStreamRecreations));
        throw;
      }
    }
  }
}

std::string ReadWorker::getKorviToken() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _auth.dedupToken;
}

// The caller must hold _mutex, which is not recursive. The data buffer is emptied but kept, since
// the constructors alone create it. The empty path makes late calls for the old file fail the
// sameFile test.
void ReadWorker::_nolockClean() {
  _compBuffer.reset();
  _lastVersion.reset();
  _dataBuffer->clean();
  _writeOff = 0;
  _commitOff = 0;
  _readableOff = 0;
  _filePath = tolvkit::Path();
}

// Starts a new file and drops the state of the one before. An empty last version path means there
// is none, and unwritten ranges then have nothing to fall back on.
void ReadWorker::open(const tolvkit::Path& file, const tolvkit::Path& lastVersionFile) {
  std::lock_guard<std::mutex> lock(_mutex);
  _nolockClean();
  // Its presence also marks the file as open for _checkBeforeRead.
  _compBuffer = std::make_unique<BackupCompositionBuffer>(_root);
  if (!lastVersionFile.posix_str().empty())
    _lastVersion = std::make_unique<ReferCompositionRead>(_root, lastVersionFile);
  _filePath = file;
}

// Reads requested after this are answered with an error until the next open.
void ReadWorker::close() {
  std::lock_guard<std::mutex> lock(_mutex);
  _nolockClean();
}

// Raising the offset holds requests back until setReadableOff reaches the same value, so no
// wake-up is needed here.
void ReadWorker::setWriteOff(uint64_t offset) {
  std::lock_guard<std::mutex> lock(_mutex);
  _writeOff = offset;
}

void ReadWorker::appendData(const tolvkit::Path& file, const ChunkInfo& chunk) {
  std::lock_guard<std::mutex> lock(_mutex);
  // Data for a file that is no longer open is dropped without an error.
  if (!sameFile(file, _filePath)) return;
  TOLV_LOG_DEBUG("appendData: file_path[%s], offset[%llu], end_off[%llu]", file.posix_str().c_str(),
                 static_cast<unsigned long long>(chunk.offset),
                 static_cast<unsigned long long>(chunk.offset + CHUNK_SIZE));
  _dataBuffer->pushBack(chunk);
}

void ReadWorker::appendZero(const tolvkit::Path& file, const CBT& range) {
  std::lock_guard<std::mutex> lock(_mutex);
  if (!sameFile(file, _filePath)) return;
  TOLV_LOG_DEBUG("appendZero: file_path[%s], cbt[%s]", file.posix_str().c_str(), range.str().c_str());
  _dataBuffer->pushBack(range);
}

// Declares the bytes up to offset available in the buffers. It may not pass the write offset; once
// the two are equal, a pending request can start, hence the wake-up.
void ReadWorker::setReadableOff(const tolvkit::Path& file, uint64_t offset) {
  {
    std::lock_guard<std::mutex> lock(_mutex);
    if (!sameFile(file, _filePath)) return;
    TOLV_LOG_DEBUG("setReadableOff: file_path[%s], offset[%llu]", file.posix_str().c_str(),
                   static_cast<unsigned long long>(offset));
    if (offset > _writeOff) {
      TOLV_THROW(tex::Exception, "readOff [%lld] should not be larger than write offset [%lld]",
                 static_cast<long long>(offset), static_cast<long long>(_writeOff));
    }
    _readableOff = offset;
  }
  _readyCond.notify_all();
}

// Hands the range below offset over from the local buffer to the committed maps. Both changes
// happen under one lock, so a read does not find the bytes missing from both or looked up in the
// wrong one. The commit offset may not pass the readable offset.
void ReadWorker::cleanDataBuffer(const tolvkit::Path& file, uint64_t offset,
                                 std::list<SegmentInfo>::const_iterator first,
                                 std::list<SegmentInfo>::const_iterator last) {
  std::lock_guard<std::mutex> lock(_mutex);
  if (!sameFile(file, _filePath) || _compBuffer == nullptr) return;
  TOLV_LOG_INFO("cleanDataBuffer: [%s], offset[%llu]", file.posix_str().c_str(),
                static_cast<unsigned long long>(offset));
  if (offset > _readableOff) {
    TOLV_THROW(tex::Exception, "commit offset [%lld] should not be larger than read offset [%lld]",
               static_cast<long long>(offset), static_cast<long long>(_readableOff));
  }
  _dataBuffer->punchHole(offset);
  _commitOff = offset;
  for (auto it = first; it != last; ++it) {
    // A segment must end at or before the commit offset, because _readMeta consults the maps below
    // it alone. With offset 1048576, a segment at 983040 may have 16 chunks of 4096; a 17th would
    // end at 1052672 and throw.
    const uint64_t end = it->getOffset() + it->getCount() * CHUNK_SIZE;
    if (end > offset) {
      TOLV_THROW(tex::Exception, "offset [%llu] should not smaller than [%llu]",
                 static_cast<unsigned long long>(offset), static_cast<unsigned long long>(end));
    }
    TOLV_LOG_DEBUG("cleanDataBuffer: segment begin offset[%llu], end offset[%llu]",
                   static_cast<unsigned long long>(it->getOffset()), static_cast<unsigned long long>(end));
    _compBuffer->pushBack(*it);
  }
}

// Posts the request and returns; the answer comes later from the worker thread. There is one slot,
// so a second call replaces a request that has not been picked up.
void ReadWorker::notifyRead(uint64_t offset, uint64_t length) {
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _request = std::make_unique<ReadRequest>(ReadRequest{offset, length});
  }
  _readyCond.notify_all();
}

}  // namespace DedupEngine::reader
