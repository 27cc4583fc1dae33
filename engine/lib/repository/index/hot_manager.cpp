/*
 * Keeps for each hot ID either a loaded hot index or a buffer of candidate records, and turns them
 * into files on flush. Samples go into the index once it is loaded, and until then into the buffer
 * if they are popular enough; the first read of an ID builds the index from its files and the
 * buffer. Flush writes changes to a separate directory and returns the new HotInfo list with a
 * HotTempFile that tells which files to rename or unlink. It must not overlap calls that hold the
 * same locks: a busy lock raises instead of waiting.
 */
#include <tolvdedup-engine/repository/hot_manager.h>

#include <utility>

#include "hot_store.h"

namespace DedupEngine {

namespace ex = tolvkit::exception;

// ---- HotTempFile ----

HotTempFile::HotTempFile(const std::list<uint16_t>& idxIDs, const std::list<uint16_t>& candIDs,
                         const std::list<uint16_t>& unlinkCandIDs)
    : idxIDs_(idxIDs), candIDs_(candIDs), unlinkCandIDs_(unlinkCandIDs) {}

// As HotManager::flush fills the lists, an ID is in idxIDs_ or candIDs_ but not in both, and an ID
// in unlinkCandIDs_ is also in idxIDs_. An unlink therefore has no source path: it removes the
// committed candidate file whose records the new index has taken in.
void HotTempFile::getFileMoved(const tolvkit::Path& hotDir, const tolvkit::Path& flushDir,
                               std::list<FileMoved>& moves) const {
  for (uint16_t id : unlinkCandIDs_) {
    moves.push_back(FileMoved{"", getHotCandPath(hotDir, id).posix_str(), MoveFile::SAFE_UNLINK, true});
  }
  for (uint16_t id : idxIDs_) {
    moves.push_back(FileMoved{getHotIndexPath(flushDir, id).posix_str(), getHotIndexPath(hotDir, id).posix_str(),
                              MoveFile::FORCE_RENAME, true});
  }
  for (uint16_t id : candIDs_) {
    moves.push_back(FileMoved{getHotCandPath(flushDir, id).posix_str(), getHotCandPath(hotDir, id).posix_str(),
                              MoveFile::FORCE_RENAME, true});
  }
}

std::list<tolvkit::Path> HotTempFile::getCommitFile(const tolvkit::Path& dir) const {
  std::list<tolvkit::Path> paths;
  for (uint16_t id : idxIDs_) paths.push_back(getHotIndexPath(dir, id));
  for (uint16_t id : candIDs_) paths.push_back(getHotCandPath(dir, id));
  return paths;
}

std::list<tolvkit::Path> HotTempFile::getUnlinkFile(const tolvkit::Path& dir) const {
  std::list<tolvkit::Path> paths;
  for (uint16_t id : unlinkCandIDs_) paths.push_back(getHotCandPath(dir, id));
  return paths;
}

// ---- HotManager::Content ----

HotManager::Content::~Content() {
  // Records still buffered here were never flushed and are lost with the content.
  if (!candBuffer_.empty()) TOLV_LOG_ERROR("Destruct Hot content with some cand record left[%zu]", candBuffer_.size());
}

// indexMutex_ guards the pointer alone, so this does not wait for a load running under mutex_. The
// returned copy keeps the index alive even if a flush drops it meanwhile.
std::shared_ptr<HotIndex> HotManager::Content::loadedIndex() const {
  std::lock_guard<std::mutex> hold(indexMutex_);
  return index_;
}

void HotManager::Content::publish(std::shared_ptr<HotIndex> index) {
  std::shared_ptr<HotIndex> previous;  // released after the mutex
  std::lock_guard<std::mutex> hold(indexMutex_);
  // Locals are destroyed in reverse order, so the guard goes before previous does. Freeing a large
  // index inside the lock would hold up each caller of loadedIndex().
  previous = std::exchange(index_, std::move(index));
}

HotIndexRead HotManager::Content::loadHotIndexRead(const tolvkit::Path& hotDir, uint16_t hotID, uint32_t maxRecNum) {
  if (auto index = loadedIndex()) return index->getHotIndexRead();
  std::lock_guard<std::mutex> hold(mutex_);
  // Looks again under mutex_, since another thread may have loaded the index between the first
  // look and the lock. Without this the index would be built twice.
  auto index = loadedIndex();
  if (!index) {
    index = std::make_shared<HotIndex>(hotDir, hotID, maxRecNum, (flags_ & HotInfo::FLAG_INDEX) != 0,
                                       (flags_ & HotInfo::FLAG_CAND) != 0, candBuffer_);
    publish(index);
    // The index now covers these records. The swap also frees the memory, which clear() would
    // keep; if the constructor throws, this line isn't reached and the buffer survives.
    std::vector<HotRecord>().swap(candBuffer_);
  }
  return index->getHotIndexRead();
}

std::shared_ptr<HotIndex> HotManager::Content::getHotIndex() const {
  auto index = loadedIndex();
  if (!index) TOLV_THROW(ex::DedupEngine::DedupException, "no loaded hot index");
  return index;
}

void HotManager::Content::add(const SampleRecord& sample) {
  // Held over both the look and the append. Otherwise a load could finish in between and leave the
  // sample in the buffer beside a loaded index, a state that flush() rejects.
  std::lock_guard<std::mutex> hold(mutex_);
  if (auto index = loadedIndex()) {
    index->add(sample);
  } else if (sample.getPopular() >= minPopular_) {
    candBuffer_.emplace_back(sample);
  }
}

void HotManager::Content::writeCandFile(const tolvkit::Path& hotDir, uint16_t hotID, uint32_t maxRecNum,
                                        const tolvkit::Path& flushDir) {
  std::vector<HotRecord> store;
  store.reserve(hot_detail::storeCapacity(maxRecNum));
  // Stays true when there is no earlier candidate file to load. The value ends up in the header of
  // the new file.
  bool extentIdxUpdated = true;
  if ((flags_ & HotInfo::FLAG_CAND) != 0) {
    hot_detail::load_cand_file(hotDir, hotID, maxRecNum, store, extentIdxUpdated);
  }
  // The buffer is merged with the earlier file, then the selection cuts the result to maxRecNum,
  // so the candidate file does not grow without bound from flush to flush.
  hot_detail::load_cand_buffer(candBuffer_, maxRecNum, store);
  hot_detail::popular_select(maxRecNum, store);
  HotDataWrite writer(getHotCandPath(flushDir, hotID));
  for (const HotRecord& record : store) writer.write(reinterpret_cast<const char*>(record.data()), HotRecord::SIZE);
  if (writer.flush(extentIdxUpdated) != store.size()) {
    TOLV_THROW(ex::DedupEngine::DedupException, "written record number not match[%zu]", store.size());
  }
  // Only a full store says which popularity the hot index would start from.
  if (store.size() == maxRecNum) minPopular_ = hot_detail::lowestPopular(store);
}

HotManager::Content::FlushResult HotManager::Content::flush(const tolvkit::Path& hotDir, uint16_t hotID,
                                                            uint32_t maxRecNum, const tolvkit::Path& flushDir) {
  // Nothing else may work on this content during a flush, so a held lock is reported as an error
  // and not waited for.
  std::unique_lock<std::mutex> hold(mutex_, std::try_to_lock);
  if (!hold.owns_lock()) TOLV_THROW(ex::DedupEngine::DedupException, "Bug: invalid workflow");
  FlushResult result;
  if (auto index = loadedIndex()) {
    if (!candBuffer_.empty()) {
      TOLV_THROW(ex::DedupEngine::DedupException, "load hot index with cand buffer left [%u][%zu]", hotID,
                 candBuffer_.size());
    }
    if (index->isDirty()) {
      minPopular_ = index->flush(flushDir);
      result.idxWritten = true;
      // Has to be read before the next line clears the bit. Together with idxWritten it means that
      // the candidate file is now part of the index and can be unlinked.
      result.candWritten = (flags_ & HotInfo::FLAG_CAND) != 0;
      flags_ = static_cast<uint16_t>((flags_ | HotInfo::FLAG_INDEX) & ~HotInfo::FLAG_CAND);
    } else if ((flags_ & HotInfo::FLAG_CAND) != 0) {
      // Loading a candidate file makes the index dirty, so a clean index with this flag set is a
      // contradiction.
      TOLV_THROW(ex::DedupEngine::DedupException, "load hot index with cand file but no need to flush[%u]", hotID);
    } else {
      // An index unchanged since its last flush is released, and later samples are buffered again
      // under the last minPopular_. A dirty one stays loaded for at least one more flush.
      publish(nullptr);
    }
  } else if (!candBuffer_.empty()) {
    writeCandFile(hotDir, hotID, maxRecNum, flushDir);
    flags_ |= HotInfo::FLAG_CAND;
    result.candWritten = true;
  }
  std::vector<HotRecord>().swap(candBuffer_);
  result.minPopular = minPopular_;
  result.flags = flags_;
  return result;
}

uint32_t HotManager::Content::minPopular() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return minPopular_;
}

