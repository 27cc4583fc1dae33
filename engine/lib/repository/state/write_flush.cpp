/*
 * Commits the write area of a repository into its data directory. writeFlush moves the listed
 * files, erases the listed composition records, syncs if asked, updates the stored size, checks
 * that no unexpected file stayed behind and only then changes the state. It runs only in state
 * WRITE_FLUSH, and since the state changes last, a run that throws earlier leaves it there and can
 * be repeated with redo set.
 */
#include <tolvdedup-engine/repository/write_flush.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include <tolvkit/exception/classes.h>
#include <tolvkit/os/file_io.h>

#include <tolvdedup-engine/repository/composition_path.h>
#include <tolvdedup-engine/repository/composition_unlink.h>
#include <tolvdedup-engine/repository/file_map.h>
#include <tolvdedup-engine/repository/repo_size.h>
#include <tolvdedup-engine/repository/repo_state_machine.h>
#include <tolvdedup-engine/repository/repository.h>
#include <tolvdedup-engine/util/exception.h>
#include <tolvdedup-engine/util/file_util.h>

namespace DedupEngine {

namespace ex = tolvkit::exception;

namespace {

constexpr char kTempSizeName[] = "repo_tmp_size";

// One CompositionUnlink stays open for a run of holes with equal stream and session, so holes
// grouped by composition open each one once.
void punchHoles(const tolvkit::Path& compDir, const std::vector<UnlinkInfo>& holes) {
  std::unique_ptr<CompositionUnlink> open;
  std::pair<uint8_t, int64_t> openKey{0, -1};
  for (const UnlinkInfo& hole : holes) {
    const std::pair<uint8_t, int64_t> key{hole.streamId, hole.sessionId};
    if (!open || key != openKey) {
      // Destroys the previous object first; assignment alone would construct the next one while
      // the old was still open.
      open.reset();
      open = std::make_unique<CompositionUnlink>(compDir, hole.streamId, static_cast<uint64_t>(hole.sessionId));
      openKey = key;
    }
    open->erase(static_cast<uint64_t>(hole.offset));
  }
}

bool isFile(const tolvkit::Path& path) {
  // With an error code the query returns false for a missing or unreadable path instead of
  // throwing.
  std::error_code error;
  return std::filesystem::is_regular_file(path.posix_str(), error);
}

}  // namespace

tolvkit::Path get_write_temp_size_path(const tolvkit::Path& root) {
  return Repository::getRepoWritePath(root).join(kTempSizeName);
}

// Three holes spread over two sessions lead to two directories being measured; an empty list gives
// 0.
int64_t get_composition_size(const tolvkit::Path& compDir, const std::vector<UnlinkInfo>& holes, bool /*unused*/) {
  // A composition loses many records in one commit; its directory is measured once.
  std::set<std::string> measured;
  int64_t size = 0;
  for (const UnlinkInfo& hole : holes) {
    const tolvkit::Path dir = getCompositionDir(compDir, hole.streamId, static_cast<uint64_t>(hole.sessionId));
    if (!measured.insert(dir.posix_str()).second) continue;
    size += static_cast<int64_t>(du(dir));
  }
  return size;
}

void writeFlush(const tolvkit::Path& root, const std::list<FileMoved>& moves, const std::vector<UnlinkInfo>& holes,
                bool redo, bool /*compressedVolume*/, RepoState endState, bool sync, const MoveObserver& onMove) {
  if (loadRepoState(root).first != RepoState::WRITE_FLUSH) {
    TOLV_THROW(ex::DedupEngine::DedupException, "invalid state for writeFlush()");
  }
  const tolvkit::Path writeArea = Repository::getRepoWritePath(root);
  std::set<std::string> keep;
  size_t index = 0;
  for (const FileMoved& move : moves) {
    // The observer is called before each move with its index and once more after the last: three
    // moves give 0, 1, 2 and then 3.
    if (onMove) onMove(index);
    ++index;
    moveFile(move, redo);
    // A clone leaves its source in the write area, so the path is noted for the leftover check
    // below.
    if (!redo && move.action == MoveFile::CLONE) keep.insert(tolvkit::Path(move.src).relative(writeArea).posix_str());
  }
  if (onMove) onMove(index);
  const tolvkit::Path compDir = Repository::getCompPath(root);
  punchHoles(compDir, holes);
  // Comes before the size and state updates, so that the moved data is on disk before the state
  // says the commit is finished.
  if (sync) syncRepository(root);

  const tolvkit::Path tempSize = get_write_temp_size_path(root);
  if (!redo || isFile(tempSize)) {
    completeRepoSize(root, tempSize, get_composition_size(compDir, holes), 0);
  } else {
    // The size of a commit whose record was lost cannot be folded in: measure what is there.
    updateRepoSizeByDU(root);
  }

  // The file map, the move record and the temporary size file are never in the move list's
  // results, yet may remain in the write area.
  keep.insert(getFileMapPath(writeArea).relative(writeArea).posix_str());
  keep.insert(FileMoveRecordWrite::getRecordFilePath(writeArea).relative(writeArea).posix_str());
  keep.insert(tempSize.relative(writeArea).posix_str());
  tolvkit::os::traverseDirectory(writeArea, false, [&](const std::filesystem::directory_entry& entry) {
    // Empty directories may stay; only files count as not moved.
    if (entry.is_directory()) return;
    const tolvkit::Path path(entry.path().string());
    if (keep.count(path.relative(writeArea).posix_str()) == 0) {
      TOLV_THROW(ex::Exception, "Error: [%s] in @data_write not moved", path.posix_str().c_str());
    }
  });
  loadAndChangeState(root, endState);
}

void syncRepository(const tolvkit::Path& path) {
  // Only the repository's own file system: a sync of every file system waits on any other one being mounted, and
  // a disk this system publishes is mounted while its reads are served through this very worker.
  const int fd = ::open(path.posix_str().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Falls back to syncing everything when the directory cannot be opened or syncfs fails, so data
  // is still flushed.
  if (fd < 0 || ::syncfs(fd) != 0) ::sync();
  if (fd >= 0) ::close(fd);
}

}  // namespace DedupEngine
