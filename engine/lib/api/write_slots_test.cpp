/*
 * Checks the slot ring and the write batch through their public calls, including the exact text of
 * the errors they raise. The ring tests use two slots, the smallest ring in which wrapping and
 * release order both show. The batch tests fill one slot by record count and by bytes, then check
 * when neighbouring data is merged into one record.
 */
#include <tolvdedup-engine/api/write_slots.h>

#include <vector>

#include <gtest/gtest.h>

#include <tolvkit/exception/classes.h>
#include <tolvkit/testing/raised_message.h>

namespace DedupEngine::API {
namespace {

namespace ex = tolvkit::exception;
using tolvkit::ChargeInfo;
using tolvkit::testing::messageTail;
using tolvkit::testing::raisedMessage;

constexpr uint32_t kTwoSlots = 2 * SIZE_SHM_MEM_SLOT;

TEST(WriteSlotRingTest, SlotsAreTakenAndFreedInRingOrder) {
  AsyncWriteInfo ring(kTwoSlots, SIZE_SHM_MEM_SLOT);
  EXPECT_EQ(ring.slotCount(), 2u);
  ring.add(0);
  EXPECT_EQ(ring.nextFreeSlot(), 1);
  EXPECT_EQ(ring.availSlotRange(10), std::make_pair(SIZE_SHM_MEM_SLOT + 10, SIZE_SHM_MEM_SLOT - 10));
  ring.add(1);
  EXPECT_TRUE(ring.full());
  EXPECT_EQ(messageTail(raisedMessage<ex::Exception>([&] { ring.add(2); })), "slots are full: idx[0], data counts[2].");
  // Sequence 0 sits at the head, so releasing 1 out of turn fails and the next check still finds
  // both writes in flight.
  EXPECT_EQ(messageTail(raisedMessage<ex::Exception>([&] { ring.remove(1); })),
            "len is not match: len[1], _slots[idx]: [0].");
  EXPECT_EQ(ring.inFlight(), 2);
  ring.remove(0);
  // The head is now slot 1 with one write in flight, so the next free slot wraps to 0.
  EXPECT_EQ(ring.nextFreeSlot(), 0);
  EXPECT_EQ(ring.availSlotRange(0), std::make_pair(0u, SIZE_SHM_MEM_SLOT));
  ring.add(2);
  ring.remove(1);
  ring.remove(2);
  EXPECT_EQ(ring.added(), 3u);
  // Three releases moved the head 0, 1, 0, 1, hence idx[1] on an empty ring.
  EXPECT_EQ(messageTail(raisedMessage<ex::Exception>([&] { ring.remove(3); })),
            "slots are empty: idx[1], data counts[0].");
  EXPECT_EQ(messageTail(raisedMessage<ex::Exception>([&] { ring.availSlotRange(SIZE_SHM_MEM_SLOT); })),
            "impossible: shift[2097152] should not bigger than _slotLen[2097152].");
}

TEST(WriteSlotRingTest, SizesThatDoNotMakeWholeSlotsAreRefused) {
  // The first pair has a zero slot length, the second leaves a remainder of one byte.
  const std::pair<uint32_t, uint32_t> bad[] = {{kTwoSlots, 0}, {kTwoSlots + 1, SIZE_SHM_MEM_SLOT}};
  for (const auto& entry : bad) {
    const uint32_t size = entry.first;
    const uint32_t slot = entry.second;
    EXPECT_EQ(messageTail(raisedMessage<ex::InvalidArgument>([&] { AsyncWriteInfo(size, slot); })),
              "shmSize[" + std::to_string(size) + "], slotLen[" + std::to_string(slot) + "].");
  }
}

TEST(WriteBatchTest, RecordAndByteLimits) {
  BatchInfo zeros;
  zeros.init(0, 0);
  // These records use no slot bytes, so the refusal below comes from the record count alone.
  for (int i = 0; i < 512; ++i) zeros.add(i * 4096, 4096, DataType::ZERO, ChargeInfo::ByTransferSize);
  EXPECT_EQ(zeros.used, 0u);
  EXPECT_EQ(
      messageTail(raisedMessage<ex::Exception>([&] { zeros.add(0, 1, DataType::HOLE, ChargeInfo::ByTransferSize); })),
      "failed to add type[2], len[1]");

  BatchInfo data;
  data.init(7, 1);
  data.add(0, 1 << 20, DataType::DATA, ChargeInfo::ByTransferSize);
  // This continues the first megabyte in file and slot, but the other charge type keeps it a
  // separate record. The slot is now full to the last byte, so even one more byte of data is
  // refused.
  data.add(1 << 20, 1 << 20, DataType::DATA, ChargeInfo::ByDedupSize);
  EXPECT_EQ(data.used, SIZE_SHM_MEM_SLOT);
  EXPECT_EQ(messageTail(raisedMessage<ex::Exception>(
                [&] { data.add(2 << 20, 1, DataType::DATA, ChargeInfo::ByTransferSize); })),
            "failed to add type[0], len[1]");
  data.add(2 << 20, 4096, DataType::ZERO, ChargeInfo::ByTransferSize);  // records take no room
  ASSERT_EQ(data.request.records.size(), 3u);
  EXPECT_EQ(data.request.records.back().bufferOffset, static_cast<int32_t>(SIZE_SHM_MEM_SLOT));
  EXPECT_EQ(data.request.writeId, 7u);
  EXPECT_EQ(data.request.slot, 1);
  // The refused init throws before it changes any field, and clear makes the same batch ready
  // again.
  EXPECT_EQ(messageTail(raisedMessage<ex::Exception>([&] { data.init(8, 0); })), "old BatchInfo not clear");
  data.clear();
  // The slot field is signed, so it is cast back to compare with the unsigned marker.
  EXPECT_EQ(static_cast<uint16_t>(data.request.slot), BatchInfo::kUnarmed);
  data.init(8, 0);
  EXPECT_TRUE(data.empty());
}

TEST(BatchInfoTest, DataContinuingTheLastRecordExtendsIt) {
  BatchInfo batch;
  batch.init(1, 0);
  batch.add(0, 4096, DataType::DATA, ChargeInfo::ByTransferSize);
  batch.add(4096, 4096, DataType::DATA, ChargeInfo::ByTransferSize);   // extends the first
  batch.add(16384, 4096, DataType::DATA, ChargeInfo::ByTransferSize);  // a gap in the file
  batch.add(20480, 4096, DataType::DATA, ChargeInfo::ByDedupSize);     // another charge type
  batch.add(24576, 4096, DataType::ZERO, ChargeInfo::ByDedupSize);
  batch.add(28672, 4096, DataType::DATA, ChargeInfo::ByDedupSize);  // after a record without bytes
  // The last record ends at 28672 + 4096 = 32768 in the file and at 16384 + 4096 = 20480 in the
  // slot, which equals used, so it grows to 12288 bytes.
  batch.add(32768, 8192, DataType::DATA, ChargeInfo::ByDedupSize);  // extends the one before
  struct Expected {
    int64_t offset;
    int64_t length;
    DataType type;
    int32_t bufferOffset;
  };
  // The ZERO record and the data after it share buffer offset 16384, because the ZERO record took
  // no bytes.
  const std::vector<Expected> expected = {{0, 8192, DataType::DATA, 0},
                                          {16384, 4096, DataType::DATA, 8192},
                                          {20480, 4096, DataType::DATA, 12288},
                                          {24576, 4096, DataType::ZERO, 16384},
                                          {28672, 12288, DataType::DATA, 16384}};
  // A wrong count must stop the test here, or the loop could index past the end of expected.
  ASSERT_EQ(batch.request.records.size(), expected.size());
  size_t i = 0;
  for (const BatchInfo::Record& r : batch.request.records) {
    EXPECT_EQ(r.offset, expected[i].offset) << i;
    EXPECT_EQ(r.length, expected[i].length) << i;
    EXPECT_EQ(r.dataType, expected[i].type) << i;
    EXPECT_EQ(r.bufferOffset, expected[i].bufferOffset) << i;
    ++i;
  }
  // Only data counts: 8192 + 4096 + 4096 + 12288 = 28672.
  EXPECT_EQ(batch.used, 28672u);
  EXPECT_EQ(batch.room(), SIZE_SHM_MEM_SLOT - 28672u);
}

}  // namespace
}  // namespace DedupEngine::API
