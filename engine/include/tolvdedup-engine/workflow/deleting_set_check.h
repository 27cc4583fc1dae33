// The deleting-set check of an unlink: no composition record that stays may point into
// a bucket or extent about to be deleted.
#pragma once

#include <memory>

#include <tolvkit/path/path.h>

namespace DedupEngine {

class BucketSet;
class CompositionExecute;
class ExtentSet;
class ProgStack;

class CompactDeletingSetCheck {
 public:
  // An executor with 4 workers over the compositions below `path`; every address given
  // to it has its chunk maps read to the end of the record. A record with an address map
  // touching a bucket of `buckets` or any extent of `extents` (every extent the map's
  // run covers, not only its first) fails with DedupException "Pointing to dangling
  // extent/bucket[addr[..][..][..]] compPath[..], [stream][session][offset]", naming the
  // first chunk of the map inside the deleted bucket or extent. The sets must outlive the
  // executor.
  static std::unique_ptr<CompositionExecute> GetCompositionExecuteForDelSetCheck(const tolvkit::Path& path,
                                                                                 const BucketSet& buckets,
                                                                                 const ExtentSet& extents,
                                                                                 ProgStack* progress, bool remote);
};

}  // namespace DedupEngine
