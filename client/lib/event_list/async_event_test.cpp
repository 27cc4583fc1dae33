#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <tolvkit/testing/recording_time_source.h>

#include <korvi-daemon/event_list/async_event.h>

#include <korvi-daemon/testing/log_capture.h>

namespace {

AsyncEvent asyncJob(const std::string& type, bool unique = false, uint64_t serverId = 0) {
  AsyncEvent event;
  event.type = type;
  event.unique = unique;
  event.server_event_id = serverId;
  return event;
}

std::vector<std::string> typesOf(const std::list<AsyncEvent>& events) {
  std::vector<std::string> types;
  for (const auto& event : events) types.push_back(event.type);
  return types;
}

class AsyncEventListTest : public ::testing::Test {
 protected:
  AsyncEvent add(AsyncEvent event) {
    list_.addEvent(event);
    return event;
  }
  std::set<unsigned long long> doneIds() {
    std::set<unsigned long long> ids;
    list_.getDoneServerIds(ids);
    return ids;
  }
  std::set<unsigned long long> seenIds() {
    std::set<unsigned long long> ids;
    list_.getServerIds(ids);
    return ids;
  }

  tolvkit::testing::RecordingTimeSource clock_{1700000000};
  tolvkit::testing::ScopedTimeSource installed_{clock_};
  korvi::testing::LogCapture log_{Logger::DEFAULT_NAME, {"event_list"}};
  AsyncEventList list_;
};

TEST_F(AsyncEventListTest, UniqueTypesAndServerIdsRefuseDuplicates) {
  const AsyncEvent window = add(asyncJob("backup_window", true));
  EXPECT_EQ(window.id, 1u);
  EXPECT_EQ(window.create_time, 1700000000u);
  add(asyncJob("backup_window", true));
  EXPECT_TRUE(log_.contains("Event (backup_window) has already existed in list:[idle,]"));
  add(asyncJob("backup_window", false, 42));  // the listed event's flag decides
  EXPECT_EQ(list_.idleEventsForTesting().size(), 1u);
  EXPECT_EQ(doneIds(), (std::set<unsigned long long>{42}));
  EXPECT_EQ(seenIds(), (std::set<unsigned long long>{42}));

  AsyncEvent taken;
  ASSERT_TRUE(list_.getNextEvent(taken));
  add(asyncJob("backup_window", true));
  EXPECT_TRUE(log_.contains("Event (backup_window) has already existed in list:[running]"));

  // A unique event of a type whose listed events are not unique is accepted.
  add(asyncJob("routine"));
  EXPECT_EQ(add(asyncJob("routine", true)).id, 3u);

  // A known server event is dropped silently until its report clears it.
  EXPECT_EQ(add(asyncJob("get_log", false, 7)).id, 4u);
  EXPECT_EQ(add(asyncJob("get_log", false, 7)).id, 0u);
  list_.removeEvent(4);
  EXPECT_EQ(doneIds(), (std::set<unsigned long long>{7, 42}));
  list_.clearDoneServerIds({7, 42});
  EXPECT_TRUE(doneIds().empty());
  EXPECT_TRUE(seenIds().empty());
  EXPECT_EQ(add(asyncJob("get_log", false, 7)).id, 5u);
  EXPECT_FALSE(list_.doesEventFinish(5));
  EXPECT_TRUE(list_.doesEventFinish(4));

  list_.clearAllEvents();
  EXPECT_TRUE(seenIds().empty());
  EXPECT_FALSE(list_.hasEventType("routine"));
  EXPECT_EQ(add(asyncJob("backup_window", true)).id, 6u);
}

TEST_F(AsyncEventListTest, TakingHandingBackAndWaiting) {
  add(asyncJob("update_task"));
  add(asyncJob("update_task"));
  add(asyncJob("routine"));
  AsyncEvent first, taken;
  ASSERT_TRUE(list_.getNextEvent(first));
  EXPECT_EQ(first.id, 1u);
  ASSERT_TRUE(list_.getNextEvent(taken));
  EXPECT_EQ(taken.type, "routine");  // one "update_task" at a time
  EXPECT_FALSE(list_.getNextEvent(taken));

  // Handed back for 60 s: at the end of the idle list, takeable 60 s later.
  list_.returnEvent(taken, 60);
  EXPECT_EQ(taken.next_retry_time, 1700000060u);
  EXPECT_EQ(typesOf(list_.idleEventsForTesting()), (std::vector<std::string>{"update_task", "routine"}));
  list_.removeEvent(first.id);
  ASSERT_TRUE(list_.getNextEvent(first));
  EXPECT_EQ(first.id, 2u);
  EXPECT_FALSE(list_.getNextEvent(taken));
  clock_.advanceMicros(60'000'000);
  ASSERT_TRUE(list_.getNextEvent(taken));
  EXPECT_EQ(taken.id, 3u);

  // Handed back for the connection: waits for startIdleEvent, though hasWaitingEvent counts it
  // from the next second on.
  list_.removeEvent(first.id);
  list_.returnEventForDisconnect(taken);
  EXPECT_EQ(taken.redo_reason, 1);
  EXPECT_FALSE(list_.hasWaitingEvent());
  clock_.advanceMicros(1'000'000);
  EXPECT_TRUE(list_.hasWaitingEvent());
  EXPECT_FALSE(list_.getNextEvent(taken));
  list_.startIdleEvent([](const AsyncEvent& e) { return e.type == "other"; });
  EXPECT_FALSE(list_.getNextEvent(taken));
  list_.startIdleEvent({});
  ASSERT_TRUE(list_.getNextEvent(taken));
  EXPECT_EQ(taken.redo_reason, 0);

  // Unknown ids change nothing.
  AsyncEvent stranger = asyncJob("x");
  stranger.id = 99;
  list_.returnEvent(stranger, 5);
  EXPECT_EQ(stranger.next_retry_time, 0u);
  list_.removeEvent(99);
  EXPECT_EQ(list_.runningEventsForTesting().size(), 1u);
}

TEST_F(AsyncEventListTest, TextForms) {
  AsyncEvent event = asyncJob("routine", true, 8);
  event.data["subaction"] = "agent_info";
  event.policy_id = 2;
  event.version_id = 3;
  event.backoff_times = 4;
  list_.addEvent(event);
  EXPECT_EQ(event.toString(),
            "id: 1, type: routine, create_time: 1700000000, server_event_id: 8, policy_id: 2, version_id: 3, "
            "next_retry_time: 0, unique: 1, backoff_times: 4, redo_reason: 0");
  add(asyncJob("long_poll"));
  AsyncEvent taken;
  ASSERT_TRUE(list_.getNextEvent(taken));
  list_.dumpEvents();
  EXPECT_TRUE(log_.contains("Dump AsyncEventList\n"));
  EXPECT_TRUE(log_.contains("idle: id: 2, type: long_poll, "));
  EXPECT_TRUE(log_.contains("running: id: 1, type: routine, "));
  EXPECT_TRUE(log_.contains("Dump AsyncEventList done\n"));
}

TEST_F(AsyncEventListTest, ThreadsAddTakeAndRemove) {
  constexpr int kThreads = 4;
  constexpr int kEach = 50;
  std::atomic<int> removed{0};
  std::vector<std::thread> threads;
  std::mutex idsMutex;
  std::set<uint64_t> ids;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        AsyncEvent event = asyncJob("job", false, static_cast<uint64_t>(t * kEach + i + 1));
        list_.addEvent(event);
        AsyncEvent taken;
        if (list_.getNextEvent(taken)) {
          {
            std::lock_guard<std::mutex> lock(idsMutex);
            ids.insert(taken.id);
          }
          list_.removeEvent(taken.id);
          removed++;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  AsyncEvent taken;
  while (list_.getNextEvent(taken)) {
    ids.insert(taken.id);
    list_.removeEvent(taken.id);
    removed++;
  }
  EXPECT_EQ(removed.load(), kThreads * kEach);
  EXPECT_EQ(ids.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(doneIds().size(), static_cast<size_t>(kThreads * kEach));
}

}  // namespace
