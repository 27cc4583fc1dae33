#include <korvi-daemon/image_backup/backup_mac_iocall_worker.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <korvi-kext/testing/block_layer.h>
#include <korvi-kext/testing/scoped_registry.h>
#include <tolvkit/testing/eventually.h>
#include <tolvkit/testing/machine_needs.h>
#include <tolvkit/testing/recording_time_source.h>
#include <tolvkit/testing/scoped_env.h>
#include <tolvkit/time/time_source.h>

#include <korvi-daemon/backup/backup_context.h>
#include <korvi-daemon/image_backup/backup_cmd_runner.h>
#include <korvi-daemon/image_backup/backup_mac_analyze_worker.h>
#include <korvi-daemon/testing/kext_host_controller.h>
#include <korvi-daemon/testing/log_capture.h>

// A namespace of its own: the unity build joins this file with others of the folder.
namespace backup_mac_iocall_worker_test {

using korvi::kext::testing::DeviceRef;
using korvi::kext::testing::filled;
using korvi::kext::testing::writeBlocks;
using korvi::testing::KextHostController;
using korvi::testing::LogCapture;
using tolvkit::testing::eventually;

constexpr uint64_t kMiB = 1024 * 1024;

// The last stage: records the merged requests of every batch it is handed, then releases the batch.
class RecordingSink : public PipelineWorker {
 public:
  struct Seen {
    int32_t type;
    uint64_t offset;
    uint64_t size;
    char first;
  };
  void run() override {
    while (!manager().isAbort() && !noMoreIncomingObject()) {
      auto* batch = static_cast<RWRequest*>(input().pop(1));
      if (batch == nullptr) continue;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const MergedRequest& m : batch->merged_requests) {
          seen_.push_back({m.type, m.offset, m.size, m.data == nullptr ? '\0' : m.data[0]});
        }
      }
      handoverObject(batch);
    }
  }
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::vector<Seen> seen_;
};

class IntakeStagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TOLVKIT_SKIP_UNLESS(Need::kRoot);  // the daemon's side admits only an extension host running as root
    ASSERT_TRUE(host_.initialized());
    const int id = host_.addDevice("disk", 64 * kMiB);
    ASSERT_GE(id, 0);
    disk_.emplace(host_.registry()->copyDeviceByDeviceId(static_cast<uint32_t>(id)));
    ASSERT_TRUE(*disk_);
    BackupCmdRunner::getInstance().close();  // no copy result yet
  }
  void TearDown() override { BackupCmdRunner::getInstance().close(); }

  // The driver's copy gets a result at once: a name the run gave no copier.
  static void endTheCopy() { BackupCmdRunner::getInstance().backupImage("c0_v0.img", false); }
  void write(uint64_t offset, uint64_t length, uint8_t value) {
    ASSERT_TRUE(writeBlocks(disk_->get(), offset, filled(length, value)).ok(length));
  }
  // Runs intake, analysis and `sink` until the pipeline is done.
  void runStages(RecordingSink& sink, const std::function<void(PipelineManager&)>& started = {}) {
    BackupMacIOCallWorker intake(&context_);
    BackupMacAnalyzeWorker analysis(&context_);
    PipelineManager manager;
    manager.setProcessingObjectMax(5);
    manager.pushWorker(&intake);
    manager.pushWorker(&analysis);
    manager.pushWorker(&sink);
    manager_ = &manager;
    manager.process();
    if (started) started(manager);
    ASSERT_TRUE(eventually([&] { return manager.isFinished(); }));
    manager_ = nullptr;
  }

  KextHostController host_;
  std::optional<DeviceRef> disk_;
  BackupContext context_;
  std::atomic<PipelineManager*> manager_{nullptr};
  LogCapture log_{Logger::DEFAULT_NAME, {"running_task_backup"}};
  tolvkit::testing::RecordingTimeSource clock_;
  tolvkit::testing::ScopedTimeSource installed_{clock_};
};

// While the copy runs and nothing is queued the intake backs off, doubling up to 2 s, and starts again at 1 ms
// after a batch. Once the copy has its result, it still pops what the copy queued before, and stops at the first
// empty pop after that; every batch reaches the last stage with its requests.
TEST_F(IntakeStagesTest, BatchesFlowThroughTheStagesWhileTheIntakeBacksOffUntilTheCopyEnds) {
  clock_.clearSleeps();  // the disk's publication
  std::atomic<int> sleeps{0};
  clock_.setSleepHook([&](uint64_t) {
    const int n = ++sleeps;
    if (n == 13) write(0, 4096, 'a');
    if (n == 16) {
      write(8192, 8192, 'b');
      write(65536, 512, 'c');
      endTheCopy();
    }
  });
  RecordingSink sink;
  runStages(sink);
  clock_.setSleepHook({});
  const std::vector<uint64_t> expected = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2000, 2000, 1, 2, 4};
  EXPECT_EQ(clock_.sleptMillis(), expected);
  const std::vector<RecordingSink::Seen> seen = sink.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].offset, 0u);
  EXPECT_EQ(seen[0].size, 4096u);
  EXPECT_EQ(seen[0].first, 'a');
  EXPECT_EQ(seen[1].offset, 8192u);
  EXPECT_EQ(seen[1].size, 8192u);
  EXPECT_EQ(seen[1].first, 'b');
  EXPECT_EQ(seen[2].offset, 65536u);
  EXPECT_EQ(seen[2].first, 'c');
  EXPECT_EQ(context_.getStatus(), "");
  EXPECT_EQ((*disk_)->queuedCount(), 0u);
  for (const char* line :
       {"BackupMacIOCallWorker: start to run", "BackupMacIOCallWorker: stop", "BackupMacAnalyzeWorker: stop"}) {
    EXPECT_TRUE(log_.contains(line)) << line;
  }
}

