// Client-side bookkeeping of a stream's write segment: the ring of equal slots the worker
// acknowledges in order (AsyncWriteInfo) and the batch of write records being placed into
// the next free slot (BatchInfo), whose last three fields form the CMD_WRITE_SHM body.
//
// Plain values owned by one stream and used by one thread at a time. A failed operation
// raises tolvkit::exception::Exception (InvalidArgument for ring sizes) and changes nothing.
#pragma once

#include <cstdint>
#include <list>
#include <utility>
#include <vector>

#include <tolvdedup-engine/worker/protocol/protocol.h>

namespace DedupEngine {

namespace API {

class AsyncWriteInfo {
 public:
  // n = shmSize / slotLen slots. InvalidArgument "shmSize[..], slotLen[..]." when slotLen is 0
  // or shmSize is not a multiple of it.
  AsyncWriteInfo(uint32_t shmSize, uint32_t slotLen);

  // Marks the next free slot in flight with `sequence`; "slots are full: idx[..], data counts[..]."
  // when every slot is.
  void add(uint64_t sequence);
  // Frees the oldest slot; "slots are empty: ..." when none is in flight, "len is not match:
  // len[..], _slots[idx]: [..]." when it holds another sequence.
  void remove(uint64_t sequence);
  // (offset in the segment, length) of the free part of the next free slot past `shift` bytes.
  std::pair<uint32_t, uint32_t> availSlotRange(uint32_t shift) const;

  uint16_t nextFreeSlot() const;
  uint16_t inFlight() const { return inFlight_; }
  size_t slotCount() const { return slots_.size(); }
  bool full() const { return inFlight_ == slots_.size(); }
  // Batches ever sent: the sequence of the next one.
  uint64_t added() const { return added_; }

 private:
  uint32_t slotLen_;
  std::vector<uint64_t> slots_;  // sequence in flight per slot
  uint16_t head_ = 0;
  uint16_t inFlight_ = 0;
  uint64_t added_ = 0;
};

class BatchInfo {
 public:
  using Record = Worker::RequestCmd::WriteShm::DataRecord;
  static constexpr uint16_t kUnarmed = 0xFFFF;

  // Arms an empty batch; "old BatchInfo not clear" while it holds records.
  void init(uint64_t sequence, uint16_t slot);
  // Appends a record at bufferOffset = used; DATA also takes `length` bytes of the slot. DATA right
  // after the last record's bytes, in the file and in the slot, with its charge type, extends that record.
  // "failed to add type[..], len[..]" past maxRecords records or the room left.
  void add(uint64_t offset, uint64_t length, DataType dataType, tolvkit::ChargeInfo::Type chargeType);
  // Empty and unarmed.
  void clear();

  bool full() const { return request.records.size() >= maxRecords; }
  bool empty() const { return request.records.empty(); }
  uint32_t room() const { return capacity - used; }

  uint32_t capacity = SIZE_SHM_MEM_SLOT;
  uint32_t maxRecords = 512;
  uint32_t used = 0;
  // sequence (writeId), records and slot: the CMD_WRITE_SHM body.
  Worker::RequestCmd::WriteShm request = unarmed();

 private:
  static Worker::RequestCmd::WriteShm unarmed();
};

}  // namespace API
}  // namespace DedupEngine
