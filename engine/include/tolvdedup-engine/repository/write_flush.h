// The part of a checkpoint commit that runs in state write-flush: the planned moves are carried
// out, the composition records the file map marked are punched out, the size file is completed
// and the write area is checked to hold nothing the plan left behind. The commit runs it once;
// the rollback at worker start runs it again in redo mode after a crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <vector>

#include <tolvkit/path/path.h>

#include <tolvdedup-engine/repository/move_file.h>
#include <tolvdedup-engine/repository/repo_state.h>
#include <tolvdedup-engine/repository/unlink_info.h>

namespace DedupEngine {

// Test seam: told the index of each move before it runs, then the move count once all ran.
using MoveObserver = std::function<void(size_t moveIndex)>;

// {root}/@data/@data_write/repo_tmp_size: the size the repository will have once the pending
// commit is in, less the allocated size of its file map.
tolvkit::Path get_write_temp_size_path(const tolvkit::Path& root);

// The disk usage of the composition directories the list names, each distinct directory once.
int64_t get_composition_size(const tolvkit::Path& compDir, const std::vector<UnlinkInfo>& punchHoles,
                             bool unused = false);

// Requires state write-flush (DedupException "invalid state for writeFlush()", nothing done).
// Runs the moves in order (redo: each safe to repeat), punches the listed records, completes
// repo_size from the temporary size file (in redo mode a missing one is measured afresh), then
// refuses with Exception "Error: [..] in @data_write not moved" any file left in the write area
// but the file map, the move record, the temporary size file and, outside redo, clone sources.
// Ends in `endState`. `compressedVolume` is accepted for the callers' sake and not used.
void writeFlush(const tolvkit::Path& root, const std::list<FileMoved>& moves, const std::vector<UnlinkInfo>& punchHoles,
                bool redo, bool compressedVolume, RepoState endState, bool sync, const MoveObserver& onMove = {});

// Flushes the file system that holds `path` (the repository root) to its disk; every file system when that one
// cannot be opened or flushed on its own. Never throws.
void syncRepository(const tolvkit::Path& path);

}  // namespace DedupEngine
