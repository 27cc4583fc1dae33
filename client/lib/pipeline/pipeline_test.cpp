#include <korvi-daemon/pipeline/pipeline.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <regex>
#include <string>
#include <vector>

#include <tolvkit/testing/eventually.h>

#include <korvi-daemon/testing/log_capture.h>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A work object that counts its deletions in a tally shared by the test.
struct Item {
  int value;
  std::atomic<int>* deleted;
};

void deleteItem(void* object) {
  Item* item = static_cast<Item*>(object);
  item->deleted->fetch_add(1);
  delete item;
}

// A stage whose body is given by the test.
class Stage : public PipelineWorker {
 public:
  explicit Stage(std::function<void(Stage&)> body) : body_(std::move(body)) {}
  void run() override { body_(*this); }

 private:
  std::function<void(Stage&)> body_;
};

using tolvkit::testing::eventually;

TEST(BlockingQueueTest, PopOfAnEmptyQueueWaitsItsSeconds) {
  BlockingQueue queue;
  const auto start = Clock::now();
  EXPECT_EQ(queue.pop(5), nullptr);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(4900));
}

TEST(BlockingQueueTest, PopEndsOnAWakeUpOrAnObject) {
  BlockingQueue queue;
  auto waiting = std::async(std::launch::async, [&] { return queue.pop(-1); });
  // Until the waiter has been woken: a notify before it waits is lost, so repeat it.
  while (waiting.wait_for(milliseconds(1)) != std::future_status::ready) queue.notify();
  EXPECT_EQ(waiting.get(), nullptr);

  int object = 0;
  auto fed = std::async(std::launch::async, [&] { return queue.pop(-1); });
  queue.push(&object);
  EXPECT_EQ(fed.get(), &object);
}

TEST(BlockingQueueTest, AnAbortedQueueStillYieldsWhatItHolds) {
  BlockingQueue queue;
  int first = 1;
  int second = 2;
  queue.push(&first);
  queue.push(&second);
  queue.abort();
  EXPECT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue.pop(0), &first);
  EXPECT_EQ(queue.pop(0), &second);
  EXPECT_EQ(queue.pop(0), nullptr);
}

TEST(GenericPipelineTest, BoundMakesRegistrationWaitForAFree) {
  std::atomic<int> deleted{0};
  PipelineManager manager;
  manager.setProcessingObjectMax(2);
  Item* first = new Item{1, &deleted};
  ASSERT_TRUE(manager.requestNewObject(first, deleteItem));
  ASSERT_TRUE(manager.requestNewObject(new Item{2, &deleted}, deleteItem));
  Item* third = new Item{3, &deleted};
  auto registering = std::async(std::launch::async, [&] { return manager.requestNewObject(third, deleteItem); });
  EXPECT_EQ(registering.wait_for(milliseconds(50)), std::future_status::timeout);
  // Freeing what was never registered makes no room: the count does not drift.
  Item stranger{9, &deleted};
  EXPECT_FALSE(manager.freeObject(&stranger));
  EXPECT_EQ(registering.wait_for(milliseconds(50)), std::future_status::timeout);
  EXPECT_EQ(deleted.load(), 0);

  EXPECT_TRUE(manager.freeObject(first));
  EXPECT_EQ(deleted.load(), 1);
  EXPECT_TRUE(registering.get());
  EXPECT_TRUE(manager.freeObject(third));
  EXPECT_FALSE(manager.freeObject(third));  // once only
  EXPECT_EQ(deleted.load(), 2);

  PipelineManager unbounded;
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(unbounded.requestNewObject(new Item{i, &deleted}, deleteItem));
}

