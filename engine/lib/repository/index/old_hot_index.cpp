/*
 * Builds, extends and writes a hot index in the old record format. HotDataOld holds the records,
 * read from the index file and merged with candidates from a file or a buffer; HotIndexOld pairs
 * them with a cuckoo hash and a lock inside its Impl. Changes take the lock exclusively, reads and
 * the flush to disk share it, and the Locked methods expect it to be held already.
 */
#include <tolvdedup-engine/repository/old_hot_index.h>

#include <fcntl.h>

#include "hot_store.h"

namespace DedupEngine {

HotDataWriteOld::HotDataWriteOld(const tolvkit::Path& path)
    : RecordWriteAdv(path, std::make_unique<HotIndexHeaderOld>(), HOT_FILE_COVERAGE) {}

HotDataOld::HotDataOld(const tolvkit::Path& hotDir, uint16_t hotID, uint32_t maxRecNum, bool loadIndex, bool loadCand,
                       const std::vector<HotRecordOld>& candBuffer)
    : HotStore(hotID, maxRecNum) {
  if (loadIndex) {
    tolvkit::ScopedFd fd(getHotIndexPath(hotDir, hotID), O_RDONLY);
    HotIndexHeaderOld header(fd, OpenAction::Control);
    hot_detail::readIndexFile(fd, static_cast<uint32_t>(header.getRecNum()), header.getRecCrc(), records_);
  }
  if (loadCand) {
    // The capacity is checked before the candidate file is opened. The index records must be in
    // place by now, since the candidates are merged into them.
    hot_detail::checkStoreCapacity(records_, maxRecNum);
    tolvkit::ScopedFd fd(getHotCandPath(hotDir, hotID), O_RDONLY);
    HotIndexHeaderOld header(fd, OpenAction::Control);
    hot_detail::mergeFile(fd, static_cast<uint32_t>(header.getRecNum()), header.getRecCrc(), maxRecNum, records_);
    // After the merge the records no longer match the index file on disk.
    dirty_ = true;
  }
  finishBuild(candBuffer);
}

void HotDataOld::flush(const tolvkit::Path& dir, const CuckooHash& hash) {
  // The check comes before the writer is created, so a refused flush does not touch the target
  // file.
  checkFlushLimit();
  HotDataWriteOld writer(getHotIndexPath(dir, hotID_));
  writeIndexed(writer, hash);
  written(static_cast<uint32_t>(writer.flush()));
}

// Makes a new object in memory from the current records, passed in as the candidate buffer. Both
// load flags are false, so the empty path is not used.
std::unique_ptr<HotDataOld> HotDataOld::flush() const {
  return std::make_unique<HotDataOld>(tolvkit::Path(), hotID_, maxRecNum_, false, false, records_);
}

// ---- HotIndexOld ----

struct HotIndexOld::Impl : hot_detail::IndexCore<HotDataOld> {
  using IndexCore::IndexCore;
};

HotIndexOld::HotIndexOld(const tolvkit::Path& hotDir, uint16_t hotID, uint32_t maxRecNum, bool loadIndex, bool loadCand,
                         const std::vector<HotRecordOld>& candBuffer)
    : impl_(std::make_unique<Impl>(hotDir, hotID, maxRecNum, loadIndex, loadCand, candBuffer)) {}

// Defaulted here because the unique_ptr needs the complete Impl to destroy it.
HotIndexOld::~HotIndexOld() = default;

void HotIndexOld::rehash(std::pair<uint8_t, uint8_t> start) {
  auto hold = impl_->exclusive();
  impl_->rehashLocked(start);
}

void HotIndexOld::add(const SampleRecord& sample) {
  auto hold = impl_->exclusive();
  impl_->addLocked(sample);
}

// Writing and reading the lowest popularity happen under one hold, so no add can slip in between
// and the value fits the file just written.
uint32_t HotIndexOld::flush(const tolvkit::Path& dir) const {
  auto hold = impl_->shared();
  impl_->data()->flush(dir, *impl_->hash());
  return impl_->data()->minPopular();
}

std::pair<uint8_t, uint8_t> HotIndexOld::hashFunc() const {
  auto hold = impl_->shared();
  return impl_->hashFunc();
}

// The lock is released on return; the shared pointer only keeps the data alive.
std::shared_ptr<const HotDataOld> HotIndexOld::data() const {
  auto hold = impl_->shared();
  return impl_->data();
}

}  // namespace DedupEngine
