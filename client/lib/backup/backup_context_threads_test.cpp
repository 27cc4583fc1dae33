#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <korvi-daemon/backup/backup_context.h>
#include <korvi-daemon/backup/error_handler.h>
#include <korvi-daemon/backup/job.h>
#include <korvi-daemon/system_db/system_db.h>
#include <tolvkit/exception/classes.h>

#include <korvi-daemon/testing/backup_run.h>

namespace {

using korvi::backup_testing::BackupRunTest;
using korvi::backup_testing::kRunningTask;

constexpr int kRounds = 30;

// One step of a run: counts itself in the event and saves it, as the jobs do.
class EventCountingJob : public Job {
 public:
  explicit EventCountingJob(Job* next) : Job(next) {}
  int handle(BackupContext* ctx) override {
    BackupRestoreEvent event = ctx->getEventInfo();
    ++event.current_size;
    if (ctx->setEventInfo(event, true) != 0) return JobResponse::Error;
    ctx->getBackupPolicy();
    ctx->setStatus("partial");
    return doNext(ctx);
  }
};

class BackupContextThreadsTest : public BackupRunTest {};

TEST_F(BackupContextThreadsTest, JobsWorkersAndReportsShareOneContext) {
  BackupContext ctx;
  startRun(ctx);
  ASSERT_TRUE(ctx.initResumeInfo());
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;

  threads.emplace_back([&] {
    Job* chain = nullptr;
    for (int i = 0; i < kRounds; ++i) chain = new EventCountingJob(chain);
    std::unique_ptr<Job> head(chain);
    if (head->handle(&ctx) != JobResponse::Done) ++failures;
  });
  for (const std::string key : {"c1_g1", "c1_v3"}) {
    threads.emplace_back([&, key] {
      for (int i = 0; i < kRounds; ++i) {
        if (!ctx.increaseOpenNumber(key)) ++failures;
        const std::string name = "123/45/6/" + key + "_{" + std::to_string(i) + "}.img";
        if (!ctx.updateCheckpointInfo(name, 4096u * static_cast<uint64_t>(i))) ++failures;
        ctx.isRetryWithCBT(key);
        ctx.isComplete(key);
        if (i % 10 == 0) {
          Helper::handleBackupError(&ctx, "open file", tolvkit::exception::IOError("round %d", i), 5);
        }
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 1; i <= kRounds; ++i) {
      const double percent = 100.0 * i / kRounds;
      if (!ctx.updateVolumeProgress({{"c1_g1", "v1", percent}, {"c1_g1", "v2", percent}, {"c1_v3", "v3", percent}})) {
        ++failures;
      }
      ctx.getProgressJson();
    }
  });
  // The database alone, as other components use it while a run goes on.
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      ResumeInfo info;
      if (SystemDB::getResumeInfo(kRunningTask, info) != 0) ++failures;
      ctx.getStatus();
      ctx.getBackupError();
    }
  });
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(ctx.getEventInfo().current_size, static_cast<uint64_t>(kRounds));
  EXPECT_EQ(storedEvent().current_size, static_cast<uint64_t>(kRounds));
  EXPECT_EQ(ctx.getStatus(), "partial");
  EXPECT_EQ(ctx.getBackupError().exception, "tolvkit::exception::IOError");
  const ResumeInfo stored = storedResume();
  EXPECT_EQ(stored.toImageInfoMapJson(), ctx.getResumeInfo().toImageInfoMapJson());
  for (const std::string key : {"c1_g1", "c1_v3"}) {
    const ImageResumeInfo& image = stored.image_info_map.at(key);
    EXPECT_EQ(image.open_number, kRounds - 1) << key;
    EXPECT_EQ(image.checkpoint_number, kRounds - 1) << key;
    EXPECT_EQ(image.offset, 4096u * (kRounds - 1)) << key;
    for (const auto& [volume, progress] : image.volume_progress_infos) EXPECT_EQ(progress, 100.0) << volume;
  }
  EXPECT_DOUBLE_EQ(stored.total_progress, 90.0);
  EXPECT_DOUBLE_EQ(ctx.getProgressJson()["total_progress"].asDouble(), 90.0);
}

}  // namespace