TEST(GenericPipelineTest, AbortReleasesAWaitingRegistration) {
  std::atomic<int> deleted{0};
  std::atomic<int> registered{-1};
  Stage source([&](Stage& self) {
    Item* item = new Item{1, &deleted};
    const bool ok = self.manager().requestNewObject(item, deleteItem);
    registered = ok ? 1 : 0;
    if (!ok) deleteItem(item);  // not registered: the source still owns it
  });
  PipelineManager manager;
  manager.pushWorker(&source);
  manager.setProcessingObjectMax(0);  // nothing is ever admitted
  manager.process();
  manager.setAbort();
  ASSERT_TRUE(eventually([&] { return manager.isFinished(); }));
  EXPECT_EQ(registered.load(), 0);
  EXPECT_EQ(deleted.load(), 1);
  EXPECT_TRUE(manager.isAbort());
}

TEST(GenericPipelineTest, ThreeStagesCarryEveryObjectAndFreeEachOnce) {
  korvi::testing::LogCapture log(Logger::DEFAULT_NAME, {"pipeline"});
  std::atomic<int> deleted{0};
  std::vector<int> arrived;  // touched by the last stage only, read after the run
  Stage source([&](Stage& self) {
    for (int i = 0; i < 10 && !self.manager().isAbort(); ++i) {
      Item* item = new Item{i, &deleted};
      if (!self.manager().requestNewObject(item, deleteItem)) {
        deleteItem(item);
        return;
      }
      self.handoverObject(item);
    }
  });
  const auto forward = [](int factor) {
    return [factor](Stage& self) {
      while (!self.manager().isAbort() && !self.noMoreIncomingObject()) {
        void* object = self.input().pop(5);
        if (object == nullptr) continue;
        static_cast<Item*>(object)->value *= factor;
        self.handoverObject(object);
      }
    };
  };
  Stage middle(forward(3));
  Stage last([&](Stage& self) {
    while (!self.manager().isAbort() && !self.noMoreIncomingObject()) {
      void* object = self.input().pop(5);
      if (object == nullptr) continue;
      arrived.push_back(static_cast<Item*>(object)->value);
      self.handoverObject(object);
    }
  });
  PipelineManager manager;
  manager.pushWorker(&source);
  manager.pushWorker(&middle);
  manager.pushWorker(&last);
  manager.setProcessingObjectMax(2);
  manager.process();
  ASSERT_TRUE(eventually([&] { return manager.isFinished(); })) << "the stages did not all end";
  EXPECT_TRUE(source.isThreadDone() && middle.isThreadDone() && last.isThreadDone());
  EXPECT_EQ(arrived, (std::vector<int>{0, 3, 6, 9, 12, 15, 18, 21, 24, 27}));
  EXPECT_EQ(deleted.load(), 10);
  manager.printStatus();
  EXPECT_TRUE(log.contains("m_processing_object_count: 0\n")) << log.text();
  EXPECT_FALSE(manager.isAbort() || manager.isError() || manager.isCancel());
}

TEST(GenericPipelineTest, StatusNamesBoundCountAndEachInput) {
  korvi::testing::LogCapture log(Logger::DEFAULT_NAME, {"pipeline"});
  std::atomic<int> deleted{0};
  Stage first([](Stage&) {});
  Stage second([](Stage&) {});
  PipelineManager manager;
  manager.pushWorker(&first);
  manager.pushWorker(&second);
  manager.setProcessingObjectMax(5);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(manager.requestNewObject(new Item{i, &deleted}, deleteItem));
  int queued = 0;
  second.input().push(&queued);
  manager.printStatus();
  const std::regex status(R"(\[DEBUG\]\[pipeline\.cpp:\d+\]\(\d+,\d+\)\{[^}]*\} \n)"
                          "m_processing_object_max:   5\nm_processing_object_count: 3\nm_workers: \n"
                          R"(\t0x[0-9a-f]+: 0\n\t0x[0-9a-f]+: 1\n)");
  EXPECT_TRUE(std::regex_search(log.text(), status)) << log.text();
  EXPECT_EQ(deleted.load(), 0);
}

TEST(GenericPipelineTest, ManagerFreesWhatIsStillRegistered) {
  std::atomic<int> deleted{0};
  {
    PipelineManager manager;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(manager.requestNewObject(new Item{i, &deleted}, deleteItem));
  }
  EXPECT_EQ(deleted.load(), 3);
}

}  // namespace
