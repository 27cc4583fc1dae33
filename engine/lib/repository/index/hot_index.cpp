#include <tolvdedup-engine/repository/hot_index.h>

#include <fcntl.h>
#include <sys/types.h>

#include <exception>
#include <string>

#include <tolvdedup-engine/repository/sample_index.h>

#include "hot_store.h"
#include "util/header_field.h"

namespace DedupEngine {

namespace ex = tolvkit::exception;

namespace {

constexpr char HOT_MAGIC[4] = {'H', 'o', 'O', 't'};
constexpr size_t FLAGS_OFFSET = 16;

tolvkit::Path hotFilePath(const tolvkit::Path& dir, uint16_t hotID, const char* suffix) {
  if (dir.posix_str().empty()) TOLV_THROW(ex::InvalidArgument, "empty hot dir path");
  return tolvkit::Path(dir).join(std::to_string(hotID) + suffix);
}

}  // namespace

tolvkit::Path getHotIndexPath(const tolvkit::Path& dir, uint16_t hotID) { return hotFilePath(dir, hotID, ".idx"); }
tolvkit::Path getHotCandPath(const tolvkit::Path& dir, uint16_t hotID) { return hotFilePath(dir, hotID, ".cand"); }

std::list<HotInfo> getHotInfo(const tolvkit::Path& repoDir, bool remote) {
  const tolvkit::Path path = getSamplePath(repoDir);
  const std::string name = path.posix_str();
  auto fd = openReadFile(path, remote);
  SampleIndexHeader header(*fd, OpenAction::Read);
  const uint32_t count = header.getHotInfoNum();
  // The list lies between the header and the records and must be in the file.
  const auto fileSize = static_cast<uint64_t>(fd->getSize());
  const uint64_t bytes = uint64_t{count} * HotInfo::ENCODED_SIZE;
  if (count > SAMPLE_INDEX_MAX_HOT_INFO || fileSize < IndexHeader::SIZE + bytes) {
    TOLV_THROW(ex::DataCorrupt, "incomplete hot info[%s]", name.c_str());
  }
  std::vector<char> list(static_cast<size_t>(bytes));
  if (bytes > 0 && fd->pread(list.data(), list.size(), IndexHeader::SIZE) != list.size()) {
    TOLV_THROW(ex::DataCorrupt, "incomplete hot info[%s]", name.c_str());
  }
  if (crc32(0, list.data(), list.size()) != header.getHotInfoCrc()) {
    TOLV_THROW(ex::DataCorrupt, "invalid repo info[%s]", name.c_str());
  }
  std::list<HotInfo> infos;
  for (size_t at = 0; at < list.size(); at += HotInfo::ENCODED_SIZE) {
    const char* entry = list.data() + at;
    infos.push_back(HotInfo{be::load16(entry), be::load32(entry + 2), be::load16(entry + 6)});
  }
  return infos;
}

std::list<std::pair<uint16_t, bool>> listHotIndex(const tolvkit::Path& repoDir, bool remote) {
  std::list<std::pair<uint16_t, bool>> files;
  for (const HotInfo& info : getHotInfo(repoDir, remote)) {
    if ((info.flags & HotInfo::FLAG_INDEX) != 0) files.emplace_back(info.hotID, false);
    if ((info.flags & HotInfo::FLAG_CAND) != 0) files.emplace_back(info.hotID, true);
  }
  return files;
}

// ---- headers ----

HotIndexHeader::HotIndexHeader() : RecordHeader(HOT_MAGIC, 1, 0) {}

HotIndexHeader::HotIndexHeader(tolvkit::ScopedFd& fd, OpenAction action)
    : RecordHeader(fd, HOT_MAGIC, HotIndexVersion(), action) {}

bool HotIndexHeader::isExtentIdxUpdated() const { return (header_field::get32(*this, FLAGS_OFFSET) & 1u) != 0; }

void HotIndexHeader::setExtentIdxUpdated(bool updated) { header_field::setBit0(*this, FLAGS_OFFSET, updated); }

HotIndexHeaderOld::HotIndexHeaderOld() : RecordHeader(HOT_MAGIC, 0, 0) {}

HotIndexHeaderOld::HotIndexHeaderOld(tolvkit::ScopedFd& fd, OpenAction action)
    : RecordHeader(fd, HOT_MAGIC, DefaultVersion(), action) {}

// ---- HotDataWrite ----

HotDataWrite::HotDataWrite(const tolvkit::Path& path)
    : RecordWriteAdv(path, std::make_unique<HotIndexHeader>(), HOT_FILE_COVERAGE) {}

uint32_t HotDataWrite::flush(bool extentIdxUpdated) {
  getHeader<HotIndexHeader>().setExtentIdxUpdated(extentIdxUpdated);
  return static_cast<uint32_t>(RecordWriteAdv::flush());
}

// ---- HotIndexIterator ----

HotIndexIterator::HotIndexIterator(const tolvkit::Path& hotDir, uint16_t hotID, bool candidate, OpenAction action,
                                   bool remote)
    : RecordIterator(candidate ? getHotCandPath(hotDir, hotID) : getHotIndexPath(hotDir, hotID), remote,
                     [action](tolvkit::ScopedFd& fd) -> std::unique_ptr<RecordHeader> {
                       // The major version decides the header class and so the record length.
                       char block[IndexHeader::SIZE];
                       const size_t got = fd.pread(block, sizeof(block), 0);
                       if (got != sizeof(block)) {
                         TOLV_THROW(ex::DataCorrupt, "failed to read index header[%s], buf_size[%zd], ret[%zd]",
                                    fd.getPath().posix_str().c_str(), static_cast<ssize_t>(sizeof(block)),
                                    static_cast<ssize_t>(got));
                       }
                       const IndexHeader probe(block, fd.getPath(), HOT_MAGIC, HotIndexVersion(), OpenAction::Read);
                       if (probe.getVer().first != 0) return std::make_unique<HotIndexHeader>(fd, action);
                       return std::make_unique<HotIndexHeaderOld>(fd, action);
                     }),
      old_(header().getVer().first == 0) {}

const HotRecord& HotIndexIterator::operator*() const {
  if (old_) TOLV_THROW(ex::DedupEngine::DedupException, "Bug: Getting new HotRecord from old hot iterator");
  std::memcpy(current_.data(), data(), HotRecord::SIZE);
  return current_;
}

const HotRecordOld& HotIndexIterator::getOld() const {
  if (!old_) TOLV_THROW(ex::DedupEngine::DedupException, "Bug: Getting old HotRecord from new hot iterator");
  std::memcpy(currentOld_.data(), data(), HotRecordOld::SIZE);
  return currentOld_;
}

// ---- HotStore ----

template <class Rec>
HotStore<Rec>::HotStore(uint16_t hotID, uint32_t maxRecNum) : hotID_(hotID), maxRecNum_(maxRecNum) {
  if (maxRecNum < HOT_MIN_REC_NUM || maxRecNum > HOT_MAX_REC_NUM) {
    TOLV_THROW(ex::InvalidArgument, "invalid maxRecNum[%u]", maxRecNum);
  }
  records_.reserve(hot_detail::storeCapacity(maxRecNum));
}

template <class Rec>
HotStore<Rec>::~HotStore() {
  if (dirty_ && std::uncaught_exceptions() == 0) {
    TOLV_LOG_WARN("destruct hot index data without flush to disk[%u]", hotID_);
  }
}

template <class Rec>
uint32_t HotStore<Rec>::getMaxHashNum() const {
  uint64_t num = HOT_STORE_SLACK;
  while (num < records_.size() + HOT_STORE_SLACK) num *= 2;
  return static_cast<uint32_t>(num);
}

template <class Rec>
std::pair<bool, uint32_t> HotStore<Rec>::add(const SampleRecord& sample) {
  if (sample.getHotID() != hotID_) TOLV_THROW(ex::InvalidArgument, "wrong hot ID[%u][%u]", sample.getHotID(), hotID_);
  if (records_.size() == records_.capacity()) return {false, 0};
  records_.push_back(hot_detail::makeRecord<Rec>(sample));
  dirty_ = true;
  return {true, static_cast<uint32_t>(records_.size() - 1)};
}

template <class Rec>
void HotStore<Rec>::addPopular(uint32_t index) {
  records_.at(index).addPopular();
  dirty_ = true;
}

template <class Rec>
void HotStore<Rec>::finishBuild(const std::vector<Rec>& candBuffer) {
  if (!candBuffer.empty()) {
    hot_detail::mergeBuffer(candBuffer, maxRecNum_, records_);
    dirty_ = true;
  }
  hot_detail::popularSelect(maxRecNum_, records_);
  minPopular_ = hot_detail::lowestPopular(records_);
  if (records_.capacity() != hot_detail::storeCapacity(maxRecNum_)) {
    TOLV_THROW(ex::DedupEngine::DedupException, "invalid capacity[%zu]", records_.capacity());
  }
}

template <class Rec>
void HotStore<Rec>::writeIndexed(BaseRecordWrite& writer, const CuckooHash& hash) const {
  for (uint32_t i = 0; i < records_.size(); ++i) {
    const auto [slot, record] = hash.find(records_[i].data());
    if (slot == CuckooHash::NOT_FOUND) TOLV_THROW(ex::DedupEngine::DedupException, "Hot record[%u] not in hash", i);
    if (record == i) writer.write(reinterpret_cast<const char*>(records_[i].data()), sizeof(Rec));
  }
}

template <class Rec>
void HotStore<Rec>::checkFlushLimit() const {
  if (records_.size() > hot_detail::storeCapacity(maxRecNum_)) {
    TOLV_THROW(ex::DedupEngine::DedupException, "record exceed limit for flush, recNum[%zu], maxRecNum[%u]",
               records_.size(), maxRecNum_);
  }
}

template <class Rec>
void HotStore<Rec>::written(uint32_t count) {
  if (count != records_.size()) {
    TOLV_LOG_WARN("Some of hot[%u] records were dropped dup to key conflict, recNum[%u], store[%zu]", hotID_, count,
                  records_.size());
  }
  dirty_ = false;
}

template class HotStore<HotRecord>;
template class HotStore<HotRecordOld>;

// ---- merges of the current format ----

namespace hot_detail {

void load_cand_file(const tolvkit::Path& hotDir, uint16_t hotID, uint32_t maxRecNum, std::vector<HotRecord>& store,
                    bool& extentIdxUpdated) {
  checkStoreCapacity(store, maxRecNum);
  const tolvkit::Path path = getHotCandPath(hotDir, hotID);
  tolvkit::ScopedFd fd(path, O_RDONLY);
  HotIndexHeader header(fd, OpenAction::Control);
  const auto count = static_cast<uint32_t>(header.getRecNum());
  if (header.getVer().first != 0) {
    extentIdxUpdated = header.isExtentIdxUpdated();
    mergeFile(fd, count, header.getRecCrc(), maxRecNum, store);
    return;
  }
  extentIdxUpdated = false;
  const std::string name = path.posix_str();
  HotIndexIterator it(hotDir, hotID, true, OpenAction::Control, false);
  for (uint32_t taken = 0; taken < count;) {
    const auto piece = static_cast<uint32_t>(std::min<size_t>(store.capacity() - store.size(), count - taken));
    for (uint32_t k = 0; k < piece; ++k) {
      if (it.isEnd()) TOLV_THROW(ex::DataCorrupt, "failed to read, candNum[%zu][%s]", store.size(), name.c_str());
      store.emplace_back(it.getOld());
      it.advance();
    }
    taken += piece;
    if (store.size() == store.capacity()) popularSelect(maxRecNum, store);
  }
  if (!it.isEnd()) TOLV_THROW(ex::DataCorrupt, "failed to read, recNum[%zu][%s]", store.size(), name.c_str());
}

void load_cand_buffer(const std::vector<HotRecord>& candidates, uint32_t maxRecNum, std::vector<HotRecord>& store) {
  mergeBuffer(candidates, maxRecNum, store);
}

void popular_select(uint32_t n, std::vector<HotRecord>& store) { popularSelect(n, store); }

}  // namespace hot_detail

// ---- HotData ----

HotData::HotData(const tolvkit::Path& hotDir, uint16_t hotID, uint32_t maxRecNum, bool loadIndex, bool loadCand,
                 const std::vector<HotRecord>& candBuffer)
    : HotStore(hotID, maxRecNum) {
  if (loadIndex) {
    const tolvkit::Path path = getHotIndexPath(hotDir, hotID);
    tolvkit::ScopedFd fd(path, O_RDONLY);
    HotIndexHeader header(fd, OpenAction::Control);
    const auto count = static_cast<uint32_t>(header.getRecNum());
    if (header.getVer().first != 0) {
      hot_detail::readIndexFile(fd, count, header.getRecCrc(), records_);
      if (!header.isExtentIdxUpdated()) extentIdxUpdated_ = false;
    } else {
      if (count > records_.capacity()) {
        TOLV_THROW(ex::DedupEngine::DedupException, "record number out of range[%u][%zu]", count, records_.capacity());
      }
      const std::string name = path.posix_str();
      HotIndexIterator it(hotDir, hotID, false, OpenAction::Control, false);
      for (uint32_t i = 0; i < count; ++i) {
        if (it.isEnd()) TOLV_THROW(ex::DataCorrupt, "failed to read, recNum[%zu][%s]", size_t{count}, name.c_str());
        records_.emplace_back(it.getOld());
        it.advance();
      }
      if (!it.isEnd()) TOLV_THROW(ex::DataCorrupt, "failed to read, recNum[%zu][%s]", size_t{count}, name.c_str());
      extentIdxUpdated_ = false;
    }
  }
  if (loadCand) {
    bool flag = true;
    hot_detail::load_cand_file(hotDir, hotID, maxRecNum, records_, flag);
    if (!flag) extentIdxUpdated_ = false;
    dirty_ = true;
  }
  finishBuild(candBuffer);
}

void HotData::flush(const tolvkit::Path& dir, const CuckooHash& hash) {
  checkFlushLimit();
  HotDataWrite writer(getHotIndexPath(dir, hotID_));
  writeIndexed(writer, hash);
  written(writer.flush(extentIdxUpdated_));
}

std::unique_ptr<HotData> HotData::flush() const {
  return std::make_unique<HotData>(tolvkit::Path(), hotID_, maxRecNum_, false, false, records_);
}

// ---- HotIndex ----

struct HotIndex::Impl : hot_detail::IndexCore<HotData> {
  using IndexCore::IndexCore;
};

HotIndex::HotIndex(const tolvkit::Path& hotDir, uint16_t hotID, uint32_t maxRecNum, bool loadIndex, bool loadCand,
                   const std::vector<HotRecord>& candBuffer)
    : impl_(std::make_unique<Impl>(hotDir, hotID, maxRecNum, loadIndex, loadCand, candBuffer)) {}

HotIndex::~HotIndex() = default;

void HotIndex::rehash(std::pair<uint8_t, uint8_t> start) {
  auto hold = impl_->exclusive();
  impl_->rehashLocked(start);
}

void HotIndex::add(const SampleRecord& sample) {
  auto hold = impl_->exclusive();
  impl_->addLocked(sample);
}

bool HotIndex::addPopular(const uint8_t* key, uint64_t addrID) {
  auto hold = impl_->exclusive();
  return impl_->addPopularLocked(key, addrID);
}

HotIndexRead HotIndex::getHotIndexRead() const {
  auto hold = impl_->shared();
  return HotIndexRead(impl_->hash(), impl_->data(), impl_->lock());
}

uint32_t HotIndex::flush(const tolvkit::Path& dir) const {
  auto hold = impl_->shared();
  impl_->data()->flush(dir, *impl_->hash());
  return impl_->data()->minPopular();
}

bool HotIndex::isDirty() const {
  auto hold = impl_->shared();
  return impl_->data()->isDirty();
}

std::pair<uint8_t, uint8_t> HotIndex::hashFunc() const {
  auto hold = impl_->shared();
  return impl_->hashFunc();
}

std::shared_ptr<const HotData> HotIndex::data() const {
  auto hold = impl_->shared();
  return impl_->data();
}

}  // namespace DedupEngine
