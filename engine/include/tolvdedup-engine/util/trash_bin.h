// The repository's trash bin: engine files and directories are never deleted in place.
// They are renamed into a bin directory under a unique, time-stamped name and removed
// from there by a detached "/bin/rm", so a crash or a long delete never leaves a
// half-removed file at its working path.
//
// Entry names are <prefix>_<pid>_<seconds>.<nanoseconds> (decimal, unpadded), the
// prefix being the caller's name or, when that is empty, the moved path's last component.
#pragma once

#include <cstdint>
#include <string>

#include <tolvkit/path/path.h>

namespace DedupEngine {

// Moves `path` into `binPath` (created when missing, mode 0755), then starts the removal of
// the oldest entries of the same prefix beyond `keepCount` (0 removes every entry of the
// prefix, the new one included). Paths are compared in their absolute normal form.
//
// InvalidArgument "path is out of trash bin folder[path][bin]" when `path` does not lie at
// or below the bin's parent, or the bin lies at or below `path`; InvalidArgument
// "invalid trash bin path[...]" for an empty path, a ".." component or a NUL byte.
// A missing `path` raises FileNotExist unless `ignoreMissing`, in which case the bin is
// still pruned. Failures to start a removal are logged, never raised; the removal itself
// runs detached and is not observed.
void moveToTrashBin(const tolvkit::Path& path, bool ignoreMissing, uint32_t keepCount, const tolvkit::Path& binPath,
                    const std::string& name);

// Empties the bin without waiting: it is renamed aside to "<bin>.temp", a fresh bin is made
// and the old one is moved into it and removed in the background. A missing bin is no
// error; a "<bin>.temp" left by an interrupted earlier call is disposed of first.
void clearTrashBin(const tolvkit::Path& binPath);

}  // namespace DedupEngine
