/*
 * Keeps account of writes that go through shared memory cut into equal slots. A ring of sequence
 * numbers tells which slot comes next and frees slots strictly in the order they were taken, while
 * a batch gathers the records that describe one slot's contents. A batch goes through init, add
 * and clear in turn, and init refuses one that still holds records.
 */
#include <tolvdedup-engine/api/write_slots.h>

#include <tolvkit/exception/classes.h>

namespace DedupEngine::API {

namespace ex = tolvkit::exception;

AsyncWriteInfo::AsyncWriteInfo(uint32_t shmSize, uint32_t slotLen) : slotLen_(slotLen) {
  // A slot length of 0 would divide by zero; the worker never sends one, a broken one might.
  if (slotLen == 0 || shmSize % slotLen != 0) {
    TOLV_THROW(ex::InvalidArgument, "shmSize[%u], slotLen[%u].", shmSize, slotLen);
  }
  slots_.assign(shmSize / slotLen, 0);
}

// On a full ring this wraps round to head_, which is still in flight, so add checks for room
// first. With 2 slots, head_ 1 and one write in flight, (1 + 1) % 2 gives slot 0.
uint16_t AsyncWriteInfo::nextFreeSlot() const {
  return slots_.empty() ? 0 : static_cast<uint16_t>((head_ + inFlight_) % slots_.size());
}

void AsyncWriteInfo::add(uint64_t sequence) {
  if (inFlight_ == slots_.size()) {
    TOLV_THROW(ex::Exception, "slots are full: idx[%u], data counts[%u].", head_, inFlight_);
  }
  slots_[nextFreeSlot()] = sequence;
  ++inFlight_;
  ++added_;
}

void AsyncWriteInfo::remove(uint64_t sequence) {
  if (inFlight_ == 0) TOLV_THROW(ex::Exception, "slots are empty: idx[%u], data counts[%u].", head_, inFlight_);
  // Only the oldest write can leave. A mismatch throws before anything changes, so the ring stays
  // usable.
  if (slots_[head_] != sequence) {
    TOLV_THROW(ex::Exception, "len is not match: len[%u], _slots[idx]: [%u].", static_cast<unsigned>(sequence),
               static_cast<unsigned>(slots_[head_]));
  }
  slots_[head_] = 0;
  head_ = static_cast<uint16_t>((head_ + 1) % slots_.size());
  --inFlight_;
}

std::pair<uint32_t, uint32_t> AsyncWriteInfo::availSlotRange(uint32_t shift) const {
  if (shift >= slotLen_) {
    TOLV_THROW(ex::Exception, "impossible: shift[%u] should not bigger than _slotLen[%u].", shift, slotLen_);
  }
  return {nextFreeSlot() * slotLen_ + shift, slotLen_ - shift};
}

Worker::RequestCmd::WriteShm BatchInfo::unarmed() {
  Worker::RequestCmd::WriteShm request;
  request.slot = static_cast<int16_t>(kUnarmed);
  return request;
}

void BatchInfo::init(uint64_t sequence, uint16_t slot) {
  if (!request.records.empty()) TOLV_THROW(ex::Exception, "old BatchInfo not clear");
  used = 0;
  request.writeId = sequence;
  request.slot = static_cast<int16_t>(slot);
}

void BatchInfo::add(uint64_t offset, uint64_t length, DataType dataType, tolvkit::ChargeInfo::Type chargeType) {
  // Only DATA is measured against the room left. A full batch refuses every type, even data that
  // could have extended the last record.
  if (full() || (dataType == DataType::DATA && room() < length)) {
    TOLV_THROW(ex::Exception, "failed to add type[%d], len[%lu]", static_cast<int>(dataType),
               static_cast<unsigned long>(length));
  }
  if (dataType == DataType::DATA && !request.records.empty()) {
    // Data that continues the last record in the file and in the slot extends it: the worker takes
    // one record of a slot's bytes as it takes many, and each record costs its encoding both ways.
    Record& last = request.records.back();
    if (last.dataType == DataType::DATA && last.chargeType == chargeType &&
        static_cast<uint64_t>(last.offset + last.length) == offset &&
        static_cast<uint64_t>(last.bufferOffset) + static_cast<uint64_t>(last.length) == used) {
      last.length += static_cast<int64_t>(length);
      used += static_cast<uint32_t>(length);
      return;
    }
  }
  Record record;
  record.offset = static_cast<int64_t>(offset);
  record.length = static_cast<int64_t>(length);
  record.dataType = dataType;
  // Records of other types also store the current fill level, though they don't advance it.
  record.bufferOffset = static_cast<int32_t>(used);
  record.chargeType = chargeType;
  request.records.push_back(record);
  if (dataType == DataType::DATA) used += static_cast<uint32_t>(length);
}

void BatchInfo::clear() {
  used = 0;
  // Replacing the whole request also drops its records, which lets the next init pass.
  request = unarmed();
}

}  // namespace DedupEngine::API
