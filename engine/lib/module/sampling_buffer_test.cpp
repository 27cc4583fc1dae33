#include <gtest/gtest.h>

#include <list>
#include <string>
#include <thread>
#include <vector>

#include <tolvdedup-engine/module/sampling_buffer.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/testing/raised_message.h>

namespace DedupEngine {
namespace {

using tolvkit::testing::messageTail;
using tolvkit::testing::raisedMessage;

std::list<SampleCandidate> candidates(uint64_t bucketId, uint16_t count) {
  std::list<SampleCandidate> list;
  for (uint16_t i = 0; i < count; ++i) {
    SampleKey key{};
    key[0] = static_cast<uint8_t>(bucketId);
    key[1] = static_cast<uint8_t>(i);
    list.emplace_back(key, ChunkAddress(3, bucketId, i), static_cast<uint16_t>(i + 100));
  }
  return list;
}

std::vector<uint64_t> ids(const std::list<SampleBufferRecord>& records) {
  std::vector<uint64_t> out;
  for (const auto& r : records) out.push_back(r.bucketId);
  return out;
}

TEST(SamplingBuffer, BucketIdsOnlyGrow) {
  SamplingBuffer buffer;
  buffer.add(5, 16, candidates(5, 2));
  EXPECT_EQ(messageTail(raisedMessage<tolvkit::exception::Exception>([&] { buffer.add(5, 16, {}); })),
            "bucket id should be incremental: _lastAddBukId[5] > bucketId[5]");
  EXPECT_THROW(buffer.add(4, 16, {}), tolvkit::exception::Exception);
  buffer.add(6, 32, candidates(6, 1));
  EXPECT_EQ(buffer.str(), "bucketId: [5], sampleRate: [16] | bucketId: [6], sampleRate: [32] | ");

  buffer.setUploadBukId(7);
  buffer.setUploadBukId(7);
  EXPECT_EQ(messageTail(raisedMessage<tolvkit::exception::Exception>([&] { buffer.setUploadBukId(6); })),
            "bucket id should be incremental: _uploadBukId[7] > bucketCommitId[6]");
}

TEST(SamplingBuffer, PopTakesTheAcknowledgedPrefixWithItsSamples) {
  SamplingBuffer buffer;
  for (uint64_t id : {2, 4, 9}) buffer.add(id, 16, candidates(id, 3));
  EXPECT_TRUE(buffer.pop(1).empty());
  const std::list<SampleBufferRecord> taken = buffer.pop(4);
  EXPECT_EQ(ids(taken), (std::vector<uint64_t>{2, 4}));
  const auto& [key, address, hot] = taken.back().samples.back();
  EXPECT_EQ(key[0], 4);
  EXPECT_EQ(address.getBucketID(), 4u);
  EXPECT_EQ(address.getChunkIdx(), 2);
  EXPECT_EQ(hot, 102);
  EXPECT_EQ(ids(buffer.getAll()), (std::vector<uint64_t>{9}));
}

TEST(SamplingBuffer, FlushNeedsEveryBucketAcknowledged) {
  {
    SamplingBuffer buffer;  // nothing acknowledged at all: every record is taken
    buffer.add(3, 16, candidates(3, 1));
    buffer.add(9, 16, candidates(9, 1));
    EXPECT_EQ(ids(buffer.flush()), (std::vector<uint64_t>{3, 9}));
    EXPECT_TRUE(buffer.getAll().empty());
  }
  SamplingBuffer buffer;
  buffer.add(3, 16, candidates(3, 1));
  buffer.add(9, 16, candidates(9, 1));
  buffer.setUploadBukId(5);
  EXPECT_EQ(messageTail(raisedMessage<tolvkit::exception::Exception>([&] { buffer.flush(); })),
            "sampling buffer should be empty after flush.");
  EXPECT_EQ(ids(buffer.getAll()), (std::vector<uint64_t>{9}));
}

TEST(SamplingBuffer, ConcurrentAddAndPopLoseNothing) {
  SamplingBuffer buffer;
  constexpr uint64_t kBuckets = 2000;
  std::vector<uint64_t> popped;
  std::thread adder([&] {
    for (uint64_t id = 1; id <= kBuckets; ++id) buffer.add(id, 16, {});
  });
  while (popped.size() < kBuckets) {
    for (const auto& r : buffer.pop(kBuckets)) popped.push_back(r.bucketId);
  }
  adder.join();
  for (uint64_t i = 0; i < kBuckets; ++i) ASSERT_EQ(popped[i], i + 1);
}

}  // namespace
}  // namespace DedupEngine