uint16_t HotManager::Content::flags() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return flags_;
}

size_t HotManager::Content::bufferedCount() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return candBuffer_.size();
}

// ---- HotManager ----

HotManager::HotManager(uint32_t maxRecNum, tolvkit::Path hotDir, const std::list<HotInfo>& hotInfos)
    : maxRecNum_(maxRecNum), hotDir_(std::move(hotDir)) {
  for (const HotInfo& info : hotInfos) {
    // If an ID occurs twice in the list, the first entry stays.
    contents_.try_emplace(info.hotID, std::make_unique<Content>(info.minPopular, info.flags));
  }
}

HotManager::~HotManager() = default;

HotManager::Content& HotManager::loadContent(uint16_t hotID) {
  std::lock_guard<std::mutex> hold(mutex_);
  auto& content = contents_[hotID];
  // An ID without history starts at threshold 1 and with no files. The content sits on the heap,
  // so the returned reference stays valid while the map grows.
  if (!content) content = std::make_unique<Content>(1, 0);
  return *content;
}

HotIndexRead HotManager::loadHotIndexRead(uint16_t hotID) {
  return loadContent(hotID).loadHotIndexRead(hotDir_, hotID, maxRecNum_);
}

// Does not load anything: it raises for an unknown ID and also for a known one whose index is not
// loaded.
std::shared_ptr<HotIndex> HotManager::getHotIndex(uint16_t hotID) {
  std::lock_guard<std::mutex> hold(mutex_);
  const auto found = contents_.find(hotID);
  if (found == contents_.end()) TOLV_THROW(ex::DedupEngine::DedupException, "hot ID[%u] is not loaded", hotID);
  return found->second->getHotIndex();
}

