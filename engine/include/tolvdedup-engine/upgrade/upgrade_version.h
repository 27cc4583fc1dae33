// Bringing a repository's format to the current version of its major.
//
// The state machine records the phase under way (upgrade while new files are built,
// upgrade-flush with the step's target minor while they are swapped in), so that the
// rollback at worker start can restart an interrupted upgrade or finish its flush.
// Progress is published under the repository's upgrade progress key (repo_progress.h).
// Runs on the thread that opens the repository, before anything else works on it.
#pragma once

#include <cstdint>

#include <tolvkit/path/path.h>

namespace DedupEngine {

// Without `resume`: a repository at the current minor returns untouched;
// NotSupportNewerVersion "Invalid version[minor]" for a newer one and DedupException
// "Invalid major version[..]" for an unknown major, both before anything changes.
// Otherwise ready -> upgrade, every step from the repository's minor, -> ready.
// With `resume` (after a crash): a repository in ready or read-only returns quietly;
// in upgrade every step from the recorded minor runs again; in upgrade-flush the
// interrupted flush is finished first; any other state raises DedupException
// "Invalid state[value]". Errors leave the state where the failing phase put it.
void upgradeVersion(const tolvkit::Path& root, bool resume);

// Whether bucket metadata of this repository version is cut back per stream:
// true unless major 0 with minor 7 or below.
bool isSupportGroupIndex(uint16_t major, uint16_t minor);

}  // namespace DedupEngine
