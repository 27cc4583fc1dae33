// Lists the compositions below a composition root: root/<stream>/[layering dirs/]<session>.com.
#pragma once

#include <cstdint>
#include <set>

#include <tolvkit/path/path.h>

#include <tolvdedup-engine/repository/comp_address.h>

namespace DedupEngine {

// Every composition below `root`. Stream directories are the all-digit names up to 255;
// inside them "<digits>.com" names a composition of that session and all-digit names are
// layering directories searched alike; every other name is ignored. A non-directory where
// a directory is expected is logged ("Invalid file[%s] in Pool") and skipped.
// InvalidArgument "Invalid unlink path[%s]" for an empty root, one with a ".." element or
// a NUL byte.
std::set<CompAddrID> traverseComposition(const tolvkit::Path& root);
// The walk below one stream (or layering) directory, adding to `result`.
void traverse_composition(uint8_t stream, const tolvkit::Path& directory, std::set<CompAddrID>& result);

}  // namespace DedupEngine