// A failed pop ends the intake with the run's status "error"; an abort ends it without touching the status.
TEST_F(IntakeStagesTest, TheIntakeEndsOnAFailedPopOrAnAbort) {
  struct Case {
    const char* name;
    bool failPops;
    const char* status;
    const char* line;  // nullptr: none expected of the failure
  };
  const std::vector<Case> cases = {
      {"a failed pop", true, "error", "pop request from kext failed"},
      {"an abort while backing off", false, "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    context_.setStatus("");
    LogCapture log(Logger::DEFAULT_NAME, {"running_task_backup"});
    if (c.failPops) {
      host_.host().setOverride([](const korvi::kext::wire::CallFrame& call) {
        return call.selector == 12 ? std::optional(korvi::testing::kextReply(static_cast<int32_t>(0xe00002bc)))
                                   : std::nullopt;
      });
    }
    clock_.setSleepHook([&](uint64_t) {
      if (clock_.sleptMillis().size() == 3 && manager_.load() != nullptr) manager_.load()->setAbort();
    });
    RecordingSink sink;
    runStages(sink);
    clock_.setSleepHook({});
    host_.host().setOverride({});
    EXPECT_EQ(context_.getStatus(), c.status);
    EXPECT_TRUE(log.contains("BackupMacIOCallWorker: stop"));
    if (c.line != nullptr) {
      EXPECT_TRUE(log.contains(c.line)) << log.text();
    }
    if (c.line == nullptr) {
      EXPECT_FALSE(log.contains("[ERROR]")) << log.text();
    }
    EXPECT_TRUE(sink.seen().empty());
    clock_.clearSleeps();
  }
}

// Real time, but the intake's longest back-off (2 s) is held at a gate the test opens, and the other pauses are
// cut to 2 ms. Counts the pauses of each kind.
class GatedBackOff : public tolvkit::TimeSource {
 public:
  timespec wallNow() override { return tolvkit::systemTimeSource().wallNow(); }
  timespec steadyNow() override { return tolvkit::systemTimeSource().steadyNow(); }
  struct tm localNow() override {
    return tolvkit::systemTimeSource().localNow();
  }
  int sleepMicros(uint32_t micros) override {
    if (micros < 2000000) {
      if (micros == 10000) ++drainPolls;
      return tolvkit::systemTimeSource().sleepMicros(std::min<uint32_t>(micros, 2000));
    }
    std::unique_lock<std::mutex> lock(mutex_);
    ++parked;
    opened_.wait(lock, [&] { return open_; });
    return 0;
  }
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }

  std::atomic<int> parked{0};
  std::atomic<int> drainPolls{0};

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

// The disk's last writes may still be queued in the kernel when the driver takes it out at the normal end, here
// while the intake sleeps its longest back-off: the driver waits until the intake has found the queue empty, so
// those writes still reach the pipeline.
TEST(DiskRemovalTest, WritesQueuedWhenTheDiskGoesStillReachThePipeline) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot);  // the daemon's side admits only an extension host running as root
  GatedBackOff clock;
  tolvkit::testing::ScopedTimeSource installed(clock);
  KextHostController host;
  ASSERT_TRUE(host.initialized());
  tolvkit::testing::ScopedEnv root("KORVI_PLATFORM_ROOT", host.file("root"));
  std::filesystem::create_directories(host.file("root"));
  BackupCmdRunner& driver = BackupCmdRunner::getInstance();
  driver.close();
  ASSERT_EQ(driver.addDevice("c1_v3.img", "c1_v3_1", 64 * kMiB, false), 0);
  std::vector<DeviceInfoStruct> devices;
  ASSERT_EQ(IOController::getInstance().listDevices(devices), 0);
  ASSERT_EQ(devices.size(), 1u);
  DeviceRef disk(host.registry()->copyDeviceByDeviceId(static_cast<uint32_t>(devices[0].device_id)));
  ASSERT_TRUE(disk);

  BackupContext context;
  BackupMacIOCallWorker intake(&context);
  BackupMacAnalyzeWorker analysis(&context);
  RecordingSink sink;
  {
    PipelineManager manager;
    manager.setProcessingObjectMax(5);
    manager.pushWorker(&intake);
    manager.pushWorker(&analysis);
    manager.pushWorker(&sink);
    manager.process();
    ASSERT_TRUE(eventually([&] { return clock.parked.load() > 0; }));
    ASSERT_TRUE(writeBlocks(disk.get(), 1 * kMiB, filled(4096, 'z')).ok(4096));
    auto removal = std::async(std::launch::async, [&] { return driver.removeDevice(); });
    ASSERT_TRUE(eventually([&] {
      return clock.drainPolls.load() > 0 || removal.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }));
    clock.open();
    EXPECT_EQ(removal.get(), 0);
    BackupCmdRunner::getInstance().backupImage("c0_v0.img", false);  // the copy's result: the intake may end
    ASSERT_TRUE(eventually([&] { return manager.isFinished(); }));
  }
  const std::vector<RecordingSink::Seen> seen = sink.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].type, 1);
  EXPECT_EQ(seen[0].offset, 1 * kMiB);
  EXPECT_EQ(seen[0].first, 'z');
  devices.clear();
  ASSERT_EQ(IOController::getInstance().listDevices(devices), 0);
  EXPECT_TRUE(devices.empty());
  driver.close();
}

}  // namespace backup_mac_iocall_worker_test
