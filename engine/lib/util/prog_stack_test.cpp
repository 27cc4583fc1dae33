/*
 * Checks ProgStack through the record it leaves behind: the levels write through one Progress, and
 * a second one opened for reading on the same file supplies the stage and percent that the tests
 * compare. The cases cover nested shares, the limit of 100, publishing intervals, clamping, and
 * the refusal of calls made in the wrong order.
 */
#include <tolvdedup-engine/util/prog_stack.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include <tolvkit/exception/classes.h>
#include <tolvkit/testing/raised_message.h>
#include <tolvkit/testing/temp_dir.h>

#include <tolvdedup-engine/util/exception.h>
#include <tolvdedup-engine/util/progress.h>

namespace DedupEngine {
namespace {

namespace ex = tolvkit::exception;
namespace dex = tolvkit::exception::DedupEngine;
using ::testing::EndsWith;
using tolvkit::testing::raisedMessage;

class ProgStackTest : public ::testing::Test {
 protected:
  // The writer has to come first, because opening with ProgAct::Read does not create the file.
  ProgStackTest()
      : progress(std::make_shared<Progress>("stack.prog", ProgAct::CreateNew, tolvkit::Path(shm.path()))),
        reader("stack.prog", ProgAct::Read, tolvkit::Path(shm.path())) {}
  float percent() const { return reader.get().percent; }
  uint32_t stage() const { return reader.get().stage; }

  // Declared ahead of both Progress members, since members are built in declaration order and both
  // take their directory from it. It is also destroyed after them.
  tolvkit::testing::TempDir shm;
  std::shared_ptr<Progress> progress;
  Progress reader;
};

TEST_F(ProgStackTest, NestedSharesReportThePositionOfTheWholeOperation) {
  ProgStack root(progress);
  ProgStack first = root.dispatch(5);
  std::unique_ptr<ProgStack> second = root.dispatchPtr(95);
  first.begin(1, 1, 1);
  first.step();
  // The only job of a 5 % share is done: (0 + 1 * 0.05) * 100.
  EXPECT_FLOAT_EQ(percent(), 5.0f);
  second->begin(2, 10, 1);
  // begin() publishes the start of the second share, which is where the first one ended.
  EXPECT_FLOAT_EQ(percent(), 5.0f);
  std::vector<float> seen;
  for (int i = 0; i < 10; ++i) {
    second->step();
    seen.push_back(percent());
  }
  // Each of the ten jobs is worth 95 / 10 = 9.5 points on top of the base of 5.
  const float expected[] = {14.5f, 24.0f, 33.5f, 43.0f, 52.5f, 62.0f, 71.5f, 81.0f, 90.5f, 100.0f};
  for (int i = 0; i < 10; ++i) EXPECT_NEAR(seen[i], expected[i], 1e-4) << i;
  EXPECT_EQ(stage(), 2u);
  second->end(false);
  EXPECT_FLOAT_EQ(percent(), 100.0f);

  // A grandchild inside the second share: 5 + 95 * (0.5 + 0.5 * 0.5) %.
  ProgStack root2(progress);
  root2.dispatch(5);
  ProgStack tail = root2.dispatch(95);
  // The temporary child is dropped at once, but its half of the tail stays used, so the next share
  // starts at 52.5 %.
  tail.dispatch(50);
  ProgStack last = tail.dispatch(50);
  last.begin(9, 2, 1);
  last.step();
  EXPECT_NEAR(percent(), 5.0f + 95.0f * 0.75f, 1e-4);
}

TEST_F(ProgStackTest, SharesMayNotPassAHundred) {
  ProgStack ok(progress);
  ok.dispatch(60);
  EXPECT_NO_THROW(ok.dispatch(40.001f));
  ProgStack over(progress);
  over.dispatch(60);
  // The message shows the sum so far and the refused share with one decimal, hence 40.0 for 40.01.
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { over.dispatch(40.01f); }),
              EndsWith("percentage out of range[60.0][40.0]"));
  EXPECT_THAT(raisedMessage<ex::InvalidArgument>([&] { over.dispatch(0); }), EndsWith("invalid percentage 0"));
  // Refused shares are not added to the sum: it is still 60, so 40 fits exactly.
  EXPECT_NO_THROW(over.dispatch(40));
}

