/*
 * Holds the state of one backup write to a repository, from opening it to committing what was
 * written. The constructor brings the repository into its write state, gets a session from the
 * service or from the local file map, and then opens the writers and indexes that use that
 * session. Streams are committed through commitStream. completeFlush then stages the new files in
 * the write area, records a plan of moves, switches the repository state and carries the plan out,
 * after which the next round can start. clearWorkingFile ends the work and is accepted only in the
 * write state.
 */
#include <tolvdedup-engine/module/engine_state.h>

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <json/value.h>

#include <tolvkit/exception/classes.h>
#include <tolvkit/exception/errno_error.h>
#include <tolvkit/os/file_io.h>
#include <tolvkit/platform/volume_identity.h>
#include <tolvkit/records/capabilities.h>
#include <tolvkit/scoped_resource/scoped_db.h>
#include <tolvkit/scoped_resource/scoped_stmt.h>
#include <tolvkit/service_agent/backup_agent.h>
#include <tolvkit/transfer_agent/transfer_ratelimiter.h>

#include <tolvdedup-engine/reader/backup_data_buffer.h>
#include <tolvdedup-engine/repository/composition_read.h>
#include <tolvdedup-engine/repository/extent_ref.h>
#include <tolvdedup-engine/repository/file_map.h>
#include <tolvdedup-engine/repository/hot_index.h>
#include <tolvdedup-engine/repository/hot_manager.h>
#include <tolvdedup-engine/repository/pool_control.h>
#include <tolvdedup-engine/repository/repo_info.h>
#include <tolvdedup-engine/repository/repo_query.h>
#include <tolvdedup-engine/repository/repo_size.h>
#include <tolvdedup-engine/repository/repo_state_machine.h>
#include <tolvdedup-engine/repository/sample_index.h>
#include <tolvdedup-engine/repository/write_flush.h>
#include <tolvdedup-engine/suspend_resume/resume_workflow.h>
#include <tolvdedup-engine/suspend_resume/suspend_resume.h>
#include <tolvdedup-engine/upgrade/upgrade_version.h>
#include <tolvdedup-engine/util/crypto.h>
#include <tolvdedup-engine/util/crypto_key.h>
#include <tolvdedup-engine/util/exception.h>
#include <tolvdedup-engine/util/file_util.h>
#include <tolvdedup-engine/util/trash_bin.h>
#include <tolvdedup-engine/workflow/rollback.h>
#include <tolvdedup-engine/workflow/unlink_local.h>

#include "repository/state/repo_log.h"

