// Shared pieces of the hot stores of both formats and of the hot index manager:
// popularity selection, bounded merges of candidates, and the index core (store, hash,
// key-offset pair and reader-writer lock).
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <tolvkit/checksum/crc32.h>
#include <tolvkit/checksum/hex.h>
#include <tolvkit/log/log.h>
#include <tolvkit/pool/critical_section.h>
#include <tolvkit/pool/job_queue.h>
#include <tolvkit/scoped_resource/scoped_fd.h>

#include <tolvdedup-engine/repository/hot_index.h>
#include <tolvdedup-engine/util/big_endian.h>
#include <tolvdedup-engine/util/exception.h>

namespace DedupEngine::hot_detail {

// Capacity every store keeps: maxRecNum + 131,072 records.
inline size_t storeCapacity(uint32_t maxRecNum) { return size_t{maxRecNum} + HOT_STORE_SLACK; }

template <class Rec>
void checkStoreCapacity(const std::vector<Rec>& store, uint32_t maxRecNum) {
  if (store.capacity() != storeCapacity(maxRecNum)) {
    TOLV_THROW(tolvkit::exception::DedupEngine::DedupException, "invalid store capacity[%zu]", store.capacity());
  }
}

// Keeps the n most popular records (partition-based selection, not a sort); the kept
// records are in no particular order afterwards.
template <class Rec>
void popularSelect(uint32_t n, std::vector<Rec>& store) {
  if (store.size() <= n) return;
  std::nth_element(store.begin(), store.begin() + n, store.end(),
                   [](const Rec& a, const Rec& b) { return a.getPopular() > b.getPopular(); });
  store.resize(n);
}

// The lowest popularity in the store; 1 for an empty store.
template <class Rec>
uint32_t lowestPopular(const std::vector<Rec>& store) {
  if (store.empty()) return 1;
  uint32_t lowest = store.front().getPopular();
  for (const Rec& record : store) lowest = std::min(lowest, record.getPopular());
  return lowest;
}

// Copies the candidates in pieces of the free capacity, selecting after each piece that
// fills the store, so a merge of any length stays within the store's capacity.
template <class Rec>
void mergeBuffer(const std::vector<Rec>& candidates, uint32_t maxRecNum, std::vector<Rec>& store) {
  checkStoreCapacity(store, maxRecNum);
  for (size_t taken = 0; taken < candidates.size();) {
    const size_t piece = std::min(store.capacity() - store.size(), candidates.size() - taken);
    store.insert(store.end(), candidates.begin() + static_cast<std::ptrdiff_t>(taken),
                 candidates.begin() + static_cast<std::ptrdiff_t>(taken + piece));
    taken += piece;
    if (store.size() == store.capacity()) popularSelect(maxRecNum, store);
  }
}

// Appends `count` records read straight from the descriptor's position, in pieces of
// the free capacity, selecting whenever the store is full; the file must hold them all
// and match `recordCrc`.
template <class Rec>
void mergeFile(tolvkit::ScopedFd& fd, uint32_t count, uint32_t recordCrc, uint32_t maxRecNum, std::vector<Rec>& store) {
  namespace ex = tolvkit::exception;
  checkStoreCapacity(store, maxRecNum);
  const std::string name = fd.getPath().posix_str();
  const auto fileSize = static_cast<uint64_t>(fd.getSize());
  if (fileSize < IndexHeader::SIZE || (fileSize - IndexHeader::SIZE) / sizeof(Rec) < count) {
    TOLV_THROW(ex::DataCorrupt, "failed to read, candNum[%u][%s]", count, name.c_str());
  }
  uint32_t crc = 0;
  for (uint32_t taken = 0; taken < count;) {
    const auto piece = static_cast<uint32_t>(std::min<size_t>(store.capacity() - store.size(), count - taken));
    const size_t first = store.size();
    store.resize(first + piece);
    const size_t bytes = size_t{piece} * sizeof(Rec);
    if (fd.read(store.data() + first, bytes) != bytes) {
      store.resize(first);
      TOLV_THROW(ex::DataCorrupt, "failed to read, candNum[%u][%s]", count, name.c_str());
    }
    crc = crc32(crc, store.data() + first, bytes);
    taken += piece;
    if (store.size() == store.capacity()) popularSelect(maxRecNum, store);
  }
  if (crc != recordCrc) TOLV_THROW(ex::DataCorrupt, "invalid record crc[%s]", name.c_str());
}

// Reads the `count` records of an index file in one read after checking the capacity
// and the file size; they must match `recordCrc`.
template <class Rec>
void readIndexFile(tolvkit::ScopedFd& fd, uint32_t count, uint32_t recordCrc, std::vector<Rec>& store) {
  namespace ex = tolvkit::exception;
  const std::string name = fd.getPath().posix_str();
  if (count > store.capacity()) {
    TOLV_THROW(ex::DedupEngine::DedupException, "record number out of range[%u][%zu]", count, store.capacity());
  }
  const auto fileSize = static_cast<uint64_t>(fd.getSize());
  const size_t bytes = size_t{count} * sizeof(Rec);
  if (fileSize < bytes + IndexHeader::SIZE) {
    TOLV_THROW(ex::DataCorrupt, "invalid hot index size[%lld], recNum[%zu]", static_cast<long long>(fileSize),
               size_t{count});
  }
  store.resize(count);
  if (bytes > 0 && fd.pread(store.data(), bytes, IndexHeader::SIZE) != bytes) {
    TOLV_THROW(ex::DataCorrupt, "failed to read, recNum[%zu][%s]", size_t{count}, name.c_str());
  }
  if (crc32(0, store.data(), bytes) != recordCrc) {
    TOLV_THROW(ex::DataCorrupt, "Wrong hot index record crc[%s]", name.c_str());
  }
}

// The stored record made from a sampled one: bytes 0-15 and the popularity, and in the
// current format the extent index.
template <class Rec>
Rec makeRecord(const SampleRecord& sample);

template <>
inline HotRecord makeRecord<HotRecord>(const SampleRecord& sample) {
  return HotRecord(sample);
}

template <>
inline HotRecordOld makeRecord<HotRecordOld>(const SampleRecord& sample) {
  HotRecordOld record;
  std::memcpy(record.data(), sample.data(), 16);
  be::store32(record.data() + 16, sample.getPopular());
  return record;
}

// The merges of the current format as the hot index manager also runs them.
void load_cand_file(const tolvkit::Path& hotDir, uint16_t hotID, uint32_t maxRecNum, std::vector<HotRecord>& store,
                    bool& extentIdxUpdated);
void load_cand_buffer(const std::vector<HotRecord>& candidates, uint32_t maxRecNum, std::vector<HotRecord>& store);
void popular_select(uint32_t n, std::vector<HotRecord>& store);

// A store, the cuckoo hash over it, the key-offset pair of the next build and the
// reader-writer section that lookups hold shared.
template <class Data>
class IndexCore {
 public:
  template <class... Args>
  explicit IndexCore(Args&&... args) : data_(std::make_shared<Data>(std::forward<Args>(args)...)) {
    rehashLocked(hashFunc_);  // nobody else sees the index yet
  }