TEST_F(ProgStackTest, IntervalsDecideWhenTheRecordChanges) {
  ProgStack root(progress);
  ProgStack every3 = root.dispatch(50);
  every3.begin(4, 9, 3);
  std::vector<float> seen;
  for (int i = 0; i < 9; ++i) {
    every3.step();
    seen.push_back(percent());
  }
  // Steps 1 and 2 still show the 0 from begin(). Step 3 publishes 3/9 of 50, step 6 publishes 6/9
  // of 50, and the steps between repeat the last value.
  EXPECT_EQ(seen, (std::vector<float>{0, 0, seen[2], seen[2], seen[2], seen[5], seen[5], seen[5], 50.0f}));
  EXPECT_NEAR(seen[2], 50.0f / 3, 1e-4);
  EXPECT_NEAR(seen[5], 100.0f / 3, 1e-4);

  // Clears the record. The dispatch below publishes root's own position, which is 0 as well, so a
  // non-zero value later could only come from the quiet level.
  progress->update(0, 0);
  ProgStack quiet = root.dispatch(50);
  quiet.begin(5, 4, 0);
  for (int i = 0; i < 4; ++i) quiet.step();
  quiet.end(false);
  EXPECT_EQ(percent(), 0.0f);
  EXPECT_EQ(stage(), 0u);

  // Nothing to do: the level reports its start.
  ProgStack root2(progress);
  root2.dispatch(30);
  ProgStack empty = root2.dispatch(20);
  // With a total of 0 the finished part counts as 0, so the record shows the base of 30 and not
  // the end of the share at 50. end(false) accepts 0 of 0.
  empty.begin(6, 0, 1);
  empty.end(false);
  EXPECT_FLOAT_EQ(percent(), 30.0f);
}

TEST_F(ProgStackTest, RecordNeverShowsMoreThanAHundred) {
  ProgStack root(progress);
  root.dispatch(33.33334f);
  root.dispatch(33.33334f);
  ProgStack last = root.dispatch(33.33334f);  // base + span lands just above 1 in single precision
  last.begin(1, 1, 1);
  last.step();
  EXPECT_EQ(percent(), 100.0f);
  // end() publishes the same position again, so the clamp has to hold here too.
  last.end(true);
  EXPECT_EQ(percent(), 100.0f);
}

TEST_F(ProgStackTest, MisuseIsRefused) {
  ProgStack dispatching(progress);
  dispatching.dispatch(10);
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { dispatching.begin(1, 1, 1); }),
              EndsWith("progress was already dispatch()"));

  ProgStack counting(progress);
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { counting.step(); }), EndsWith("step() without begin()"));
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { counting.end(false); }), EndsWith("end() without begin()"));
  counting.begin(1, 3, 1);
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { counting.begin(1, 3, 1); }), EndsWith("double begin()"));
  // Wipes the stage, so that the 1 expected below can only have been written by the refused
  // dispatch.
  progress->update(0, 0);
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { counting.dispatch(10); }),
              EndsWith("progress was already begin()"));
  EXPECT_EQ(stage(), 1u);  // the record was refreshed before the refusal
  // The refused begin() and dispatch() left the count at 0, so this is job 1 of 3.
  counting.step();
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { counting.end(false); }),
              EndsWith("some jobs remain unfinished[1/3]"));
  counting.end(true);
  // A finished level stays closed, even after a forced end.
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { counting.begin(1, 3, 1); }), EndsWith("double begin()"));

  ProgStack small(progress);
  small.begin(1, 1, 0);
  small.step();
  // step() raises the count before it compares, so the refused step leaves it at 2 and the
  // end(false) below reports 2/1.
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { small.step(); }), EndsWith("done job[2] exceeds total job[1]"));
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { small.end(false); }),
              EndsWith("some jobs remain unfinished[2/1]"));
}

}  // namespace
}  // namespace DedupEngine
