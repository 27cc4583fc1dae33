// A read view of a fingerprint index: the cuckoo hash installed when the view was
// made and the record store it indexes, both kept alive by the view, and the index's
// reader-writer section, held shared while lookups run. Writers take it with priority,
// so a steady flow of lookups cannot starve them; a thread that holds a batch must
// therefore not take the same index's section again until the batch is gone. A
// rebuild installs a new hash and leaves the old one to the views that hold it.
//
// Data must offer record(index) whose getAddrID() gives the bucket address id.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include <tolvkit/exception/classes.h>
#include <tolvkit/pool/critical_section.h>
#include <tolvkit/pool/job_queue.h>

#include <tolvdedup-engine/util/cuckoo_hash.h>

namespace DedupEngine {

template <class Data>
class IndexRead {
 public:
  // InvalidArgument "null hash or null data". Without `lock` the view takes none (for
  // data that nothing changes).
  IndexRead(std::shared_ptr<const CuckooHash> hash, std::shared_ptr<const Data> data,
            std::shared_ptr<tolvkit::CriticalSection> lock = nullptr)
      : hash_(std::move(hash)), data_(std::move(data)), lock_(std::move(lock)) {
    if (!hash_ || !data_) TOLV_THROW(tolvkit::exception::InvalidArgument, "null hash or null data");
  }

  // Lookups under one shared hold of the index's lock; the deduplicating stage takes
  // one per window of fingerprints.
  class Batch {
   public:
    // (found, the record's bucket address id) for the first key bytes of `fingerprint`.
    std::pair<bool, uint64_t> find(const uint8_t* fingerprint) const {
      const auto [slot, record] = view_.hash_->find(fingerprint);
      if (slot == CuckooHash::NOT_FOUND) return {false, 0};
      return {true, view_.data_->record(record).getAddrID()};
    }

   private:
    friend class IndexRead;
    explicit Batch(const IndexRead& view) : view_(view) {
      if (view.lock_) hold_.emplace(tolvkit::CriticalSection::SHARED, tolvkit::kWaitForever, *view.lock_, nullptr);
    }

    const IndexRead& view_;
    std::optional<tolvkit::CriticalSection::Guard> hold_;
  };

  Batch batch() const { return Batch(*this); }
  // One lookup under its own shared hold.
  std::pair<bool, uint64_t> find(const uint8_t* fingerprint) const { return batch().find(fingerprint); }

  const std::shared_ptr<const CuckooHash>& hash() const { return hash_; }
  const std::shared_ptr<const Data>& data() const { return data_; }

 private:
  std::shared_ptr<const CuckooHash> hash_;
  std::shared_ptr<const Data> data_;
  std::shared_ptr<tolvkit::CriticalSection> lock_;
};

}  // namespace DedupEngine
