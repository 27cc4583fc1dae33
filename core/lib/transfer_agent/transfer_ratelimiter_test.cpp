/*
 * Tests the limiter's share arithmetic, queue order, estimate, time slots and table checks against
 * a controlled local time. Callers expected to block run on std::async threads, and
 * getWaitingCount tells a test that they are queued before it releases a share. Passing UNLIMIT as
 * the measured speed returns a share without moving the estimate, which keeps the expected numbers
 * of the other tests simple.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <tolvkit/exception/classes.h>
#include <tolvkit/testing/recording_time_source.h>
#include <tolvkit/transfer_agent/scoped_rate_resource.h>
#include <tolvkit/transfer_agent/transfer_ratelimiter.h>

namespace ex = tolvkit::exception;
using tolvkit::RateInfo;
using tolvkit::RateLimiter;
using tolvkit::TimeRate;

namespace {

constexpr int64_t UNLIMIT = RateLimiter::UNLIMIT_RATE;

class RateLimiterTest : public ::testing::Test {
 protected:
  // Midnight puts a limiter in its first slot unless a test moves the clock.
  RateLimiterTest() : installed_(clock_) { clock_.setLocalTimeOfDay(0, 0, 0); }

  // Polls (briefly, in real time) until `count` callers wait in the limiter.
  static void waitForWaiting(const RateLimiter& limiter, size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (limiter.getWaitingCount() != count) {
      // A fatal assertion returns from this helper alone, so the calling test carries on after a
      // timeout.
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "waiting callers never reached " << count;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  static bool ready(std::future<RateInfo>& future) {
    return future.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  }

  // Declared before installed_, so the clock outlives the object that refers to it.
  tolvkit::testing::RecordingTimeSource clock_;
  tolvkit::testing::ScopedTimeSource installed_;
};

TEST_F(RateLimiterTest, SharesAreCappedByTheEstimateAndAWaiterGetsAReleasedShare) {
  RateLimiter limiter(1000000, 0.25);
  std::vector<RateInfo> shares;
  // Four shares of 250000 use up the whole 1000000, so a fifth caller has to wait.
  for (int i = 0; i < 4; ++i) shares.push_back(limiter.acquire());
  for (const RateInfo& share : shares) {
    EXPECT_EQ(share.acquiredRate, 250000);
    EXPECT_EQ(share.estimatedRate, 250000);
  }
  auto fifth = std::async(std::launch::async, [&] { return limiter.acquire(); });
  waitForWaiting(limiter, 1);

  limiter.release(shares[0], 240000);  // used more than 0.9 of its share: estimate grows
  ASSERT_TRUE(ready(fifth));
  const RateInfo got = fifth.get();
  // The waiter gets the 250000 just returned, below the new cap. 240000 exceeds 0.9 of the share,
  // so the estimate became 1.1 times 250000, or 275000.
  EXPECT_EQ(got.acquiredRate, 250000);
  EXPECT_EQ(got.estimatedRate, 275000);
  EXPECT_EQ(limiter.getWaitingCount(), 0u);
}

TEST_F(RateLimiterTest, ShareIsTheFreeBandwidthDividedAmongWaiters) {
  RateLimiter limiter(1000, 1.0);  // estimate 1000, minimum 100
  const RateInfo all = limiter.acquire();
  EXPECT_EQ(all.acquiredRate, 1000);
  auto first = std::async(std::launch::async, [&] { return limiter.acquire(); });
  // Waiting for each caller to appear in the queue before starting the next fixes their arrival
  // order.
  waitForWaiting(limiter, 1);
  auto second = std::async(std::launch::async, [&] { return limiter.acquire(); });
  waitForWaiting(limiter, 2);
  auto third = std::async(std::launch::async, [&] { return limiter.acquire(); });
  waitForWaiting(limiter, 3);

  // This release wakes the first waiter alone; the second and third are woken by the grant before
  // theirs.
  limiter.release(all, UNLIMIT);
  ASSERT_TRUE(ready(first) && ready(second) && ready(third));
  // 1000/3, then 667/2, then 334/1.
  EXPECT_EQ(first.get().acquiredRate, 333);
  EXPECT_EQ(second.get().acquiredRate, 333);
  EXPECT_EQ(third.get().acquiredRate, 334);
}

TEST_F(RateLimiterTest, WaitersAreServedStrictlyInArrivalOrder) {
  RateLimiter limiter(1000, 0.2);  // estimate 200, minimum 100
  std::vector<RateInfo> out;
  // Five shares of 200 leave nothing free.
  for (int i = 0; i < 5; ++i) out.push_back(limiter.acquire());
  auto early = std::async(std::launch::async, [&] { return limiter.acquire(); });
  waitForWaiting(limiter, 1);
  auto late = std::async(std::launch::async, [&] { return limiter.acquire(); });
  waitForWaiting(limiter, 2);

  // 200 free: the early caller takes 200/2 = 100, leaving no more than the minimum.
  limiter.release(out[0], UNLIMIT);
  ASSERT_TRUE(ready(early));
  EXPECT_EQ(early.get().acquiredRate, 100);
  EXPECT_EQ(limiter.getWaitingCount(), 1u);
  // A zero timeout just reads the state: the late caller is still blocked with 100 free, because
  // the minimum itself is not enough.
  EXPECT_EQ(late.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  limiter.release(out[1], UNLIMIT);  // 300 free
  ASSERT_TRUE(ready(late));
  // With nobody behind it the late caller could have all 300, but the estimate caps it at 200.
  EXPECT_EQ(late.get().acquiredRate, 200);
}

TEST_F(RateLimiterTest, EstimateFollowsTheMeasuredSpeed) {
  struct Case {
    long long actual;
    int64_t estimate;
  };
  // A 250000 share held down by the estimate, released with the measured speed.
  const Case cases[] = {
      {150000, 225000}, {187499, 225000}, {187500, 250000}, {200000, 250000},
      {225000, 250000}, {225001, 275000}, {240000, 275000}, {UNLIMIT, 250000},
  };
  // The limits for a 250000 share are 187500 and 225000. Neither is inclusive, so a speed equal to
  // one of them keeps the estimate, and one unit beyond changes it.
  for (const Case& c : cases) {
    // A new limiter per case keeps one case's estimate out of the next.
    RateLimiter limiter(1000000, 0.25);
    const RateInfo share = limiter.acquire();
    ASSERT_EQ(share.acquiredRate, 250000);
    limiter.release(share, c.actual);
    // The estimate is read through another acquire, which cannot block because the first share is
    // already back.
    EXPECT_EQ(limiter.acquire().estimatedRate, c.estimate) << "measured " << c.actual;
  }
}

TEST_F(RateLimiterTest, EstimateIsKeptWhenTheShareWasNotHeldDownByIt) {
  RateLimiter smaller(1000000, 0.7);  // estimate 700000: the second share is 300000
  const RateInfo big = smaller.acquire();
  const RateInfo rest = smaller.acquire();
  ASSERT_EQ(big.acquiredRate, 700000);
  ASSERT_EQ(rest.acquiredRate, 300000);
  smaller.release(rest, 1);  // far below its share, but the share was below the estimate
  // This share was capped by the estimate, but 600000 lies between 525000 and 630000, so it
  // changes nothing either.
  smaller.release(big, 600000);
  EXPECT_EQ(smaller.acquire().estimatedRate, 700000);
}

TEST_F(RateLimiterTest, EstimateNeverDropsBelowTheMinimum) {
  RateLimiter limiter(1000000, 0.1);  // estimate = minimum = 100000
  const RateInfo share = limiter.acquire();
  ASSERT_EQ(share.acquiredRate, 100000);
  // A speed of 1 would lower the estimate to 90000; the minimum brings it back to 100000.
  limiter.release(share, 1);
  EXPECT_EQ(limiter.acquire().estimatedRate, 100000);
}

TEST_F(RateLimiterTest, UnlimitedGrantsWithoutWaiting) {
  RateLimiter limiter(UNLIMIT, 0.25);
  std::vector<RateInfo> shares;
  for (int i = 0; i < 50; ++i) shares.push_back(limiter.acquire());
  for (const RateInfo& share : shares) EXPECT_EQ(share.acquiredRate, UNLIMIT);
  // The measured speed is ignored here, since an unlimited share says nothing about the estimate.
  for (const RateInfo& share : shares) limiter.release(share, 123456);
  EXPECT_EQ(limiter.acquire().acquiredRate, UNLIMIT);
  EXPECT_EQ(limiter.getMaxAvailableRate(), UNLIMIT);
}

TEST_F(RateLimiterTest, TimeOfDaySlotInForce) {
  // Starts are minutes after midnight: 480 is 8:00 and 1080 is 18:00.
  const std::vector<TimeRate> table = {{0, 1000000}, {480, UNLIMIT}, {1080, 500000}};
  struct Case {
    int hour, minute;
    int64_t max;
    int64_t share;  // ratio 0.25 of the maximum
  };
  // The cases sit on both sides of each boundary: 7:59 still has the first slot, and 8:00 already
  // has the second.
  const Case cases[] = {
      {0, 0, 1000000, 250000},    {7, 59, 1000000, 250000}, {8, 0, UNLIMIT, UNLIMIT}, {9, 0, UNLIMIT, UNLIMIT},
      {17, 59, UNLIMIT, UNLIMIT}, {18, 0, 500000, 125000},  {19, 0, 500000, 125000},  {23, 59, 500000, 125000},
  };
  for (const Case& c : cases) {
    // The 30 seconds play no part, as the lookup uses hours and minutes only.
    clock_.setLocalTimeOfDay(c.hour, c.minute, 30);
    RateLimiter limiter(table, 0.25);
    EXPECT_EQ(limiter.getMaxAvailableRate(), 1000000);  // the first slot until someone asks
    const RateInfo share = limiter.acquire();
    EXPECT_EQ(limiter.getMaxAvailableRate(), c.max) << c.hour << ":" << c.minute;
    EXPECT_EQ(share.acquiredRate, c.share) << c.hour << ":" << c.minute;
    if (c.max != UNLIMIT) {
      EXPECT_EQ(share.estimatedRate, c.share);
    }
  }
}

TEST_F(RateLimiterTest, EqualStartsUseTheFirstAtThatMinuteAndTheLastAfter) {
  const std::vector<TimeRate> table = {{0, 100}, {600, 200}, {600, 300}};
  RateLimiter limiter(table, 1.0);
  clock_.setLocalTimeOfDay(10, 0, 0);
  // The acquire is what looks up the slot; its share goes straight back. At minute 600 the first
  // of the two equal starts matches.
  limiter.release(limiter.acquire(), UNLIMIT);
  EXPECT_EQ(limiter.getMaxAvailableRate(), 200);
  clock_.setLocalTimeOfDay(10, 1, 0);
  // Setting the table also looks up the slot, so no acquire is needed. At minute 601 the search
  // runs off the end and steps back to the last entry.
  limiter.setTimeRates(table);
  EXPECT_EQ(limiter.getMaxAvailableRate(), 300);
}

TEST_F(RateLimiterTest, InvalidTablesAreRefusedInOrderOfChecks) {
  struct Case {
    std::vector<TimeRate> table;
    const char* error;
  };
  // Some tables break two rules and so pin the order of the checks: {5, 0} is reported for its
  // start, and the unsorted table with a zero rate is reported for the rate.
  const Case cases[] = {
      {{}, " timeRates is empty"},
      {{{5, 100}}, " the first time slot start time is not 0"},
      {{{5, 0}}, " the first time slot start time is not 0"},
      {{{0, 0}}, " rate is not positive or UNLIMIT_RATE"},
      {{{0, -1}}, " rate is not positive or UNLIMIT_RATE"},
      {{{0, 100}, {600, 1}, {300, 0}}, " rate is not positive or UNLIMIT_RATE"},
      {{{0, 100}, {600, 1}, {300, 1}}, " timeRates is not sorted"},
  };
  RateLimiter limiter(1000, 0.5);
  for (const Case& c : cases) {
    // Form 0 passes the table to the constructor, form 1 to setTimeRates; both must refuse it with
    // the same message.
    for (int form = 0; form < 2; ++form) {
      // Stays in place if nothing is thrown, so the comparison below fails with a readable text.
      std::string what = "<nothing raised>";
      try {
        if (form == 0) {
          RateLimiter refused(c.table, 0.5);
        } else {
          limiter.setTimeRates(c.table);
        }
      } catch (const ex::InvalidArgument& e) {
        what = e.what();
      }
      // Guards the subtraction in the next line, which would wrap around if the message were
      // shorter than the expected ending.
      ASSERT_GE(what.size(), std::string(c.error).size());
      EXPECT_EQ(what.substr(what.size() - std::string(c.error).size()), c.error) << what;
    }
  }
  // The refused tables changed nothing.
  EXPECT_EQ(limiter.getMaxAvailableRate(), 1000);
  EXPECT_EQ(limiter.acquire().acquiredRate, 500);

  // Equal starts, a later unlimited slot and a start past the end of the day are all accepted. No
  // minute of the day reaches 1500, so the lookup never selects that slot.
  RateLimiter accepted(std::vector<TimeRate>{{0, 100}, {60, UNLIMIT}, {60, 5}, {1500, 7}}, 0.5);
  EXPECT_EQ(accepted.getMaxAvailableRate(), 100);
}

TEST_F(RateLimiterTest, LoweredMaximumKeepsCountingSharesStillOut) {
  RateLimiter limiter(1000000, 0.3);  // estimate 300000
  std::vector<RateInfo> out;
  for (int i = 0; i < 3; ++i) out.push_back(limiter.acquire());
  ASSERT_EQ(out[2].acquiredRate, 300000);  // 900000 handed out, 100000 free

  limiter.setTimeRates({{0, 400000}});  // free: 400000 - 1000000 + 100000 = -500000
  EXPECT_EQ(limiter.getMaxAvailableRate(), 400000);
  auto waiter = std::async(std::launch::async, [&] { return limiter.acquire(); });
  waitForWaiting(limiter, 1);

  limiter.release(out[0], UNLIMIT);  // -200000 free: still waiting
  // The release wakes the waiter, but it keeps its place in the queue because the free rate is
  // still negative.
  EXPECT_EQ(limiter.getWaitingCount(), 1u);
  limiter.release(out[1], UNLIMIT);  // 100000 free, above the new minimum 40000
  ASSERT_TRUE(ready(waiter));
  const RateInfo got = waiter.get();
  EXPECT_EQ(got.acquiredRate, 100000);
  // The estimate was reset to 0.3 of the new maximum, 120000, but just 100000 was free to hand
  // out.
  EXPECT_EQ(got.estimatedRate, 120000);
}

TEST_F(RateLimiterTest, ReleaseNeverRaisesTheFreeBandwidthAboveTheMaximum) {
  RateLimiter limiter(1000, 1.0);
  const RateInfo share = limiter.acquire();
  limiter.release(share, UNLIMIT);
  // The free rate would reach 2000 here but is held at 1000. Without that limit the second caller
  // below would be served instead of waiting.
  limiter.release(share, UNLIMIT);  // a second return of the same share
  const RateInfo again = limiter.acquire();
  EXPECT_EQ(again.acquiredRate, 1000);
  auto waiter = std::async(std::launch::async, [&] { return limiter.acquire(); });
  waitForWaiting(limiter, 1);  // nothing left beyond the maximum
  limiter.release(again, UNLIMIT);
  ASSERT_TRUE(ready(waiter));
  EXPECT_EQ(waiter.get().acquiredRate, 1000);
}

TEST_F(RateLimiterTest, ScopedResourceTakesAndReturnsOneShare) {
  {
    tolvkit::ScopedRateResource none(nullptr);
    // With no limiter nothing is acquired, so these are the default values of RateInfo.
    EXPECT_EQ(none.getRateInfo().acquiredRate, UNLIMIT);
    EXPECT_EQ(none.getRateInfo().estimatedRate, UNLIMIT);
  }
  auto limiter = std::make_shared<RateLimiter>(1000000, 0.25);
  {
    tolvkit::ScopedRateResource resource(limiter);
    EXPECT_EQ(resource.getRateInfo().acquiredRate, 250000);
    // Read by the destructor at the end of this block. 150000 is below 0.75 of the 250000 share,
    // so the estimate falls to 225000.
    resource._actualRate = 150000;
  }
  {
    // If this share were lost, 775000 would be free below; three shares would bring it down to the
    // minimum of 100000 and the fourth acquire would block.
    tolvkit::ScopedRateResource unmeasured(limiter);  // returned without a measured speed
    EXPECT_EQ(unmeasured.getRateInfo().estimatedRate, 225000);
  }
  // Both shares came back: four shares of the lowered estimate fit again.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(limiter->acquire().acquiredRate, 225000);
}

}  // namespace
