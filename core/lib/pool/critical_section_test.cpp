/*
 * Checks which requests a section grants, refuses or delays, and that its counters return to their
 * earlier values afterwards. Contending guards live on std::async threads, while the main thread
 * polls the counters to learn that a request has really started waiting before it takes the next
 * step. Short waits of 20 ms only show that something has not happened yet. Hooks record the
 * counters at the moment of a time-out or a release.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <tolvkit/exception/classes.h>
#include <tolvkit/pool/critical_section.h>
#include <tolvkit/pool/job_queue.h>
#include <tolvkit/testing/raised_message.h>

namespace ex = tolvkit::exception;
using testing::EndsWith;
using tolvkit::CriticalSection;
using tolvkit::kWaitForever;
using tolvkit::testing::raisedMessage;
using Guard = CriticalSection::Guard;

namespace {

// The defaulted comparison goes member by member, so one EXPECT_EQ checks the whole state of a
// section.
struct Counters {
  bool exclusiveHeld;
  int readers;
  int pendingPriority;
  bool operator==(const Counters&) const = default;
};

// Copies all three values under one lock, so they belong to the same moment. It must not be called
// from a hook, which already runs with this mutex held.
Counters counters(CriticalSection& s) {
  std::lock_guard<std::mutex> lock(s.mutex);
  return {s.exclusiveHeld, s.readers, s.pendingPriority};
}

// Waits until the section's counters satisfy `pred` (another thread got there).
template <class Pred>
void waitFor(CriticalSection& s, Pred pred) {
  while (!pred(counters(s))) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// A zero wait only polls. It works for futures of std::launch::async; a deferred one would never
// report ready.
bool ready(std::future<void>& f) { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

// Timeout 0 makes a request a plain attempt, so the whole table runs on one thread without
// blocking on the holder.
TEST(CriticalSectionTest, ModesAgainstAHolderWithTimeoutZero) {
  using L = CriticalSection::Lock;
  struct Case {
    // Empty means that nobody holds the section.
    std::optional<L> held;
    L requested;
    bool granted;
  };
  const Case cases[] = {
      {std::nullopt, L::SHARED, true},
      {std::nullopt, L::EXCLUSIVE, true},
      {std::nullopt, L::EXCLUSIVE_PRIORITY, true},
      {L::SHARED, L::SHARED, true},
      {L::SHARED, L::EXCLUSIVE, false},
      {L::SHARED, L::EXCLUSIVE_PRIORITY, false},
      {L::EXCLUSIVE, L::SHARED, false},
      {L::EXCLUSIVE, L::EXCLUSIVE, false},
      {L::EXCLUSIVE, L::EXCLUSIVE_PRIORITY, false},
      {L::EXCLUSIVE_PRIORITY, L::SHARED, false},
      {L::EXCLUSIVE_PRIORITY, L::EXCLUSIVE_PRIORITY, false},
  };
  for (const Case& c : cases) {
    const std::string name =
        std::to_string(c.held ? static_cast<int>(*c.held) : -1) + "/" + std::to_string(static_cast<int>(c.requested));
    CriticalSection section;
    std::vector<std::pair<int, bool>> timeouts;
    CriticalSection::Hook hook;
    hook.onTimeout = [&](int pending, bool exclusive) { timeouts.emplace_back(pending, exclusive); };
    std::optional<Guard> holder;
    if (c.held) holder.emplace(*c.held, kWaitForever, section, nullptr);
    // Taken with the holder in place. Both a granted guard that has ended and a refused one must
    // lead back to exactly these values.
    const Counters before = counters(section);
    if (c.granted) {
      {
        Guard guard(c.requested, 0, section, &hook);
        // Either exclusive mode sets the flag; a shared grant shows up in readers instead.
        EXPECT_EQ(counters(section).exclusiveHeld, c.requested != L::SHARED) << name;
      }
      EXPECT_TRUE(timeouts.empty()) << name;
    } else {
      EXPECT_THAT(raisedMessage<ex::Timeout>([&] { Guard guard(c.requested, 0, section, &hook); }),
                  EndsWith(" timeout"))
          << name;
      // The hook saw the counters of the moment, the priority request withdrawn.
      EXPECT_EQ(timeouts, (std::vector<std::pair<int, bool>>{{0, before.exclusiveHeld}})) << name;
    }
    EXPECT_EQ(counters(section), before) << name;
  }
}

TEST(CriticalSectionTest, BadTimeoutIsRefusedAndWaitForeverIsNot) {
  CriticalSection section;
  Guard reader(CriticalSection::SHARED, kWaitForever, section, nullptr);
  // kWaitForever is itself negative, and only that exact value is accepted: its neighbour
  // kWaitForever + 1 is refused like -1.
  for (long long timeout : {-1LL, -5000LL, kWaitForever + 1}) {
    EXPECT_THAT(raisedMessage<ex::InvalidArgument>(
                    [&] { Guard guard(CriticalSection::EXCLUSIVE_PRIORITY, timeout, section, nullptr); }),
                EndsWith(" Bad guard timeout[" + std::to_string(timeout) + "]"));
    // The one reader is the guard above. A pendingPriority of 1 here would mean that the refused
    // request had stayed counted and would keep later readers out.
    EXPECT_EQ(counters(section), (Counters{false, 1, 0}));
  }
}

TEST(CriticalSectionTest, TimedWaitIsGrantedWhenTheHolderLetsGo) {
  CriticalSection section;
  auto writer = std::make_unique<Guard>(CriticalSection::EXCLUSIVE, 0, section, nullptr);
  // The timeout of 60 s is far longer than the test needs, so the reader gets in through the
  // writer's release and not through the deadline.
  auto reader = std::async(std::launch::async, [&] { Guard guard(CriticalSection::SHARED, 60000, section, nullptr); });
  EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  writer.reset();
  reader.get();
  EXPECT_EQ(counters(section), (Counters{false, 0, 0}));
}

// Order of events: a reader holds, a priority request waits, a late reader queues behind it. When
// the first reader leaves, the priority request must win although both waiters are woken.
TEST(CriticalSectionTest, WaitingPriorityRequestKeepsNewRequestsOut) {
  CriticalSection section;
  std::mutex logMutex;
  std::vector<std::string> log;
  auto note = [&](const std::string& event) {
    std::lock_guard<std::mutex> lock(logMutex);
    log.push_back(event);
  };
  auto reader = std::make_unique<Guard>(CriticalSection::SHARED, kWaitForever, section, nullptr);

  // Keeps the priority guard alive until the main thread has looked at the state it creates.
  std::promise<void> releasePriority;
  auto priority = std::async(std::launch::async, [&] {
    Guard guard(CriticalSection::EXCLUSIVE_PRIORITY, kWaitForever, section, nullptr);
    note("priority granted");
    releasePriority.get_future().wait();
    // Noted while the guard still holds, so this entry is sure to come before the late reader's.
    note("priority released");
  });
  // Without this wait the attempts below could run before the priority request is counted, and the
  // shared one would be granted.
  waitFor(section, [](const Counters& c) { return c.pendingPriority == 1; });

  // Only a reader holds the section, yet new readers and writers must wait.
  EXPECT_THROW(Guard(CriticalSection::SHARED, 0, section, nullptr), ex::Timeout);
  EXPECT_THROW(Guard(CriticalSection::EXCLUSIVE, 0, section, nullptr), ex::Timeout);
  auto lateReader = std::async(std::launch::async, [&] {
    Guard guard(CriticalSection::SHARED, kWaitForever, section, nullptr);
    note("late reader granted");
  });
  EXPECT_EQ(lateReader.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);

  reader.reset();
  waitFor(section, [](const Counters& c) { return c.exclusiveHeld; });
  // The priority thread still waits for its promise here, so the late reader cannot have been let
  // in.
  EXPECT_FALSE(ready(lateReader));
  releasePriority.set_value();
  priority.get();
  lateReader.get();
  // Both threads have ended, so the log can be read without its mutex.
  EXPECT_EQ(log, (std::vector<std::string>{"priority granted", "priority released", "late reader granted"}));
  EXPECT_EQ(counters(section), (Counters{false, 0, 0}));
}

TEST(CriticalSectionTest, TimedOutPriorityRequestLetsTheReadersBehindItIn) {
  CriticalSection section;
  Guard reader(CriticalSection::SHARED, kWaitForever, section, nullptr);
  CriticalSection::Hook hook;
  std::promise<std::pair<int, bool>> seen;
  // A promise takes one value only, so this also relies on the hook running once for the time-out.
  hook.onTimeout = [&](int pending, bool exclusive) { seen.set_value({pending, exclusive}); };
  auto priority = std::async(std::launch::async, [&] {
    EXPECT_THROW(Guard(CriticalSection::EXCLUSIVE_PRIORITY, 300, section, &hook), ex::Timeout);
  });
  waitFor(section, [](const Counters& c) { return c.pendingPriority == 1; });
  auto lateReader =
      std::async(std::launch::async, [&] { Guard guard(CriticalSection::SHARED, kWaitForever, section, nullptr); });
  priority.get();
  // Pending is 0 because the request is withdrawn before the hook runs, and the flag is false
  // because only a reader holds the section.
  EXPECT_EQ(seen.get_future().get(), (std::pair<int, bool>{0, false}));
  // Granted while the first reader still holds the section: the withdrawn
  // request woke it instead of leaving it to the next release.
  ASSERT_EQ(lateReader.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  lateReader.get();
  EXPECT_EQ(counters(section), (Counters{false, 1, 0}));
}

TEST(CriticalSectionTest, BeforeReleaseRunsWhileTheGuardStillHolds) {
  CriticalSection section;
  std::vector<Counters> atRelease;
  CriticalSection::Hook hook;
  // Reads the fields directly because the release already holds the section's mutex; calling
  // counters() here would lock it a second time.
  hook.beforeRelease = [&] { atRelease.push_back({section.exclusiveHeld, section.readers, section.pendingPriority}); };
  { Guard guard(CriticalSection::EXCLUSIVE, kWaitForever, section, &hook); }
  { Guard guard(CriticalSection::SHARED, kWaitForever, section, &hook); }
  // Had the hook run after the release, both entries would be {false, 0, 0}.
  EXPECT_EQ(atRelease, (std::vector<Counters>{{true, 0, 0}, {false, 1, 0}}));
  EXPECT_EQ(counters(section), (Counters{false, 0, 0}));
}

}  // namespace
