#include <korvi-daemon/platform/reachability.h>

#include <gtest/gtest.h>

#include <tolvkit/testing/machine_needs.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <tolvkit/testing/net_namespace.h>

namespace {

// What the watch delivered, for the test thread to wait on.
class FlagLog {
 public:
  static void record(Platform::ReachabilityWatch* /*watch*/, uint32_t flags, void* context) {
    auto* self = static_cast<FlagLog*>(context);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->flags_.push_back(flags);
    self->changed_.notify_all();
  }
  // The flags once `count` arrived, or what arrived within a generous bound.
  std::vector<uint32_t> waitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::minutes(1), [&] { return flags_.size() >= count; });
    return flags_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<uint32_t> flags_;
};

TEST(ReachabilityWatchTest, ReachableOnlyThroughARunningLinkWithAnIpv4Address) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot, Need::kNetNamespaces);
  tolvkit::testing::ScopedNetNamespace ns;
  ASSERT_TRUE(ns.entered()) << ns.refusal();
  // Present all along, none of them a way out: loopback, an address on a link that is down, a link
  // that is up but has no carrier (its peer is down), and a running pair without IPv4 addresses.
  ASSERT_EQ(ns.ipEach({{"link", "set", "lo", "up"},
                       {"link", "add", "kvdown", "type", "veth", "peer", "kvdownp"},
                       {"addr", "add", "10.1.0.1/24", "dev", "kvdown"},
                       {"link", "set", "kvdownp", "up"},
                       {"link", "add", "kvdead", "type", "veth", "peer", "kvdeadp"},
                       {"addr", "add", "10.3.0.1/24", "dev", "kvdead"},
                       {"link", "set", "kvdead", "up"},
                       {"link", "add", "kvbare", "type", "veth", "peer", "kvbarep"},
                       {"link", "set", "kvbare", "up"},
                       {"link", "set", "kvbarep", "up"}}),
            "");

  std::unique_ptr<Platform::ReachabilityWatch> watch = Platform::currentReachability().createForNetwork();
  ASSERT_NE(watch, nullptr);
  FlagLog log;
  ASSERT_TRUE(watch->setCallback(&FlagLog::record, &log));
  ASSERT_TRUE(watch->schedule("kv-reach-test"));
  EXPECT_FALSE(watch->setCallback(&FlagLog::record, &log)) << "the thread reads the callback unguarded";

  // Each step waits for its change, so that no two merge into one recomputation.
  const struct {
    std::vector<std::string> command;
    uint32_t flags;
  } steps[] = {
      {{"link", "add", "kvout", "type", "veth", "peer", "kvoutp"}, 0},
      {{"addr", "add", "10.2.0.1/24", "dev", "kvout"}, 0},
      {{"link", "set", "kvoutp", "up"}, 0},
      {{"link", "set", "kvout", "up"}, Platform::kReachable},
      {{"link", "set", "kvout", "down"}, 0},  // only the links present all along are left
      {{"link", "set", "kvout", "up"}, Platform::kReachable},
      {{"link", "set", "kvoutp", "down"}, 0},  // no carrier
      {{"link", "set", "kvoutp", "up"}, Platform::kReachable},
      {{"addr", "del", "10.2.0.1/24", "dev", "kvout"}, 0},
  };
  std::vector<uint32_t> expected;
  uint32_t current = 0;  // the flags at schedule
  for (const auto& step : steps) {
    ASSERT_EQ(ns.ip(step.command), "");
    if (step.flags == current) continue;
    current = step.flags;
    expected.push_back(current);
    ASSERT_EQ(log.waitFor(expected.size()), expected);
  }

  EXPECT_TRUE(watch->unschedule());
  EXPECT_TRUE(watch->unschedule());
  EXPECT_EQ(log.waitFor(0), expected);
}

}  // namespace