namespace DedupEngine {

namespace ex = tolvkit::exception;

namespace {

constexpr uint32_t kHotMaxRecords = 1048576;
constexpr uint32_t kKeyIterations = 100000;
constexpr int kFileMapBusyMs = 360000;
constexpr double kRateShare = 0.25;

struct SessionInfo {
  uint64_t sessionId = 0;
  uint32_t threadCount = 0;
  uint64_t keyId = 0;
  std::set<std::string> capabilities;
};

// Asks the service for a session and keeps the command as a record with its parameters and reply,
// which is what prepareSend gets back from the callback. The commit ids are compared last, since
// the callback fills in the service's side, and a local id ahead of the service's makes the
// connection fail.
SessionInfo connectSession(EngineState& engine, const CryptoKeyWrap* keyWrap, const RepoCommitIds& local) {
  SessionInfo session;
  std::map<uint8_t, uint64_t> serverIds;
  const CryptoKey* key = keyWrap ? keyWrap->getKey() : nullptr;
  // Without a key the service is sent an empty string.
  const std::string encKey = key ? std::string(reinterpret_cast<const char*>(key->encKey()), key->encKeySize()) : "";
  engine.suspendResume->prepareSend([&](uint64_t commandId) {
    tolvkit::KorviBackupAgent agent(engine.auth);
    const tolvkit::ConnectServerInfo reply =
        agent.connectServer(engine.repoConfig.uuid, encKey, tolvkit::CapabilitiesConfig::GetCapabilitiesCheckInfo(),
                            tolvkit::KorviCommandInfo(commandId, false));
    session.sessionId = reply.sessionId;
    session.threadCount = static_cast<uint32_t>(reply.swiftThreadNum);
    session.keyId = reply.dataKeyId;
    session.capabilities = std::set<std::string>(reply.enabledCapabilities.begin(), reply.enabledCapabilities.end());
    serverIds = reply.lastCommitIds;
    // Set inside the callback, so the choice is in place before prepareSend receives the record.
    engine.suspendResume->setIsEnableRequestCache(
        tolvkit::CapabilitiesUtil::IsSuspendResumeEnabled(session.capabilities));
    Json::Value params(Json::objectValue);
    params["repo_uuid"] = engine.repoConfig.uuid;
    params["crypto_key"] = encKey;
    Json::Value response(Json::objectValue);
    response["session_id"] = Json::UInt64(session.sessionId);
    response["swift_thread_count"] = Json::UInt64(session.threadCount);
    response["crypto_key_id"] = Json::UInt64(session.keyId);
    return SuspendResume::CommandRecord("connectServer", params, response);
  });
  checkCommitID(local, serverIds);
  return session;
}

// Without the service the session id only has to be new to this repository's file map.
SessionInfo localSession(const tolvkit::Path& root) {
  REPO_LOG_WARN("Skip connect server, unittest only");
  const tolvkit::ScopedDb db(getFileMapPath(Repository::getRepoPath(root)), SQLITE_OPEN_READONLY, kFileMapBusyMs);
  const tolvkit::ScopedStmt select(db, "SELECT MAX(session_id) from file_map");
  if (sqlite3_step(select.get()) != SQLITE_ROW)
    TOLV_THROW(ex::DedupEngine::DedupException, "failed to select file map");
  SessionInfo session;
  // MAX gives one row even for an empty table, with NULL in it, so a new repository starts at
  // session 0. With 41 as the highest id, the next session is 42.
  session.sessionId = select.isNULL(0) ? 0 : static_cast<uint64_t>(select.getInt64(0)) + 1;
  return session;
}

void logMinus(const std::string& path, uint64_t size) {
  REPO_LOG_DEBUG("Minus [%s], size[%lu]", path.c_str(), static_cast<unsigned long>(size));
}

}  // namespace

// Counts 1024 bytes for each full 128 records and drops the remainder: 1000 records give 7 * 1024
// = 7168.
uint64_t MemoryLimit::getSampleIndexUsage() const { return static_cast<uint64_t>(sampleIndexRecords / 128) * 1024; }

// The order of the steps matters. The upgrade comes before the write begins, and connectSession
// reads repoConfig, auth and suspendResume from this half-built object, so these must be set
// before it is called. Everything that depends on the session id is created after it.
EngineState::EngineState(const tolvkit::Path& root, const tolvkit::AuthInfo& account,
                         std::unique_ptr<CryptoKeyWrap> keyWrap, const MemoryLimit& limits)
    : repository(root), memoryLimit(limits), auth(account) {
  upgradeVersion(root, false);
  repoConfig = beginWrite(root).second;
  // Bit 4 is set for every repository; compression adds 1 and encryption 0x10, so a repository
  // with both gets 0x15.
  bucketFlags = 4 | (repoConfig.hasCompress() ? 1 : 0) | (repoConfig.hasEncrypt() ? 0x10 : 0);
  createWriteRepository(root, true, false);
  createEmptyBackupTempDir(root);
  suspendResume = std::make_unique<SuspendResume::KorviSuspendResume>(root, auth, SuspendResume::resumeBackupTask,
                                                                      SuspendResume::resumeBackupCommands,
                                                                      SuspendResume::removeBackupCmds, false);
  const tolvkit::Path data = Repository::getRepoPath(root);
  const RepoCommitIds local = loadRepoInfo(data).first;
  const SessionInfo session =
      (auth.flags & tolvkit::AuthInfo::FLAG_SERVICE) ? connectSession(*this, keyWrap.get(), local) : localSession(root);
  sessionId = session.sessionId;
  swiftThreadCount = session.threadCount;
  cryptoKeyId = session.keyId;
  // Runs before the pool control, the file maps and the indexes below are opened, so none of them
  // is open on data that the compaction changes.
  if (tolvkit::CapabilitiesUtil::IsCompactEnabled(session.capabilities)) {
    REPO_LOG_ERROR("Start performing agent side compact");
    doUnlinkFileIndexJobLocal(root, auth);
  }
  if (keyWrap) {
    publicKeyCrc = keyWrap->getPublicKeyCrc();
    keyWrap->checkKeyId(cryptoKeyId);
  }
  REPO_LOG_INFO("Get crypto key id [%llu] from Korvi", static_cast<unsigned long long>(cryptoKeyId));
  poolControl = std::make_unique<PoolControl>(root, sessionId, local);
  // Rows are written to a file map in the write area and read from the one in the data area; the
  // two meet only when completeFlush merges them.
  fileMapWrite = std::make_unique<FileMapWrite>(getFileMapPath(Repository::getRepoWritePath(root)), false);
  fileMapRead = std::make_unique<FileMapRead>(getFileMapPath(data), true);
  hotManager = std::make_unique<HotManager>(kHotMaxRecords, Repository::getHotPath(root), getHotInfo(data, false));
  sampleIndex = std::make_unique<SampleIndex>(data, memoryLimit.sampleIndexRecords);
  // The writer gets a bare pointer, so sampleIndex must outlive it and must not be replaced alone.
  sampleIndexWrite = std::make_unique<SampleIndexWrite>(sampleIndex.get());
  extentRefWrite = std::make_unique<ExtentRefWrite>(Repository::getPoolPath(root), Repository::getPoolWritePath(root));
  if (repoConfig.hasEncrypt()) {
    if (!keyWrap || !keyWrap->getKey()) TOLV_THROW(ex::DedupEngine::DedupException, "No crypto key provided");
    // Taken only now, because connectSession above still reads the key through the wrap.
    cryptoKey = keyWrap->takeKey();
    // Sealing the key for the repository information costs two key derivations; made beside the
    // backup, the first commit finds it done.
    sealing_ = std::async(std::launch::async, [root = root, account = auth.accountId,
                                               plain = std::string(reinterpret_cast<const char*>(cryptoKey->key()),
                                                                   cryptoKey->keySize())]() mutable {
      const ScopedWipe wipePlain(plain);
      std::string volume = tolvkit::platform::currentVolumeIdentity().volumeUUID(root);
      std::string sealed = CacheKey::encrypt(volume, account, plain, kKeyIterations);
      return std::make_pair(std::move(volume), std::move(sealed));
    });
  }
  rateLimiter = std::make_shared<tolvkit::RateLimiter>(LLONG_MIN, kRateShare);
}

EngineState::~EngineState() = default;

// Notes the replaced and the new commit id for the stream. A stream can be committed once per
// flush, as completeFlush empties the map again.
void EngineState::commitStream(uint8_t stream, uint64_t commitId) {
  const uint64_t replaced = poolControl->commit(stream, commitId);
  if (committedStreams.count(stream) != 0) {
    TOLV_THROW(ex::DedupEngine::DedupException, "Stream[%u] commit twice", static_cast<unsigned>(stream));
  }
  committedStreams.emplace(stream, std::make_pair(replaced, commitId));
}

void EngineState::beginStream(uint8_t stream, uint64_t serverCommitId) {
  poolControl->connectCheck(stream, serverCommitId);
}

// Opens both file maps anew after completeFlush has closed them, so the reader sees the rows that
// were just merged.
void EngineState::_prepareWriteRepo() {
  const tolvkit::Path& root = repository.getRoot();
  createWriteRepository(root, (bucketFlags & 0x14) != 0, false);
  const tolvkit::Path writeArea = Repository::getRepoWritePath(root);
  fileMapWrite = std::make_unique<FileMapWrite>(getFileMapPath(writeArea), false);
  fileMapRead = std::make_unique<FileMapRead>(getFileMapPath(Repository::getRepoPath(root)), true);
  REPO_LOG_DEBUG("reset file map [%p], repo write path[%s]", static_cast<void*>(this), writeArea.posix_str().c_str());
}

// Commits the round in two halves. Up to the state switch, new files are only staged in the write
// area and the plan is checked, so an exception there leaves the repository's own files in place.
// After the switch the planned moves are carried out. `moved` arrives with the caller's moves, and
// each stage adds its own, so the plan may be recorded only when the last stage has added to it.
void EngineState::completeFlush(std::list<FileMoved>&& moved, bool sync) {
  const tolvkit::Path& root = repository.getRoot();
  const tolvkit::Path writeArea = Repository::getRepoWritePath(root);
  const tolvkit::Path data = Repository::getRepoPath(root);

  step(CommitStep::HotIndexes);
  // Flushed first because the sample index below is written from the hot infos returned here.
  const auto [hotInfos, hotFiles] = hotManager->flush(Repository::getHotWritePath(root));
  hotFiles.getFileMoved(Repository::getHotPath(root), Repository::getHotWritePath(root), moved);

  step(CommitStep::ReferenceTables);
  const ExtentRefTempFile refFiles = extentRefWrite->flush(true);
  refFiles.getFileMoved(Repository::getPoolPath(root), Repository::getPoolWritePath(root), moved);

  step(CommitStep::SampleIndex);
  sampleIndex->flush(hotInfos, writeArea);
  moved.push_back(
      {getSamplePath(writeArea).posix_str(), getSamplePath(data).posix_str(), MoveFile::FORCE_RENAME, true});

  step(CommitStep::FileMapMerge);
  // Not counted for the size change, unlike the files that are renamed over their old version.
  moved.push_back(
      {getFileMapPath(writeArea).posix_str(), getFileMapPath(data).posix_str(), MoveFile::MERGE_FILE_MAP, false});
  committedStreams.clear();

  step(CommitStep::KeyRecord);
  std::optional<EncryptKeyInfo> keyRecord;
  if (repoConfig.hasEncrypt()) {
    std::string volume = tolvkit::platform::currentVolumeIdentity().volumeUUID(root);
    // A future gives its result once and is invalid afterwards, so later flushes skip this block
    // and reuse sealedKey_. If the task failed, get() rethrows its exception here, sealedKey_
    // stays empty and the key is sealed below.
    if (sealing_.valid()) {
      try {
        sealedKey_.emplace(sealing_.get());
      } catch (const std::exception& e) {
        REPO_LOG_ERROR("sealing the data key beside the backup failed, sealing it now: %s", e.what());
      }
    }
    // The sealed text is made with the volume's UUID, so one made for another volume cannot be
    // reused and is replaced.
    if (!sealedKey_ || sealedKey_->first != volume) {
      std::string plain(reinterpret_cast<const char*>(cryptoKey->key()), cryptoKey->keySize());
      const ScopedWipe wipePlain(plain);
      std::string sealed = CacheKey::encrypt(volume, auth.accountId, plain, kKeyIterations);
      sealedKey_.emplace(std::move(volume), std::move(sealed));
    }
    keyRecord.emplace(cryptoKeyId, sealedKey_->second,
                      std::string(reinterpret_cast<const char*>(cryptoKey->encKey()), cryptoKey->encKeySize()),
                      publicKeyCrc);
  }

  step(CommitStep::RepoInfo);
  // Takes the commit ids as they stand now, so every stream of this round must have been committed
  // before.
  saveRepoInfo(poolControl->getCommitIds(), keyRecord, writeArea);
  moved.push_back(
      {getRepoInfoPath(writeArea).posix_str(), getRepoInfoPath(data).posix_str(), MoveFile::FORCE_RENAME, true});

  step(CommitStep::MoveRecord);
  FileMoveRecordWrite::write(writeArea, moved);

  step(CommitStep::SizeChange);
  // The change is the size of the counted new files minus that of the files they replace or
  // remove. If a new file of 150 units replaces one of 120, the loop below subtracts 120 and the
  // walk over the write area adds 150, which leaves 30. `expected` maps each planned source to
  // whether its size is counted.
  int64_t change = 0;
  std::map<std::string, bool> expected;
  for (const FileMoved& move : moved) {
    switch (move.action) {
      case MoveFile::CLONE:
      case MoveFile::FORCE_RENAME:
        if (move.countSize) {
          const uint64_t size = forceGetFileBlockSize(move.dst);
          change -= static_cast<int64_t>(size);
          logMinus(move.dst, size);
        }
        expected.emplace(move.src, move.countSize);
        break;
      case MoveFile::SAFE_RENAME:
      // Nothing is subtracted for the destination here; a counted source is still added during the
      // walk.
      case MoveFile::MERGE_FILE_MAP: expected.emplace(move.src, move.countSize); break;
      case MoveFile::SAFE_UNLINK:
      // An unlink has no source in the write area, so it only lowers the size and adds nothing to
      // `expected`.
      case MoveFile::FORCE_UNLINK:
        if (move.countSize) {
          const uint64_t size =
              move.action == MoveFile::SAFE_UNLINK ? safeGetFileBlockSize(move.dst) : forceGetFileBlockSize(move.dst);
          change -= static_cast<int64_t>(size);
          logMinus(move.dst, size);
        }
        break;
    }
  }
  // The record of the plan lies in the write area too, so the walk has to know it, though its size
  // is not counted.
  expected.emplace(FileMoveRecordRead::path(writeArea).posix_str(), false);

  step(CommitStep::WriteAreaCheck);
  tolvkit::os::traverseDirectory(writeArea, false, [&](const std::filesystem::directory_entry& entry) {
    const std::string path = entry.path().string();
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(entry.path(), error);
    if (std::filesystem::is_directory(status)) return;
    if (!std::filesystem::is_regular_file(status)) {
      TOLV_THROW_ERRNO(error ? error.value() : EINVAL, "unknown for the file [%s], err[%s]", path.c_str(),
                       error ? error.message().c_str() : "not a regular file");
    }
    const auto found = expected.find(path);
    if (found == expected.end()) {
      // Left behind, it would make the moves fail after the switch and wedge the repository.
      REPO_LOG_ERROR("file [%s] should not exist", path.c_str());
      TOLV_THROW(ex::DedupEngine::DedupException, "file [%s] should not exist", path.c_str());
    }
    if (found->second) {
      const uint64_t size = safeGetFileBlockSize(path);
      change += static_cast<int64_t>(size);
      REPO_LOG_DEBUG("Add [%s] size [%lu]", path.c_str(), static_cast<unsigned long>(size));
    }
    // Whatever is left in the map after the walk is a planned source that was not met in the write
    // area, and that stops the flush as well.
    expected.erase(found);
  });
  if (!expected.empty()) {
    TOLV_THROW(ex::DedupEngine::DedupException, "file [%s] (%d) should not exist", expected.begin()->first.c_str(),
               expected.begin()->second ? 1 : 0);
  }

  step(CommitStep::PunchedSize);
  // Read while the file map is still open; the list is needed again for writeFlush, after the map
  // has been closed.
  const std::vector<UnlinkInfo> holes = fileMapWrite->getCompPunchHoleList();
  const int64_t punched = get_composition_size(Repository::getCompPath(root), holes);

  step(CommitStep::TempSize);
  // Space freed by punched holes comes off as well: a change of 30 with 8 punched is stored as 22.
  writeRepoTempSize(root, get_write_temp_size_path(root), change - punched, 0);

  step(CommitStep::Sync);
  // Comes before the switch, so that a state asking for the moves is not set ahead of the files
  // and the plan they rely on.
  if (sync) syncRepository(root);

  step(CommitStep::SwitchToFlush);
  // The checks above all come before this point because from here on the plan has to be carried
  // out.
  loadAndChangeState(root, RepoState::WRITE_FLUSH);

  step(CommitStep::CloseFileMaps);
  // Both maps take part in the merge, so neither may stay open here during the moves.
  // _prepareWriteRepo opens them again.
  fileMapRead.reset();
  fileMapWrite.reset();

  step(CommitStep::Moves);
  writeFlush(root, moved, holes, false, isBtrfsComprRepo(root), RepoState::WRITE, sync, moveHook_);

  step(CommitStep::RemovePlan);
  // The written file map, the record and the stored size go only after writeFlush has returned,
  // since they describe work that is not done until then.
  safeUnlink(getFileMapPath(writeArea));
  FileMoveRecordWrite::removeRecordFile(writeArea);
  unlinkRepoTempSize(get_write_temp_size_path(root));

  step(CommitStep::PrepareNext);
  _prepareWriteRepo();
  step(CommitStep::Done);
}

void EngineState::clearWorkingFile() {
  const tolvkit::Path& root = repository.getRoot();
  const RepoState state = loadRepoState(root).first;
  // In any other state, such as in the middle of a flush, the write area may still hold files that
  // planned moves need.
  if (state != RepoState::WRITE) {
    TOLV_THROW(ex::DedupEngine::DedupException, "invalid state for clearWorkingFiles(), stat[%d], repo[%s]",
               static_cast<int>(state), Repository::getRepoPath(root).posix_str().c_str());
  }
  // Closed before its directory is cleared. The engine cannot write file map rows after this.
  fileMapWrite.reset();
  clearDataWrite(root);
  deleteBackupTempDir(root);
  clearTrashBin(Repository::getTrashBinPath(root));
  reader::BackupDataBuffer::removeBaseDir(root);
}

// Finds where the composition of one stream and session ends. It takes the highest offset the file
// map knows and follows the records from there to the end of the file. If the highest offset is
// 512 and its record ends at 700, short of the end, the next record is read from 700, and if that
// one ends the file at 900, the result is 900.
uint64_t get_composing_offset(const tolvkit::Path& compDir, uint8_t stream, uint64_t session, FileMapRead& fileMap) {
  uint64_t last = 0;
  for (auto row = fileMap.listAllBegin(); !row.isEnd(); ++row) {
    if (row->streamId != stream || static_cast<uint64_t>(row->sessionId) != session) continue;
    last = std::max(last, static_cast<uint64_t>(row->offset));
  }
  // Without a matching row above offset 0 there is nothing to follow, and the composition is not
  // opened.
  if (last == 0) return 0;
  auto [end, atEof] = CompositionRead::getRecordEndOffset(compDir, stream, session, last);
  while (!atEof) {
    REPO_LOG_ERROR("Warning: the offset [%llu] is NOT EOF of compostion [%s], streamId[%u], session ID [%llu]",
                   static_cast<unsigned long long>(end), compDir.posix_str().c_str(), static_cast<unsigned>(stream),
                   static_cast<unsigned long long>(session));
    std::tie(end, atEof) = CompositionRead::getRecordEndOffset(compDir, stream, session, end);
  }
  return end;
}

}  // namespace DedupEngine
