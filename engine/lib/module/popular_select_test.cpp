#include <tolvdedup-engine/module/popular_select.h>

#include <gtest/gtest.h>

#include <tolvkit/exception/classes.h>
#include <tolvkit/testing/raised_message.h>

namespace DedupEngine {
namespace {

TEST(PopularSelectTest, ChoosesTheLeaderOrMergesNeighboursOnATie) {
  struct Case {
    const char* name;
    std::map<uint64_t, CandPos> candidates;
    std::pair<uint64_t, uint16_t> chosen;
  };
  const std::vector<Case> cases = {
      {"one candidate", {{9, {17, 1}}}, {9, 17}},
      {"a clear leader", {{5, {0, 3}}, {6, {1, 4}}, {40, {2, 1}}}, {6, 1}},
      // 10 votes each for A < B, the closest pair: one merge, A's address and position.
      {"ten and ten", {{100, {12, 10}}, {101, {3, 10}}}, {100, 12}},
      // Four ties: 1,2 and 7,8 merge (gap 1) into 4 against 4; then the two groups merge.
      {"two rounds", {{1, {5, 2}}, {2, {6, 2}}, {7, {0, 2}}, {8, {1, 2}}}, {1, 5}},
      // The tie is broken by merging 20,21 while 50 stays alone.
      {"merge breaks the tie", {{20, {4, 2}}, {21, {9, 1}}, {50, {0, 2}}}, {20, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(popularSelect(c.candidates), c.chosen);
  }
  EXPECT_EQ(tolvkit::testing::messageTail(
                tolvkit::testing::raisedMessage<tolvkit::exception::InvalidArgument>([] { popularSelect({}); })),
            "no candidate");
}

}  // namespace
}  // namespace DedupEngine
