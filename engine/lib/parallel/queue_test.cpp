/*
 * Exercises the job queue and the notification channel it reports through, with no thread pool
 * involved. The queue tests drive pushes and pops from one thread and then poll an io context by
 * hand, so the notifications can be counted exactly. Space and job signals are expected on edges
 * only, while the full flag and its callback come with each push that leaves the queue full. The
 * channel tests check which thread runs a callback and that a channel is initialised once, before
 * its first use.
 */
#include <tolvdedup-engine/parallel/queue.h>

#include <gtest/gtest.h>

#include <exception>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <json/value.h>

#include <tolvkit/exception/classes.h>
#include <tolvkit/testing/raised_message.h>

#include <tolvdedup-engine/util/exception.h>
#include <tolvdedup-engine/util/notify.h>

#include "parallel_test_support.h"

namespace DedupEngine::Parallel {
namespace {

namespace ex = tolvkit::exception;
using testing::TestJob;
using tolvkit::testing::messageTail;
using tolvkit::testing::raisedMessage;

// A queue whose notifications are counted when the test polls its io context.
struct CountedQueue {
  // The queue is declared last, so the list its length callback writes to exists before it and
  // outlives it. The io context comes first for the same reason: both channels keep a pointer to
  // it.
  explicit CountedQueue(uint64_t capacity) : queue(capacity, [this](uint64_t n) { lengths.push_back(n); }) {
    space->init(&io, [this] { ++spaceSent; });
    jobs->init(&io, [this] { ++jobSent; });
    queue.init(space, jobs);
  }
  bool push() {
    bool full = false;
    // The callback runs inside the push, so onFull can be checked without settle(), unlike the two
    // sent counters.
    queue.push(std::make_unique<TestJob>(next++), full, [this] { ++onFull; });
    return full;
  }
  // Runs what the queue posted.
  void settle() {
    // A poll that runs out of work leaves the context stopped, and the next poll would return at
    // once without this restart.
    io.restart();
    io.poll();
  }