  using Guard = tolvkit::CriticalSection::Guard;
  // Writers go before lookups that have not started yet.
  Guard exclusive() const {
    return Guard(tolvkit::CriticalSection::EXCLUSIVE_PRIORITY, tolvkit::kWaitForever, *lock_, nullptr);
  }
  Guard shared() const { return Guard(tolvkit::CriticalSection::SHARED, tolvkit::kWaitForever, *lock_, nullptr); }

  // Caller holds the lock exclusively.
  void rehashLocked(std::pair<uint8_t, uint8_t> start) {
    std::shared_ptr<Data> store = data_;
    if (store->recordCount() > store->maxRecNum()) store = std::shared_ptr<Data>(data_->flush());
    for (;;) {
      auto hash = std::make_shared<CuckooHash>(store, std::vector<uint8_t>{hashFunc_.first, hashFunc_.second});
      const auto count = static_cast<uint32_t>(store->recordCount());
      bool complete = true;
      for (uint32_t i = 0; i < count && complete; ++i) {
        // A repeated key stays in the store unindexed; the write drops it.
        if (hash->find(store->getHashKey(i)).first != CuckooHash::NOT_FOUND) continue;
        complete = hash->insert(i);
      }
      TOLV_LOG_DEBUG("rehash[%u][%u] maxHashNum[%u]", hashFunc_.first, hashFunc_.second, store->getMaxHashNum());
      makeHashFunc(INDEX_KEY_SIZE, hashFunc_);
      if (complete) {
        // The replaced store is clean only now that its sort-out is in place.
        if (store != data_) data_->markClean();
        data_ = std::move(store);
        hash_ = std::move(hash);
        return;
      }
      if (hashFunc_ == start) {
        TOLV_THROW(tolvkit::exception::DedupEngine::DedupException, "failed to rehash sample index");
      }
    }
  }

  // Caller holds the lock exclusively.
  void addLocked(const SampleRecord& sample) {
    if (sample.getPopular() < data_->minPopular()) return;
    const auto [slot, indexed] = hash_->find(sample.data());
    if (slot != CuckooHash::NOT_FOUND) {
      TOLV_LOG_DEBUG(
          "hot index hash conflict[%llu], drop[%llu], hash[%s]",
          static_cast<unsigned long long>(data_->record(indexed).getAddrID()),
          static_cast<unsigned long long>(sample.getAddrID()),
          tolvkit::blobToHex(std::string(reinterpret_cast<const char*>(sample.data()), INDEX_KEY_SIZE)).c_str());
      return;
    }
    auto [added, index] = data_->add(sample);
    if (!added) {
      rehashLocked(hashFunc_);
      std::tie(added, index) = data_->add(sample);
      if (!added) {
        TOLV_THROW(tolvkit::exception::DedupEngine::DedupException, "failed to add after sort-out[%u]", data_->hotID());
      }
    }
    if (!hash_->insert(index)) rehashLocked(hashFunc_);
  }

  // Caller holds the lock exclusively.
  bool addPopularLocked(const uint8_t* key, uint64_t addrID) {
    const auto [slot, record] = hash_->find(key);
    if (slot == CuckooHash::NOT_FOUND || data_->record(record).getAddrID() != addrID) return false;
    data_->addPopular(record);
    return true;
  }

  const std::shared_ptr<Data>& data() const { return data_; }
  const std::shared_ptr<CuckooHash>& hash() const { return hash_; }
  std::pair<uint8_t, uint8_t> hashFunc() const { return hashFunc_; }
  const std::shared_ptr<tolvkit::CriticalSection>& lock() const { return lock_; }

 private:
  std::shared_ptr<tolvkit::CriticalSection> lock_ = std::make_shared<tolvkit::CriticalSection>();
  std::shared_ptr<Data> data_;
  std::pair<uint8_t, uint8_t> hashFunc_{0, 3};
  std::shared_ptr<CuckooHash> hash_;
};

}  // namespace DedupEngine::hot_detail
