// The repository size file {root}/@data/repo_size: the bytes the repository uses
// and the bytes compaction could free, kept current by deltas at every commit.
//
// Layout: RepoSizeHeader "sIze" 0.3 (body CRC at 8..11, body length u64 at 12..19),
// body compact JSON [used, 0, compactable]. Files before 0.3 carry only [used].
// The temporary size file of a pending commit has the same format and holds the
// size after the commit less the allocated size of the file map database.
#pragma once

#include <cstdint>
#include <utility>

#include <tolvkit/path/path.h>

#include <tolvdedup-engine/repository/repo_file_header.h>

namespace tolvkit {
class ScopedFd;
}

namespace DedupEngine {

class RepoSizeHeader : public RepoJsonFileHeader {
 public:
  RepoSizeHeader();  // "sIze" 0.3
  RepoSizeHeader(tolvkit::ScopedFd& fd, OpenAction action);
};

// (used, compactable) of the repository's size file, opened for reading.
std::pair<uint64_t, uint64_t> loadRepoSize(const tolvkit::Path& target);
// (used, compactable) of any size file. InvalidArgument "failed to read repo_size, size
// not enough ..."; DataCorrupt on a body CRC mismatch; DedupException "failed to parse
// repo size [..]", "invalid repo size. buf[..]" or "Invalid repo size buf[..]".
std::pair<uint64_t, uint64_t> load_repo_size(const tolvkit::Path& path, OpenAction action);
// Writes a complete size file at `path` in place (no sync, no temporary name).
void write_repo_size(uint64_t used, uint64_t compactable, const tolvkit::Path& path);
// Replaces repo_size through "repo_size.temp", synced, and a rename.
void update_repo_size(const tolvkit::Path& target, uint64_t used, uint64_t compactable);
// File sizes below @data, not entering @data_write and @data_unlink, less the
// allocated sizes of repo_state and repo_size (FileNotExist without repo_state).
int64_t duRepoSize(const tolvkit::Path& target);
// The first repo_size: the measured size (0 when the measure falls below zero), compactable 0.
void createRepoSize(const tolvkit::Path& target);
// Measures again and replaces repo_size, keeping its compactable size.
void updateRepoSizeByDU(const tolvkit::Path& target);
// Writes the temporary size file of a pending commit: repo_size's values less the
// committed file map's allocated size plus the deltas. A negative result raises
// DedupException "invalid size[used][compactable]" before anything is written.
void writeRepoTempSize(const tolvkit::Path& target, const tolvkit::Path& tempPath, int64_t usedDelta,
                       int64_t compactableDelta);
// Folds the temporary size file into repo_size, adding the allocated size of the file
// map now in place and the deltas; a negative result leaves repo_size unchanged.
void completeRepoSize(const tolvkit::Path& target, const tolvkit::Path& tempPath, int64_t usedDelta,
                      int64_t compactableDelta);
// Removes the temporary size file; a missing one is an error.
void unlinkRepoTempSize(const tolvkit::Path& tempPath);

}  // namespace DedupEngine
