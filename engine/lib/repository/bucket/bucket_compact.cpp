/*
 * Rewrites a compressed bucket without the data of chosen extents and decides when that is worth
 * doing. bucketRemoveExtent copies the bucket chunk by chunk into another pool directory, makes
 * the copy durable and then retires the source, to the repository's trash bin if one can be
 * derived from the path. That order means a failure on the way leaves the source in place.
 * checkCompactThreshold is a separate size test that touches no files.
 */
#include <tolvdedup-engine/repository/bucket_compact.h>

#include <fcntl.h>

#include <memory>
#include <optional>
#include <string>

#include <tolvkit/exception/classes.h>
#include <tolvkit/log/log.h>
#include <tolvkit/scoped_resource/scoped_fd.h>

#include <tolvdedup-engine/repository/bucket_file.h>
#include <tolvdedup-engine/repository/chunk_size.h>
#include <tolvdedup-engine/repository/repository.h>
#include <tolvdedup-engine/util/chunk_address.h>
#include <tolvdedup-engine/util/exception.h>
#include <tolvdedup-engine/util/file_util.h>
#include <tolvdedup-engine/util/trash_bin.h>

namespace DedupEngine {

namespace ex = tolvkit::exception;

namespace {

// Widened before multiplying, so the product is computed in 64 bits.
constexpr uint64_t EXTENT_RAW_BYTES = uint64_t{CHUNKS_PER_EXTENT} * BUCKET_CHUNK_SIZE;
constexpr uint64_t THRESHOLD_MARGIN = 4194304;

// Absolute normal form without a trailing "/".
std::string normalForm(const tolvkit::Path& path) {
  // Paths are compared as text further down, so a relative one is first anchored at the working
  // directory.
  tolvkit::Path absolute = path.isAbsPath() ? path : tolvkit::Path::cwd().join(path);
  std::string text = tolvkit::Path::normalize(absolute.posix_str()).posix_str();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// The trash bin of the repository whose committed, write-area or unlink-area Pool
// directory `poolDir` is.
std::optional<tolvkit::Path> trashBinOfPool(const tolvkit::Path& poolDir) {
  // Each candidate root is turned back into a Pool path and compared with the input; a directory
  // that merely has the right depth gives no trash bin.
  const std::string pool = normalForm(poolDir);
  const tolvkit::Path repoRoot = tolvkit::Path(pool).dirname().dirname();  // {root}/@data/Pool
  if (normalForm(Repository::getPoolPath(repoRoot)) == pool) return Repository::getTrashBinPath(repoRoot);
  const tolvkit::Path areaRoot = repoRoot.dirname();  // {root}/@data/@data_<area>/Pool
  if (normalForm(Repository::getPoolWritePath(areaRoot)) == pool ||
      normalForm(Repository::getPoolUnlinkPath(areaRoot)) == pool) {
    return Repository::getTrashBinPath(areaRoot);
  }
  return std::nullopt;
}

// A chunk without stored bytes (the writer still wants a buffer to point at).
Chunk compactedChunk() { return Chunk(std::make_unique<char[]>(1), 0); }

}  // namespace

// Returns false only for a parity failure; other errors are thrown. Both files must be closed
// before the sync and removal, hence the inner scope.
bool bucketRemoveExtent(const tolvkit::Path& sourcePoolDir, const tolvkit::Path& destinationPoolDir, uint8_t pool,
                        uint64_t bucketId, const std::bitset<256>& removedExtents) {
  tolvkit::Path sourcePath;
  tolvkit::Path destinationPath;
  {
    const BucketFileRead source(sourcePoolDir, pool, bucketId, false);
    try {
      // Runs before the destination is created, so a corrupted bucket leaves no partial copy.
      source.checkParity();
    } catch (const ex::DataCorrupt&) {
      TOLV_LOG_ERROR("Compact skipped: corrupted bucket, StreamID: [%u], BucketID: [%lu], PoolPath: [%s]",
                     unsigned{pool}, static_cast<unsigned long>(bucketId), sourcePoolDir.posix_str().c_str());
      return false;
    }
    if (!source.hasCompress()) TOLV_THROW(ex::DedupEngine::DedupException, "not compressed bucket is not allowed");
    sourcePath = source.getPath();

    BucketFileWrite destination(destinationPoolDir, pool, bucketId, source.getMode(), source.getKeyId());
    destinationPath = destination.getPath();
    for (uint32_t index = 0; index < source.getChunkCount(); ++index) {
      if (index >= MAX_BUCKET_CHUNKS) TOLV_THROW(ex::DedupEngine::DedupException, "too much chunk[%u]", index);
      if (removedExtents.test(index / CHUNKS_PER_EXTENT)) {
        // An empty placeholder is written instead of skipping the chunk, so later chunks keep
        // their index.
        destination.writeBuf(CompressType::Compacted, compactedChunk());
        continue;
      }
      auto [bytes, chunks] = source.read(static_cast<uint16_t>(index), 1, false);
      const auto [type, size] = chunks.front();
      // The chunk is written with the type it was read with.
      destination.writeBuf(type, Chunk(std::move(bytes), size));
    }
    destination.flush();
  }  // the writer completes the file (header region, checksums) as it closes

  // The new bucket must be durable before the only other copy of its chunks goes.
  tolvkit::ScopedFd(destinationPath, O_RDONLY).fsync();
  // Syncing a file does not make its directory entry durable, so the directory is synced as well.
  syncDirectory(destinationPath.dirname());

  if (const auto bin = trashBinOfPool(sourcePoolDir)) {
    moveToTrashBin(sourcePath, false, 0, *bin, "");
  } else {
    forceUnlink(sourcePath);
  }
  return true;
}

// The second test decides while the threshold is below the margin. With extentCount 0 the
// threshold is 0: size 2 passes because 2 / 2 > 0, and size 1 does not. Halving size avoids an
// overflow that doubling could cause.
bool checkCompactThreshold(uint8_t extentCount, uint64_t size) {
  const auto threshold = static_cast<uint64_t>(static_cast<double>(extentCount) * EXTENT_RAW_BYTES * 0.7);
  return size > threshold + THRESHOLD_MARGIN || size / 2 > threshold;
}

}  // namespace DedupEngine
