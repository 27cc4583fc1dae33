/*
 * Serves single units of READ_SIZE bytes out of an on-disk cache that holds blocks of the current
 * version and of a reference version. A miss in both fetches a larger span from the data source,
 * stores it block by block and answers from the fetched bytes. Writes reach the cache through
 * update(), which changes blocks it already has and adds none for uncached offsets; checkpoint()
 * saves the cache.
 */
#include <tolvdedup-engine/rafile/read_buffer.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include <tolvdedup-engine/rafile/cache_manager.h>
#include <tolvdedup-engine/repository/repository.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/fs/dir.h>

namespace DedupEngine {

namespace ex = tolvkit::exception;

namespace {

constexpr size_t kLoadSize = 1048576;
// The cache holds image data: only its owner may enter the folder.
constexpr mode_t kCacheDirMode = 0700;

// Runs before any cache access, so a refused call leaves the cache as it was. Offset 4095 fails
// the first test, and a length of 8192 fails the second.
void checkUnit(uint64_t off, size_t len) {
  if (off % READ_SIZE != 0) {
    TOLV_THROW(ex::InvalidArgument, "offset: %llu is not 4k-aligned", static_cast<unsigned long long>(off));
  }
  if (len != READ_SIZE) {
    TOLV_THROW(ex::InvalidArgument, "size[%u] should be %u", static_cast<unsigned>(len),
               static_cast<unsigned>(READ_SIZE));
  }
}

}  // namespace

ReadBuffer::ReadBuffer(const tolvkit::Path& root, const std::string& name, const uint64_t& version,
                       const uint64_t& refVersion, const DataSource& source)
    : source_(source) {
  // Without a name the cache's files would be nameless dot files shared by every such image.
  if (name.empty()) TOLV_THROW(ex::InvalidArgument, "empty read cache name under root[%s]", root.posix_str().c_str());
  const tolvkit::Path base = tolvkit::prepareDir(root, tolvkit::Path(REPO_DIR_READ_CACHE).join(name), kCacheDirMode);
  cache_ = std::make_unique<CacheManager>(base, version, refVersion);
}

ReadBuffer::~ReadBuffer() = default;

std::pair<size_t, DataRangeList> ReadBuffer::read(uint64_t off, char* buf, size_t len) {
  checkUnit(off, len);
  // A failing current block is not backed by the reference one: the load replaces both.
  const bool ref = !cache_->has(off, false);
  if (cache_->get(off, buf, READ_SIZE, ref)) return {READ_SIZE, {{off, READ_SIZE, DataSrcType::ReadCache}}};
  return _load(off, buf, kLoadSize, len);
}

std::pair<size_t, DataRangeList> ReadBuffer::_load(uint64_t off, char* buf, size_t fetch, size_t len) {
  // Without a source a miss yields zero bytes and an empty list, and buf is not written.
  if (!source_) return {0, {}};
  // Loads start on a block boundary because the cache is filled in whole blocks: a miss at 4096
  // loads from 0.
  const uint64_t base = alignment_to_cache_offset(off);
  // Zero-filled, so whatever the source does not deliver reads as zeros in the answer below.
  std::vector<char> tmp(fetch);
  auto [delivered, list] = source_(base, tmp.data(), fetch);
  const size_t count = std::min(delivered, fetch);
  std::vector<char> partial;
  for (size_t i = 0; i < count; i += CACHE_DATA_SIZE) {
    const char* block = tmp.data() + i;
    // A delivery that ends inside a block is padded to a full one. With 300000 bytes and blocks of
    // 131072, the third block gets 37856 bytes and then zeros; later blocks are not stored.
    if (i + CACHE_DATA_SIZE > count) {
      partial.assign(CACHE_DATA_SIZE, '\0');
      std::memcpy(partial.data(), block, count - i);
      block = partial.data();
    }
    // set() stores the block when update() finds none of the current version to change.
    if (!cache_->update(base + i, block, CACHE_DATA_SIZE)) cache_->set(base + i, block, CACHE_DATA_SIZE);
  }
  std::memcpy(buf, tmp.data() + (off - base), len);
  // The count is the full unit even after a short delivery; the list is clipped to the unit and
  // names only what the source reported.
  return {len, extractDataRange(off, len, list)};
}

void ReadBuffer::update(uint64_t off, const char* data, size_t len) {
  checkUnit(off, len);
  if (cache_->update(off, data, READ_SIZE)) return;
  // The current version lacks the block. If the reference has it, the whole block is copied,
  // patched and stored as current, so the reference block stays unchanged.
  if (!cache_->has(off, true)) return;
  const uint64_t block = alignment_to_cache_offset(off);
  std::vector<char> blk(CACHE_DATA_SIZE);
  if (!cache_->get(block, blk.data(), CACHE_DATA_SIZE, true)) return;
  std::memcpy(blk.data() + (off - block), data, READ_SIZE);
  cache_->set(block, blk.data(), CACHE_DATA_SIZE);
}

void ReadBuffer::checkpoint() { cache_->save(); }

}  // namespace DedupEngine
