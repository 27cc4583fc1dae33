/*
 * Checks the small value types against worked numbers: the bit layout of a chunk address, the
 * emptying of a chunk by a move, and the relative paths built from bucket ids and group ids.
 * Refusals are checked by exception type, and in places by message text, so changing either breaks
 * these tests.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include <tolvdedup-engine/util/chunk.h>
#include <tolvdedup-engine/util/chunk_address.h>
#include <tolvdedup-engine/util/exception.h>
#include <tolvdedup-engine/util/group_id.h>
#include <tolvdedup-engine/util/layer_path.h>

namespace ex = tolvkit::exception;
namespace dex = tolvkit::exception::DedupEngine;
using DedupEngine::ChunkAddress;

namespace {

TEST(ChunkAddressTest, FieldsPackIntoTheirBits) {
  const ChunkAddress all(0xFF, 0xFFFFFFFFFFULL, 0xFFFF);
  EXPECT_EQ(all.value(), ~uint64_t{0});
  // Each byte of the bucket differs, so a wrong shift or a swapped field shows up in the packed
  // value.
  const ChunkAddress a(3, 0x0102030405ULL, 77);
  EXPECT_EQ(a.value(), 0x030102030405004DULL);
  EXPECT_EQ(a.getPoolID(), 3);
  EXPECT_EQ(a.getBucketID(), 0x0102030405ULL);
  EXPECT_EQ(a.getChunkIdx(), 77);
  EXPECT_EQ(a.getAddrID(), 0x030102030405ULL);
  EXPECT_EQ(a.str(), "addr[3][4328719365][77]");
  EXPECT_EQ(all.str(), "addr[255][1099511627775][65535]");
  // The longest text is 31 characters, which with its terminator exactly fills the 32-byte buffer
  // in str().
  EXPECT_LE(all.str().size(), 31u);
}

TEST(ChunkAddressTest, RefusesWideBucketsAndStoredIndexesPastTheBucket) {
  // Bucket ids have 40 bits; this is 2^40, the first value that does not fit.
  EXPECT_THROW(ChunkAddress(0, 0x10000000000ULL, 0), dex::DedupException);
  // A single argument selects the packed constructor, so 8191 is pool 0, bucket 0 and the last
  // valid index.
  EXPECT_EQ(ChunkAddress(uint64_t{8191}).getChunkIdx(), 8191);
  try {
    // Bucket 0x1234 with index 8192, one past the last index a packed value may carry.
    ChunkAddress(uint64_t{0x12340000} | 8192);
    FAIL() << "not thrown";
  } catch (const ex::DataCorrupt& e) {
    EXPECT_NE(std::string(e.what()).find("invalid ChunkIdx[8192]"), std::string::npos);
  }
}

TEST(ChunkTest, HoldsItsBufferAndEmptiesWhenMoved) {
  auto buffer = std::make_unique<char[]>(4096);
  std::memset(buffer.get(), 0x5A, 4096);
  DedupEngine::Chunk chunk(std::move(buffer), 4096);
  EXPECT_EQ(chunk.size(), 4096u);
  EXPECT_EQ(chunk.cdata()[4095], 0x5A);
  DedupEngine::Chunk moved(std::move(chunk));
  EXPECT_EQ(moved.size(), 4096u);
  EXPECT_TRUE(chunk.empty());  // NOLINT(bugprone-use-after-move): the contract under test
  EXPECT_EQ(chunk.size(), 0u);
  EXPECT_THROW(chunk.data(), dex::DedupException);
  EXPECT_THROW(chunk.cdata(), dex::DedupException);
  DedupEngine::Chunk assigned;
  assigned = std::move(moved);
  EXPECT_EQ(assigned.data()[0], 0x5A);
  EXPECT_THROW(moved.cdata(), dex::DedupException);
}

// Each directory layer is the id shifted right by a further ten bits, largest shift first, and
// layers that would be zero are left out. For 2^20 + 5 the shifts by 20 and 10 give 1 and 1024,
// and the id itself comes last.
TEST(LayerPathTest, LayersFollowTheTenBitRule) {
  struct Case {
    uint8_t pool;
    uint64_t id;
    const char* path;
  };
  const Case cases[] = {
      {0, 0, "0/0"},
      {0, 5, "0/5"},
      {2, 1023, "2/1023"},
      {2, 1024, "2/1/1024"},
      {1, 2000, "1/1/2000"},
      {3, (1ULL << 20) + 5, "3/1/1024/1048581"},
      {255, (1ULL << 39), "255/512/524288/536870912/549755813888"},
      {7, 0xFFFFFFFFFFULL, "7/1023/1048575/1073741823/1099511627775"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DedupEngine::getPoolIDLayerPath(c.pool, c.id).posix_str(), c.path) << c.id;
  }
  EXPECT_EQ(DedupEngine::getIDLayerPath(2000).posix_str(), "1/2000");
  EXPECT_EQ(DedupEngine::getIDLayerPath(0).posix_str(), "0");
  // Ids below 2^20 need two layers, here 1023 and 1048575; 2^20 itself is the first to need a
  // third.
  EXPECT_EQ(DedupEngine::get_layers_by_id(1048575).size(), 2u);
  EXPECT_EQ(DedupEngine::get_layers_by_id(1048576).size(), 3u);
  EXPECT_THROW(DedupEngine::getPoolIDLayerPath(0, 1ULL << 40), ex::InvalidArgument);
}

TEST(GroupIDTest, NamesTheFirstBucketAndRefusesUnset) {
  EXPECT_FALSE(DedupEngine::GroupID().isSet());
  try {
    DedupEngine::GroupID().getRelPath();
    FAIL() << "not thrown";
  } catch (const dex::DedupException& e) {
    EXPECT_NE(std::string(e.what()).find("GroupID not initilized"), std::string::npos);
  }
  // Pool 0 with bucket 0 is a valid group, so a zero value cannot double as the unset state.
  EXPECT_EQ(DedupEngine::GroupID(0, 0).getRelPath().posix_str(), "0/0");
  // Bucket 5000 is brought down to 4096, the first bucket of its group; 4096 shifted by ten bits
  // is 4, hence the path 1/4/4096.
  const DedupEngine::GroupID group(1, 5000);
  EXPECT_EQ(group.value(), (1ULL << 40) | 4096);
  EXPECT_EQ(group.getPoolID(), 1);
  EXPECT_EQ(group.getFirstBucketID(), 4096u);
  EXPECT_EQ(group.getRelPath().posix_str(), "1/4/4096");
  EXPECT_EQ(DedupEngine::GroupID(0, 700).getRelPath().posix_str(), "0/0");
  EXPECT_THROW(DedupEngine::GroupID(0, 1ULL << 40), ex::InvalidArgument);
}

}  // namespace
