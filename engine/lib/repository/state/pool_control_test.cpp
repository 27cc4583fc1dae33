/*
 * Checks the path and session getters and the rule that commit ids do not go backwards, for a
 * single stream and for all streams at once. Each refusal is matched by its message, and the
 * commit tests then read the ids back to show that nothing changed.
 */
#include <tolvdedup-engine/repository/pool_control.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <tolvkit/testing/raised_message.h>

#include <tolvdedup-engine/util/exception.h>

namespace DedupEngine {
namespace {

using ::testing::EndsWith;
using tolvkit::exception::DedupEngine::DedupException;
using tolvkit::testing::raisedMessage;

PoolControl::CommitIds ids(uint64_t value) {
  PoolControl::CommitIds out{};
  out.fill(value);
  return out;
}

TEST(PoolControl, HoldsPoolPathsAndSession) {
  const PoolControl pool(tolvkit::Path("/r"), 17, ids(3));
  EXPECT_EQ(pool.getPoolPath().posix_str(), "/r/@data/Pool");
  EXPECT_EQ(pool.getPoolWritePath().posix_str(), "/r/@data/@data_write/Pool");
  EXPECT_EQ(pool.getSessionId(), 17u);
  EXPECT_EQ(pool.getCommitId(255), 3u);
}

TEST(PoolControl, ConnectCheckRefusesALocalIdAheadOfTheService) {
  auto local = ids(0);
  // Only stream 9 is raised, so the check must look up that stream's own id: 8 against 8 passes, 8
  // against 7 does not.
  local[9] = 8;
  const PoolControl pool(tolvkit::Path("/r"), 0, local);
  EXPECT_NO_THROW(pool.connectCheck(9, 8));
  EXPECT_NO_THROW(pool.connectCheck(9, 100));
  EXPECT_THAT(raisedMessage<DedupException>([&] { pool.connectCheck(9, 7); }),
              EndsWith("client larger than server, stream[9], commit client[8], server[7]"));
}

TEST(PoolControl, CommitOfOneStreamOnlyGrows) {
  PoolControl pool(tolvkit::Path("/r"), 0, ids(5));
  EXPECT_EQ(pool.commit(4, 5), 5u);
  EXPECT_EQ(pool.commit(4, 9), 5u);
  EXPECT_EQ(pool.getCommitId(4), 9u);
  EXPECT_THAT(raisedMessage<DedupException>([&] { pool.commit(4, 8); }),
              EndsWith("Invalid commit ID[8][9], stream[4]"));
  EXPECT_EQ(pool.getCommitId(4), 9u);
}

TEST(PoolControl, CommitOfAllStreamsListsTheGrownOnesOrChangesNothing) {
  PoolControl pool(tolvkit::Path("/r"), 0, ids(5));
  EXPECT_TRUE(pool.commit(ids(5)).empty());
  auto next = ids(5);
  next[200] = 6;
  next[0] = 7;
  // The result follows stream order, not the order in which the ids were set.
  EXPECT_EQ(pool.commit(next), (std::list<uint8_t>{0, 200}));
  EXPECT_EQ(pool.getCommitIds(), next);

  auto lower = ids(9);
  // Every other stream would grow to 9, and streams 0 to 6 pass before stream 7 drops from 5 to 4,
  // yet none of them may be stored.
  lower[7] = 4;
  EXPECT_THAT(raisedMessage<DedupException>([&] { pool.commit(lower); }), EndsWith("Invalid commit ID[7]"));
  EXPECT_EQ(pool.getCommitIds(), next);
}

}  // namespace
}  // namespace DedupEngine
