/*
 * Builds the paths of a group's files under a pool: the relative path comes from one helper per
 * file kind, so the plain getters and the variants that go through prepareDir agree on the name.
 * It also formats a bucket for log messages.
 */
#include <tolvdedup-engine/repository/bucket_meta_path.h>

#include <tolvkit/compiler/gcc12_false_positive.h>
#include <tolvkit/fs/dir.h>

namespace DedupEngine {

namespace {

tolvkit::Path infoRelPath(const GroupID& group) { return group.getRelPath().concat(".inf"); }

// GCC 12's false -Wstringop-overflow on a literal joined to a temporary string.
TOLVKIT_GCC12_FALSE_POSITIVE_BEGIN("-Wstringop-overflow")
tolvkit::Path fingerPrintRelPath(const GroupSegID& segment) {
  return segment.group.getRelPath().concat("_" + std::to_string(segment.segment) + ".fgp");
}
TOLVKIT_GCC12_FALSE_POSITIVE_END

}  // namespace

tolvkit::Path getBucketInfoPath(const tolvkit::Path& base, const GroupID& group) {
  return tolvkit::Path(base).join(infoRelPath(group));
}

tolvkit::Path prepareBucketInfoPath(const tolvkit::Path& base, const GroupID& group) {
  return tolvkit::prepareDir(base, infoRelPath(group));
}

// Sub-file 1 of group 0 in stream 2 becomes `2/0_1.fgp` under `base`.
tolvkit::Path getFingerPrintPath(const tolvkit::Path& base, const GroupSegID& segment) {
  return tolvkit::Path(base).join(fingerPrintRelPath(segment));
}

tolvkit::Path prepareFingerPrintPath(const tolvkit::Path& base, const GroupSegID& segment) {
  return tolvkit::prepareDir(base, fingerPrintRelPath(segment));
}

// std::to_string prints the uint8_t as a number, giving `bucket info[2][3073]`.
std::string info_log_str(uint8_t stream, uint64_t bucketId) {
  return "bucket info[" + std::to_string(stream) + "][" + std::to_string(bucketId) + "]";
}

}  // namespace DedupEngine
