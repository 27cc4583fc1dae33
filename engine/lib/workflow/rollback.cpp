#include <tolvdedup-engine/workflow/rollback.h>

#include <unistd.h>

#include <exception>
#include <list>
#include <vector>

#include <tolvkit/exception/classes.h>
#include <tolvkit/fs/dir.h>
#include <tolvkit/time/time.h>

#include <tolvdedup-engine/repository/bucket_meta_fix.h>
#include <tolvdedup-engine/repository/file_map.h>
#include <tolvdedup-engine/repository/move_file.h>
#include <tolvdedup-engine/repository/repo_info.h>
#include <tolvdedup-engine/repository/repo_query.h>
#include <tolvdedup-engine/repository/repo_state.h>
#include <tolvdedup-engine/repository/repo_state_machine.h>
#include <tolvdedup-engine/repository/repository.h>
#include <tolvdedup-engine/repository/write_flush.h>
#include <tolvdedup-engine/upgrade/upgrade_version.h>
#include <tolvdedup-engine/util/exception.h>
#include <tolvdedup-engine/workflow/handler.h>
#include <tolvdedup-engine/workflow/unlink_file_index.h>
#include <tolvdedup-engine/workflow/unlink_local.h>

#include "repository/state/repo_log.h"

namespace DedupEngine {

namespace ex = tolvkit::exception;

namespace {

constexpr int kUnlinkPollSeconds = 3;

void removeDataWrite(const tolvkit::Path& root) {
  const tolvkit::Path writeArea = Repository::getRepoWritePath(root);
  try {
    tolvkit::rmdir_recursively(writeArea);
  } catch (const ex::Exception&) {
    throw;
  } catch (const std::exception& e) {
    REPO_LOG_ERROR("rmdir_recursively catch error err1[%s]", e.what());
    throw;
  }
}

// The outside program rolls an unlink back and owns the state while it does.
void rollbackUnlink(const tolvkit::Path& root) {
  checkRepoBusy(root);
  UnlinkRollbackHandler run(root);
  run.launch();
  while (run.getUnlinkProgress().running) tolvkit::sleep(kUnlinkPollSeconds);
  run.checkExitStatus();
}

// A crash after the switch to write-flush: the plan in the write area is carried out again.
void rollForwardWriteFlush(const tolvkit::Path& root) {
  {
    FileMapCompatibleWrite committed(getFileMapPath(Repository::getRepoPath(root)), false);
    committed.fullCheck();
  }
  REPO_LOG_INFO("Integrity checked file map before write-flush rollback[%s]", root.posix_str().c_str());
  const tolvkit::Path writeArea = Repository::getRepoWritePath(root);
  if (!FileMoveRecordRead::exist(writeArea)) {
    // The commit writes its plan before it switches, so nothing of it can have been carried in
    // without one; undo it like an unfinished write rather than refuse the repository for ever.
    REPO_LOG_WARN("no move record in write-flush, rolling the write back[%s]", root.posix_str().c_str());
    writeRollback(root);
    return;
  }
  const std::list<FileMoved> moves = FileMoveRecordRead::listAll(writeArea);
  std::vector<UnlinkInfo> holes;
  const tolvkit::Path pendingMap = getFileMapPath(writeArea);
  if (::access(pendingMap.posix_str().c_str(), F_OK) == 0) {
    FileMapCompatibleWrite pending(pendingMap, true);
    holes = pending.getCompPunchHoleList();
  }
  writeFlush(root, moves, holes, true, isBtrfsComprRepo(root), RepoState::WRITE_CLEAR, true);
  clearDataWrite(root);
}

}  // namespace

void clearDataWrite(const tolvkit::Path& root) {
  loadAndChangeState(root, RepoState::WRITE_CLEAR);
  removeDataWrite(root);
  loadAndChangeState(root, RepoState::READY);
}

void rollbackStreamBuckets(const tolvkit::Path& root, const RepoConfig& config, uint8_t stream, uint64_t commitId) {
  if (!isSupportGroupIndex(config.version.first, config.version.second)) return;
  rollbackBucketMeta(Repository::getPoolPath(root), stream, commitId);
}

void writeRollback(const tolvkit::Path& root) {
  const RepoConfig config = loadRepoConfig(root);
  if (isSupportGroupIndex(config.version.first, config.version.second)) {
    const RepoCommitIds committed = loadRepoInfo(Repository::getRepoPath(root)).first;
    for (unsigned stream = 0; stream < committed.size(); ++stream) {
      rollbackStreamBuckets(root, config, static_cast<uint8_t>(stream), committed[stream]);
    }
  }
  clearDataWrite(root);
}

void checkAndRollback(const tolvkit::Path& root) {
  const std::string& text = root.posix_str();
  if (text.empty()) TOLV_THROW(ex::InvalidArgument, "bad parameter: [%zd]", static_cast<ssize_t>(text.size()));
  const RepoState state = loadRepoState(root).first;
  switch (state) {
    case RepoState::READY:
    case RepoState::READ_ONLY: REPO_LOG_DEBUG("[%s] repo state is ready:  skip rollback.", text.c_str()); return;
    case RepoState::WRITE:
      beginRollback(root);
      writeRollback(root);
      return;
    case RepoState::WRITE_FLUSH:
      beginRollback(root);
      rollForwardWriteFlush(root);
      return;
    case RepoState::WRITE_CLEAR:
      beginRollback(root);
      loadAndChangeState(root, RepoState::WRITE_CLEAR);
      removeDataWrite(root);
      loadAndChangeState(root, RepoState::READY);
      return;
    case RepoState::UNLINK:
    case RepoState::UNLINK_PAUSE:
    case RepoState::UNLINK_FLUSH: rollbackUnlink(root); return;
    case RepoState::UPGRADE:
    case RepoState::UPGRADE_FLUSH: upgradeVersion(root, true); return;
    case RepoState::CHECK:
      beginRollback(root);
      loadAndChangeState(root, RepoState::READY);
      return;
    case RepoState::UNLINK_FILE_INDEX:
      beginRollback(root);
      removeDataWrite(root);
      cleanUnlinkIntermediateFileByRepo(root);
      loadAndChangeState(root, RepoState::READY);
      return;
    case RepoState::UNLINK_FILE_INDEX_FLUSH_CLEAN_LOCAL:
      beginRollback(root);
      removeDataWrite(root);
      unlinkFileIndexFlushCleanLocal(root, true);
      loadAndChangeState(root, RepoState::READY);
      return;
  }
}

}  // namespace DedupEngine
