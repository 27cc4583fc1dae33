// Removal of composition records: lowering the reference counts of the extents that
// deleted records use, sorting the extents left without references, and erasing records.
//
// Every root and pool path taken here comes from outside: InvalidArgument "Invalid unlink
// path[%s]" for an empty one, one with a ".." element or a NUL byte.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include <tolvkit/path/path.h>

#include <tolvdedup-engine/repository/comp_address.h>
#include <tolvdedup-engine/repository/record_head.h>
#include <tolvdedup-engine/util/group_id.h>
#include <tolvdedup-engine/util/stream_set.h>

namespace DedupEngine {

class CompositionFile;

// Reads every listed record of the repository at `root` (8 workers, CRC-checked maps,
// through the remote-file cache when `remote`) and subtracts one reference from every
// extent a non-zero map of it touches; the changed tables are written below the unlink
// area's Pool (exclusively when `exclusive`). Returns the touched extents whose count is
// now 0 and the groups whose tables were written. DedupException "same composition address
// been execute twice: ..." for an address listed twice; reader errors (DataCorrupt for a
// damaged record) stop the unlink before any table is written.
std::pair<ExtentSet, std::set<GroupID>> unlinkByComposition(const tolvkit::Path& root,
                                                            const std::vector<CompAddress>& addresses, bool exclusive,
                                                            bool remote);

// Splits `extents` by the reference tables below `pool`: (extents of buckets that keep
// other references, buckets left without any). A group without a table is refused
// (DataNotExist) rather than read as unreferenced.
std::pair<ExtentSet, BucketSet> extractDeletedSets(const tolvkit::Path& pool, const ExtentSet& extents);

// Erases records of one composition below the composition root `root`. Erasing checks the
// record head and releases nothing: the bytes stay as they are.
class CompositionUnlink {
 public:
  // Opens the composition for reading and writing; its header must allow erasing.
  CompositionUnlink(const tolvkit::Path& root, uint8_t stream, uint64_t session);
  ~CompositionUnlink();
  CompositionUnlink(const CompositionUnlink&) = delete;
  CompositionUnlink& operator=(const CompositionUnlink&) = delete;

  // DataCorrupt for an invalid head at `headOffset`; version errors of the major.
  void erase(uint64_t headOffset);

 private:
  std::unique_ptr<CompositionFile> file_;
  CompMajor major_;
};

}  // namespace DedupEngine