void HotManager::add(const std::list<SampleRecord>& samples) {
  Content* content = nullptr;
  uint16_t contentID = 0;
  for (const SampleRecord& sample : samples) {
    if (sample.getPopular() == 0) continue;
    // Looks the content up again when the ID changes, so samples grouped by ID take the manager's
    // lock less often: IDs 5, 5, 6, 5 need three lookups.
    if (content == nullptr || sample.getHotID() != contentID) {
      contentID = sample.getHotID();
      content = &loadContent(contentID);
    }
    content->add(sample);
  }
}

std::pair<std::list<HotInfo>, HotTempFile> HotManager::flush(const tolvkit::Path& flushDir) {
  std::unique_lock<std::mutex> hold(mutex_, std::try_to_lock);
  if (!hold.owns_lock()) TOLV_THROW(ex::DedupEngine::DedupException, "Bug: invalid workflow");
  std::list<HotInfo> infos;
  std::list<uint16_t> idxIDs;
  std::list<uint16_t> candIDs;
  std::list<uint16_t> unlinkCandIDs;
  for (auto& [hotID, content] : contents_) {
    const Content::FlushResult result = content->flush(hotDir_, hotID, maxRecNum_, flushDir);
    // Flags of 0 mean that the ID has no file, so there is nothing to record for it.
    if (result.flags != 0) infos.push_back(HotInfo{hotID, result.minPopular, result.flags});
    if (result.idxWritten) {
      idxIDs.push_back(hotID);
      // With an index written, candWritten stands for an old candidate file to remove; without
      // one, it stands for a new candidate file to move into place.
      if (result.candWritten) unlinkCandIDs.push_back(hotID);
    } else if (result.candWritten) {
      candIDs.push_back(hotID);
    }
  }
  return {infos, HotTempFile(idxIDs, candIDs, unlinkCandIDs)};
}

}  // namespace DedupEngine
