#include <tolvdedup-engine/module/stream_state.h>

#include <string>

#include <json/value.h>

#include <tolvkit/exception/classes.h>
#include <tolvkit/fmt/base64.h>
#include <tolvkit/service_agent/backup_agent.h>

#include <tolvdedup-engine/module/engine_state.h>
#include <tolvdedup-engine/repository/hot_manager.h>
#include <tolvdedup-engine/repository/pool_control.h>
#include <tolvdedup-engine/repository/repo_info.h>
#include <tolvdedup-engine/repository/sample_index.h>
#include <tolvdedup-engine/suspend_resume/suspend_resume.h>
#include <tolvdedup-engine/util/exception.h>

#include "repository/state/repo_log.h"

namespace DedupEngine {

namespace ex = tolvkit::exception;

namespace {

struct CreatedStream {
  uint8_t streamId = 0;
  uint64_t availBukId = 0;
  uint64_t sequenceId = 0;
};

CreatedStream createStream(EngineState& engine, const tolvkit::AuthInfo& auth) {
  CreatedStream created;
  engine.suspendResume->streamCreate(auth, [&](uint64_t commandId) {
    tolvkit::KorviBackupAgent agent(auth);
    const tolvkit::CreateStreamInfo reply =
        agent.createStream(engine.repoConfig.uuid, engine.cryptoKeyId, tolvkit::KorviCommandInfo(commandId, false));
    created = {reply.streamId, reply.availBucketId, reply.sequenceId};
    Json::Value params(Json::objectValue);
    params["repo_uuid"] = tolvkit::toBase64(engine.repoConfig.uuid, tolvkit::Base64Mode::Standard);
    params["crypto_key_id"] = Json::UInt64(engine.cryptoKeyId);
    Json::Value response(Json::objectValue);
    response["stream_id"] = Json::UInt(created.streamId);
    response["avail_bucket_id"] = Json::UInt64(created.availBukId);
    response["sequence_id"] = Json::UInt64(created.sequenceId);
    return SuspendResume::CommandRecord("createStream", params, response);
  });
  return created;
}

}  // namespace

StreamState::StreamState(EngineState& owner, const tolvkit::AuthInfo& account)
    : engine(owner), auth(account), backupInfo(std::make_unique<BackupInfo>()) {
  CreatedStream created;
  if (auth.flags & tolvkit::AuthInfo::FLAG_SERVICE) {
    created = createStream(engine, auth);
  } else {
    REPO_LOG_WARN("Skip connect stream, unittest only");
    created.availBukId = loadRepoInfo(engine.repository.getRepoPath()).first[0];
  }
  streamId = created.streamId;
  availBukID = created.availBukId;
  sequenceId = created.sequenceId;
  serverCommitBukID.store(0);
  localCommitBukID = availBukID;
  engine.poolControl->connectCheck(streamId, availBukID);
  composingOffset =
      get_composing_offset(engine.repository.getCompPath(), streamId, engine.sessionId, *engine.fileMapRead);
  keepAliveThread_ = std::thread([this, copy = auth] {
    pollingProgress(copy, *backupInfo, keepAliveError_);
    keepAliveDone_.store(true, std::memory_order_release);
  });
}

StreamState::~StreamState() { stopKeepAlive(); }

void StreamState::stopKeepAlive() {
  backupInfo->requestStop();
  try {
    if (keepAliveThread_.joinable()) keepAliveThread_.join();
  } catch (const std::exception& e) {
    REPO_LOG_WARN("_keepAliveThread join failed. [%s]", e.what());
  } catch (...) {
    REPO_LOG_WARN("_keepAliveThread join failed. [Unknown error]");
  }
}

bool StreamState::keepAliveUpdate(const tolvkit::Path& path, uint64_t transfer, uint64_t totalSize, uint64_t delta) {
  backupInfo->update(path, transfer, totalSize, delta);
  if (!keepAliveDone_.load(std::memory_order_acquire)) return false;
  if (keepAliveError_) std::rethrow_exception(keepAliveError_);
  TOLV_THROW(ex::DedupEngine::DedupException, "Keep alive thread is dead with unkown issue");
}

std::pair<uint64_t, uint64_t> StreamState::getLocalProgress() const {
  const BackupInfo::Totals totals = backupInfo->localProgress();
  return {totals.transfer, totals.delta};
}

uint64_t StreamState::setServerCommitBukID(uint64_t bucketId, bool fullCheckpoint) {
  const uint64_t current = serverCommitBukID.load();
  if (bucketId < current) {
    TOLV_THROW(ex::DedupEngine::DedupException, "response bucket ID smaller than local[%llu][%llu]",
               static_cast<unsigned long long>(bucketId), static_cast<unsigned long long>(current));
  }
  if (fullCheckpoint && bucketId < availBukID) {
    TOLV_THROW(ex::DedupEngine::DedupException, "Invalid full checkpoint, server commit[%llu], availID[%llu]",
               static_cast<unsigned long long>(bucketId), static_cast<unsigned long long>(availBukID));
  }
  return serverCommitBukID.exchange(bucketId);
}

void StreamState::addSampleCandidate(uint64_t bucketId, uint32_t sampleRate,
                                     const std::list<SampleCandidate>& samples) {
  sampling.add(bucketId, sampleRate, samples);
}

void StreamState::dumpSampleCandidate(uint64_t uploadedBukId) {
  std::list<SampleBufferRecord> records = sampling.pop(uploadedBukId);
  _addSampleIndex(records);
  sampling.setUploadBukId(uploadedBukId);
}

void StreamState::_addSampleIndex(std::list<SampleBufferRecord>& records) {
  std::list<SampleRecord> replaced;
  for (SampleBufferRecord& record : records) {
    replaced.splice(replaced.end(), engine.sampleIndexWrite->addSample(record.sampleRate, record.samples));
  }
  if (!replaced.empty()) engine.hotManager->add(replaced);
}

void StreamState::commit() {
  std::list<SampleBufferRecord> records = sampling.flush();
  _addSampleIndex(records);
  if (localCommitBukID < availBukID) {
    engine.commitStream(streamId, availBukID);
    localCommitBukID = availBukID;
  } else if (localCommitBukID == availBukID) {
    engine.commitStream(streamId, engine.poolControl->getCommitId(streamId));
  } else {
    TOLV_THROW(ex::DedupEngine::DedupException, "Invalid condition, _localCommitBukID[%llu] > _availBukID[%llu]",
               static_cast<unsigned long long>(localCommitBukID), static_cast<unsigned long long>(availBukID));
  }
  backupInfo->settle();
}

std::shared_ptr<reader::BackupFileReader> StreamState::getBkpFileReader() const {
  if (!fileReader) TOLV_THROW(ex::DedupEngine::DedupException, "no backup file reader provide");
  return fileReader;
}

}  // namespace DedupEngine