  boost::asio::io_context io;
  std::shared_ptr<Notify> space = std::make_shared<Notify>();
  std::shared_ptr<Notify> jobs = std::make_shared<Notify>();
  std::vector<uint64_t> lengths;
  int spaceSent = 0;
  int jobSent = 0;
  int onFull = 0;
  uint64_t next = 0;
  Queue queue;
};

// With capacity 4 the third push leaves 3 jobs and room, the fourth reaches 4 and reports full.
// Going down, only the pop from 4 to 3 crosses the capacity, so five pops give one space
// notification.
TEST(QueueTest, FullnessAndNotificationsFollowEdges) {
  CountedQueue q(4);
  EXPECT_FALSE(q.push());
  EXPECT_FALSE(q.push());
  EXPECT_FALSE(q.push());
  EXPECT_EQ(q.onFull, 0);
  EXPECT_TRUE(q.push());
  EXPECT_EQ(q.onFull, 1);
  EXPECT_TRUE(q.push());  // soft capacity: accepted, still full
  EXPECT_EQ(q.onFull, 2);
  q.settle();
  EXPECT_EQ(q.jobSent, 1);  // only the push into the empty queue

  auto [job, left] = q.queue.pop();  // 5 -> 4: still at capacity, nothing sent
  EXPECT_EQ(testing::jobId(*job), 0u);
  EXPECT_EQ(left, 4u);
  q.settle();
  EXPECT_EQ(q.spaceSent, 0);
  q.queue.pop();  // 4 -> 3
  q.settle();
  EXPECT_EQ(q.spaceSent, 1);
  q.queue.pop();
  q.queue.pop();
  q.queue.pop();
  q.settle();
  EXPECT_EQ(q.spaceSent, 1);
  EXPECT_EQ(q.lengths, (std::vector<uint64_t>{1, 2, 3, 4, 5, 4, 3, 2, 1, 0}));

  auto [none, zero] = q.queue.pop();
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(zero, 0u);
  EXPECT_FALSE(q.push());  // empty again: one more job notification
  q.settle();
  EXPECT_EQ(q.jobSent, 2);
  EXPECT_EQ(q.spaceSent, 1);
}

// One job already fills this queue, so each push meets both edges: it fills an empty queue and
// reaches capacity. The single pop, from 1 to 0, accounts for the one space notification.
TEST(QueueTest, CapacityOneIsFullOnEveryPush) {
  CountedQueue q(1);
  EXPECT_TRUE(q.push());
  q.queue.pop();
  EXPECT_TRUE(q.push());
  q.settle();
  EXPECT_EQ(q.spaceSent, 1);
  EXPECT_EQ(q.jobSent, 2);
}

TEST(QueueTest, MemoryFullFlagMakesTheQueueLookFull) {
  CountedQueue q(4);
  q.queue.setModuleMemFull(true);
  EXPECT_TRUE(q.push());  // empty, yet full
  q.settle();
  EXPECT_EQ(q.jobSent, 1);
  EXPECT_TRUE(q.queue.info().moduleMemFull);
  // Brings the length to 4, so the next pop crosses the capacity and would notify if the flag were
  // clear.
  for (int i = 0; i < 3; ++i) q.push();
  q.queue.pop();  // 4 -> 3 with the flag set: no space notification
  q.settle();
  EXPECT_EQ(q.spaceSent, 0);
  q.queue.setModuleMemFull(false);  // below capacity: one notification
  q.settle();
  EXPECT_EQ(q.spaceSent, 1);
  q.queue.setModuleMemFull(false);  // no edge: nothing
  q.push();
  q.queue.setModuleMemFull(true);
  q.queue.setModuleMemFull(false);  // at capacity: the pop will tell
  q.settle();
  EXPECT_EQ(q.spaceSent, 1);
  EXPECT_EQ(q.queue.info().length, 4u);
  EXPECT_FALSE(q.queue.info().moduleMemFull);
}

TEST(QueueTest, BadArgumentsChangeNothing) {
  // Zero is refused by the constructor, so no queue with capacity 0 can exist.
  EXPECT_EQ(messageTail(raisedMessage<ex::InvalidArgument>([] { Queue(0, nullptr); })), "bad parameter: [0], min:[1]");
  CountedQueue q(2);
  bool full = true;
  EXPECT_EQ(messageTail(raisedMessage<ex::InvalidArgument>([&] { q.queue.push(nullptr, full, {}); })), "bad parameter");
  EXPECT_EQ(q.queue.info().length, 0u);
  EXPECT_TRUE(q.lengths.empty());
}

// An exception whose message is no shared string: a runtime_error's is copy-on-write, and the last
// release of it may come on another thread through a count ThreadSanitizer does not see.
struct Boom : std::exception {
  const char* what() const noexcept override { return "boom"; }
};

TEST(NotifyTest, CallbacksRunOnlyOnTheirIoThread) {
  testing::IoThread thread;
  testing::EventLog log;
  const auto onIoThread = [&] { return std::this_thread::get_id() == thread.id() ? "io" : "elsewhere"; };
  Notify plain, number, json, error, bare;
  plain.init(thread.io(), [&] { log.add(std::string("plain ") + onIoThread()); });
  number.initIntParam(thread.io(), [&](int n) { log.add("int " + std::to_string(n) + " " + onIoThread()); });
  json.initJsonParam(thread.io(),
                     [&](const Json::Value& v) { log.add("json " + v["k"].asString() + " " + onIoThread()); });
  error.initExcept(thread.io(),
                   [&](std::exception_ptr e) { log.add("error " + testing::messageOf(e) + " " + onIoThread()); });
  // Initialised without a callback: such a channel can still carry functions to its io thread.
  bare.init(thread.io());

  plain.send();
  Json::Value value;
  value["k"] = "v";
  json.send(value);
  value["k"] = "changed";  // the channel sends a copy
  error.send(std::make_exception_ptr(Boom()));
  bare.send([&] { log.add(std::string("fn ") + onIoThread()); });  // no plain callback needed
  const Notify::IntFn forward = number.getIntFunc();
  // The forwarding function is called from a handler on the io thread here, not from the test
  // thread.
  boost::asio::post(*number.getIO(), [forward] { forward(7); });
  ASSERT_TRUE(log.waitUntil([](const std::vector<std::string>& all) { return all.size() == 5; }));
  const std::vector<std::string> expected = {"plain io", "json v io", "error boom io", "fn io", "int 7 io"};
  // The order is fixed because one thread sends everything to one io context, which a single
  // thread runs.
  EXPECT_EQ(log.events(), expected);
}

TEST(NotifyTest, InitOnceAndSendOnlyAfterInit) {
  boost::asio::io_context io;
  Notify channel;
  EXPECT_EQ(messageTail(raisedMessage<ex::InvalidArgument>([&] { channel.send(); })), "Notify is not init!");
  EXPECT_EQ(messageTail(raisedMessage<ex::InvalidArgument>([&] { channel.send(std::exception_ptr()); })),
            "Notify is not init!");
  // A refused init leaves the channel untouched, so the init that follows still succeeds.
  EXPECT_EQ(messageTail(raisedMessage<ex::InvalidArgument>([&] { channel.init(nullptr); })), "bad parameter");
  channel.init(&io);
  // The second init is refused even though it is of another kind, and the channel keeps its first
  // io context.
  EXPECT_EQ(messageTail(raisedMessage<ex::DedupEngine::DedupException>([&] { channel.initIntParam(&io, nullptr); })),
            "Notify has been init!");
  EXPECT_EQ(channel.getIO(), &io);
}

}  // namespace
}  // namespace DedupEngine::Parallel
