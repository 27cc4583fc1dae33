#include <korvi-daemon/image_backup/backup_mac_rw_worker.h>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <korvi-kext/testing/device_release.h>
#include <korvi-kext/testing/host_process.h>
#include <tolvkit/fmt/secret_mask.h>
#include <tolvkit/process/sub_process.h>
#include <tolvkit/testing/eventually.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/machine_needs.h>
#include <tolvkit/testing/scoped_env.h>
#include <tolvkit/testing/short_sleep_time_source.h>

#include <tolvdedup-engine/repository/crypto_key_store.h>
#include <tolvdedup-engine/test_support/backup_task.h>
#include <tolvdedup-engine/testing/real_worker_world.h>

#include <korvi-daemon/backup/backup_context.h>
#include <korvi-daemon/backup/global_stream.h>
#include <korvi-daemon/backup/stream_helper.h>
#include <korvi-daemon/cache/credential_store.h>
#include <korvi-daemon/cache/store.h>
#include <korvi-daemon/image_backup/backup_cmd_runner.h>
#include <korvi-daemon/image_backup/backup_mac_analyze_worker.h>
#include <korvi-daemon/image_backup/backup_mac_iocall_worker.h>
#include <korvi-daemon/image_backup/rw_request.h>
#include <korvi-daemon/kext/io_controller.h>
#include <korvi-daemon/protocol/api_service.h>
#include <korvi-daemon/protocol/connection_manager.h>
#include <korvi-daemon/protocol/http_sender.h>
#include <korvi-daemon/protocol/request_service.h>
#include <korvi-daemon/service/paths_impl.h>
#include <korvi-daemon/state/backup_data_manager.h>
#include <korvi-daemon/system_db/system_db.h>
#include <korvi-daemon/system_db/system_db_store.h>
#include <korvi-daemon/utility/paths.h>

#include <korvi-daemon/testing/backup_run.h>
#include <korvi-daemon/testing/image_stream_run.h>
#include <korvi-daemon/testing/kext_user_client_host.h>
#include <korvi-daemon/testing/log_capture.h>

// A namespace of its own: the unity build joins this file with others of the folder.
namespace rw_worker_test {

using korvi::testing::KextUserClientHost;
using korvi::testing::LogCapture;
using tolvkit::testing::eventually;

constexpr uint64_t kMiB = 1024 * 1024;
// The disk's caches always hold its first 10 MiB: reads beyond them go to the stream.
constexpr uint64_t kImageSize = 32 * kMiB;
constexpr const char* kImageName = "c1_v3.img";
constexpr const char* kObjectName = "17/345/6/c1_v3.img";

// The real steady clock with sleeps cut short (the worker's launch polls); the wall clock stands still at the
// start's second until the test moves it on.
class SteppedClock : public tolvkit::testing::ShortSleepTimeSource {
 public:
  SteppedClock() : start_(ShortSleepTimeSource::wallNow().tv_sec) {}
  timespec wallNow() override {
    timespec now = ShortSleepTimeSource::wallNow();
    now.tv_sec = start_ + offset_.load();
    return now;
  }
  void advance(int64_t seconds) { offset_ += seconds; }

 private:
  const time_t start_;
  std::atomic<int64_t> offset_{0};
};

std::string pattern(uint64_t length, char seed) {
  std::string bytes(length, '\0');
  for (uint64_t i = 0; i < length; ++i) bytes[i] = static_cast<char>(seed + static_cast<char>((i * 131) >> 9));
  return bytes;
}

MergedRequest readOf(int device, uint64_t offset, uint64_t length, int id = 1) {
  MergedRequest request;
  request.device_id = device;
  request.type = 0;
  request.request_id = id;
  request.offset = offset;
  request.size = length;
  request.unfilled = false;
  return request;
}

MergedRequest writeOf(int device, uint64_t offset, const std::string& bytes, int id = 1) {
  MergedRequest request = readOf(device, offset, bytes.size(), id);
  request.type = 1;
  request.data = static_cast<char*>(std::malloc(bytes.size()));
  std::memcpy(request.data, bytes.data(), bytes.size());
  return request;
}

RWRequest* batchOf(std::vector<MergedRequest> requests) {
  auto* batch = new RWRequest(nullptr, 0);
  batch->merged_requests = std::move(requests);
  return batch;
}

// The first stage as the intake hands batches on: each registered with the pipeline and passed to the next stage,
// `before(i)` run before batch i. Batches it never handed over are freed with it.
class BatchSource : public PipelineWorker {
 public:
  BatchSource(std::vector<RWRequest*> batches, std::function<void(size_t)> before)
      : batches_(std::move(batches)), before_(std::move(before)) {}
  ~BatchSource() override {
    for (RWRequest* batch : batches_) deleteRWRequest(batch);
  }
  void run() override {
    for (size_t i = 0; i < batches_.size(); ++i) {
      if (before_) before_(i);
      if (!manager().requestNewObject(batches_[i], deleteRWRequest)) return;
      RWRequest* batch = batches_[i];
      batches_[i] = nullptr;
      handoverObject(batch);
    }
  }

 private:
  std::vector<RWRequest*> batches_;
  std::function<void(size_t)> before_;
};

// One read answer as the extension received it.
struct Answer {
  uint32_t device = 0;
  uint64_t offset = 0;
  uint64_t length = 0;
  std::string data;
};

uint64_t hitsOf(tolvkit::testing::CloudStandin& cloud, const std::string& rule) {
  for (const Json::Value& state : cloud.scriptState()) {
    if (state["id"].asString() == rule) return state["hits"].asUInt64();
  }
  return 0;
}

uint64_t littleEndian(const uint8_t* at, int bytes) {
  uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | at[i];
  return value;
}

class RwWorkerTest : public DedupEngine::testing::RealWorkerWorld {
 protected:
  void SetUp() override {
    RealWorkerWorld::SetUp();
    TOLVKIT_SKIP_UNLESS(Need::kRoot);  // the daemon's side admits only an extension host running as root
    cloud().clearScript();
    task_ = DedupEngineTest::prepareTask(account(), "target-1", 60);
    run_.emplace(dir_.file("system-db.sqlite"), cloud().baseUrl(), task_, root().posix_str());
    ASSERT_TRUE(run_->ready());

    std::filesystem::create_directories(dir_.file("ws/log"));
    std::filesystem::create_directories(dir_.file("resources"));
    std::filesystem::copy_file(KORVI_GPT_HEADER, dir_.file("resources/gpt_header"));
    Paths::getInstance().initialize(new PathsImpl);
    host_ = std::make_unique<KextUserClientHost>(dir_.file("kext.sock"));
    IOController::getInstance().setLoadedKext(IOConnect::kBundleV2);
    ASSERT_EQ(IOController::getInstance().init(dir_.file("ws"), false), 0);
    device_ = publish(kImageName, "cache");
    ASSERT_GT(device_, 0);

    startStream();
    startRun(task_.dedupToken);
  }
  // A new run stream, as the stream job makes one: a stream whose file was dropped serves no further file.
  void startStream() {
    stream_ = run_->startStream();
    ASSERT_NE(stream_, nullptr);
  }
  void TearDown() override {
    stream_.reset();
    IOController::getInstance().close();
    IOController::getInstance().setLoadedKext("");
    host_.reset();
    Paths::getInstance().initialize(nullptr);
    run_.reset();
    cloud().clearScript();
    RealWorkerWorld::TearDown();
  }

  // Publishes a disk of the image size with its caches in `folder`: its id.
  int publish(const std::string& name, const std::string& folder) {
    return IOController::getInstance().addDevice(name, kImageSize, dir_.file(folder), false, {}, false);
  }

  // The run of version 6: image c1_v3 (the test's disk) with a base that has no file, its event carrying `token`.
  void startRun(const std::string& token) {
    ASSERT_TRUE(korvi::testing::ImageStreamRun::startRun(ctx_, token, {kImageName, kImageSize, kObjectName}));
  }

  // Runs the source and the worker as the image job chains them, until both have ended. `during` runs once the
  // stages are started.
  void runStages(BackupMacRwWorker& worker, std::vector<RWRequest*> batches,
                 const std::function<void(size_t)>& before = {},
                 const std::function<void(PipelineManager&)>& during = {}) {
    worker.setImageDeviceSource([this] { return device_; });
    BatchSource source(std::move(batches), before);
    PipelineManager pipeline;
    pipeline.setProcessingObjectMax(5);
    pipeline.pushWorker(&source);
    pipeline.pushWorker(&worker);
    pipeline.process();
    if (during) during(pipeline);
    ASSERT_TRUE(eventually([&] { return pipeline.isFinished(); }, std::chrono::minutes(3)));
  }

  // The read answers the extension received, in order.
  std::vector<Answer> answers() const {
    std::vector<Answer> out;
    for (const korvi::kext::wire::CallFrame& call : host_->peer().calls()) {
      if (call.selector != 13 || call.structureInput.size() < 20) continue;
      const uint8_t* at = call.structureInput.data();
      Answer answer{static_cast<uint32_t>(littleEndian(at, 4)), littleEndian(at + 4, 8), littleEndian(at + 12, 8), {}};
      const size_t available = call.structureInput.size() - 20;
      answer.data.assign(reinterpret_cast<const char*>(at + 20), std::min<uint64_t>(answer.length, available));
      out.push_back(answer);
    }
    return out;
  }
  // The performance counters of one direction summed over what the worker fed in so far (reading them drains the
  // data manager's).
  RunningTaskPerformanceData::PerformanceData counted(const std::string& direction) {
    const RunningTaskPerformanceData data = BackupDataManager::getInstance().getRunningTaskPerformanceData();
    if (data.snapshot_id != RunningTaskPerformanceData::kNoSnapshot) countedSnapshot_ = data.snapshot_id;
    for (const auto& [name, sums] : data.data) {
      counted_[name].time += sums.time;
      counted_[name].size += sums.size;
    }
    return counted_[direction];
  }

  SteppedClock clock_;
  tolvkit::testing::ScopedTimeSource installedClock_{clock_};
  tolvkit::testing::ScopedEnv folderEnv_{PathsImpl::kDaemonFolderEnv, dir_.file("resources")};
  tolvkit::testing::ScopedEnv socket_{"KORVI_KEXT_SOCKET", dir_.file("kext.sock")};
  std::unique_ptr<KextUserClientHost> host_;
  int device_ = -1;
  tolvkit::AuthInfo task_;
  std::optional<korvi::testing::ImageStreamRun> run_;
  std::shared_ptr<Helper::Stream> stream_;
  BackupContext ctx_;
  std::map<std::string, RunningTaskPerformanceData::PerformanceData> counted_;
  uint64_t countedSnapshot_ = RunningTaskPerformanceData::kNoSnapshot;
};

// Reads are answered with read-ahead: at least the read, a miss at least 1 MiB from the stream and at most the end
// of the image; what the stream gave goes into the caches, so the same read again is a cache hit. The written
// range is in the stored version, which reads back as the disk would.
TEST_F(RwWorkerTest, ReadsAreAnsweredWithReadAheadAndTheWrittenImageIsCheckpointed) {
  korvi::backup_testing::RunLog log;
  LogCapture timing("agent_read_to_dedup", {"running_task_backup"});
  const std::string written = pattern(256 * 1024, 'w');
  struct Case {
    uint64_t offset;
    uint64_t length;
    uint64_t answered;
    bool fromStream;
  };
  const Case cases[] = {
      {16 * kMiB, 4096, kMiB, true},              // a miss reads 1 MiB ahead
      {kImageSize - 300000, 4096, 300000, true},  // but not past the end
      {12 * kMiB, 3 * kMiB, 3 * kMiB, true},      // a long read is read as it is
      {4 * kMiB, 4096, 2 * kMiB, false},          // the caches always hold the first 10 MiB: 2 MiB ahead
      {9 * kMiB, 4096, kMiB, false},              // up to the end of what they hold
  };
  std::vector<MergedRequest> requests{writeOf(device_, 20 * kMiB, written, 1)};
  int id = 2;
  for (const Case& c : cases) requests.push_back(readOf(device_, c.offset, c.length, id++));
  BackupMacRwWorker worker(&ctx_, ImageHelper::ChargeType::ByTransferSize);
  runStages(worker, {batchOf(std::move(requests))});
  EXPECT_EQ(ctx_.getStatus(), "") << log.text();

  const std::vector<Answer> got = answers();
  ASSERT_EQ(got.size(), std::size(cases)) << log.text();
  for (size_t i = 0; i < got.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].device, static_cast<uint32_t>(device_));
    EXPECT_EQ(got[i].offset, c.offset);
    EXPECT_EQ(got[i].length, c.answered);
    if (c.fromStream) {
      EXPECT_TRUE(timing.contains("before read request of offset '" + std::to_string(c.offset) + "', length '" +
                                  std::to_string(c.answered) + "'"))
          << timing.text();
      EXPECT_TRUE(timing.contains("after read request of offset '" + std::to_string(c.offset) + "', length '" +
                                  std::to_string(c.answered) + "', duration '"));
    }
    // A new image reads as zeros where it was not written, and so do the caches it filled.
    if (c.offset >= 10 * kMiB) {
      EXPECT_TRUE(got[i].data == std::string(got[i].length, '\0'));
    }
  }
  EXPECT_EQ(timing.count("before read request of"), 3u);

  // The first request opened the image's next file: open number -1 plus one, the name without a sequence.
  EXPECT_EQ(ctx_.getResumeInfo().image_info_map.at("c1_v3").open_number, 0);
  EXPECT_TRUE(
      log.contains("start checkpoint, length " + std::to_string(kImageSize) + ", device_id " + std::to_string(device_)))
      << log.text();
  EXPECT_EQ(ctx_.getResumeInfo().image_info_map.at("c1_v3").checkpoint_number, 0);
  std::string disk(kImageSize, '\0');
  disk.replace(20 * kMiB, written.size(), written);
  EXPECT_TRUE(restored(kObjectName, kImageSize) == disk);

  EXPECT_EQ(counted("send").size, written.size());
  EXPECT_EQ(counted("recv").size, 4096 + 4096 + 3 * kMiB + 4096 + 4096);
  EXPECT_GT(counted("send").time, 0u);
  EXPECT_EQ(countedSnapshot_, static_cast<uint64_t>(ctx_.getSnapshotInfo().id));
  EXPECT_FALSE(stream_->isOpen());
}

// The image's next file is the one after the open number the resume record holds.
TEST_F(RwWorkerTest, TheFirstRequestOpensTheFileAfterTheOpenNumber) {
  ASSERT_TRUE(ctx_.increaseOpenNumber("c1_v3"));
  ASSERT_TRUE(ctx_.increaseOpenNumber("c1_v3"));
  const std::string data = pattern(64 * 1024, 'o');
  BackupMacRwWorker worker(&ctx_, ImageHelper::ChargeType::ByTransferSize);
  korvi::backup_testing::RunLog log;
  runStages(worker, {batchOf({writeOf(device_, 0, data)})});
  EXPECT_EQ(ctx_.getStatus(), "") << log.text();
  EXPECT_EQ(ctx_.getResumeInfo().image_info_map.at("c1_v3").open_number, 2);
  EXPECT_EQ(ctx_.getResumeInfo().image_info_map.at("c1_v3").checkpoint_number, 2);
  EXPECT_TRUE(restored("17/345/6/c1_v3_{2}.img", kImageSize).substr(0, data.size()) == data);
}

// Input that ends without a request checkpoints nothing and leaves the status alone; so does an abort.
TEST_F(RwWorkerTest, NoRequestOrAnAbortLeavesTheStatusAndCheckpointsNothing) {
  korvi::backup_testing::RunLog log;
  ctx_.setStatus("partial");
  {
    BackupMacRwWorker worker(&ctx_, ImageHelper::ChargeType::ByTransferSize);
    runStages(worker, {});
  }
  EXPECT_EQ(ctx_.getStatus(), "partial");
  EXPECT_FALSE(log.contains("start checkpoint"));
  EXPECT_EQ(ctx_.getResumeInfo().image_info_map.at("c1_v3").open_number, -1);

  // An abort while the stage waits for input: what is queued then is not served.
  BackupMacRwWorker worker(&ctx_, ImageHelper::ChargeType::ByTransferSize);
  std::atomic<bool> aborted = false;
  runStages(
      worker, {batchOf({writeOf(device_, 0, pattern(64 * 1024, 'h'), 1)})},
      [&](size_t) { ASSERT_TRUE(eventually([&] { return aborted.load(); })); },
      [&](PipelineManager& pipeline) {
        pipeline.setAbort();
        aborted = true;
      });
  EXPECT_EQ(ctx_.getStatus(), "partial");
  EXPECT_FALSE(log.contains("start checkpoint")) << log.text();
  EXPECT_EQ(counted("send").size, 0u);
  EXPECT_EQ(ctx_.getResumeInfo().image_info_map.at("c1_v3").checkpoint_number, -1);
}

// What ends the stage and how the run learns of it. (A stream whose file was dropped serves no other: one case
// per stream.)
struct FailureCase {
  const char* what;
  std::function<std::vector<MergedRequest>(int)> requests;
  std::string line;
};

class RwWorkerFailureTest : public RwWorkerTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(RwWorkerFailureTest, SetsTheRunStatusAndReachesNeitherStreamNorCheckpoint) {
  const FailureCase& c = GetParam();
  korvi::backup_testing::RunLog log;
  BackupMacRwWorker worker(&ctx_, ImageHelper::ChargeType::ByTransferSize);
  runStages(worker, {batchOf(c.requests(device_))});
  EXPECT_EQ(ctx_.getStatus(), "error");
  EXPECT_TRUE(log.contains(c.line)) << log.text();
  EXPECT_FALSE(log.contains("start checkpoint"));
  EXPECT_TRUE(answers().empty());
  EXPECT_EQ(counted("send").size + counted("recv").size, 0u);
  EXPECT_EQ(ctx_.getResumeInfo().image_info_map.at("c1_v3").checkpoint_number, -1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RwWorkerFailureTest,
    ::testing::Values(
        FailureCase{"a window that starts at the end", [](int d) { return std::vector{readOf(d, kImageSize, 4096)}; },
                    "offset 33554432, length 4096 outside the image of 33554432 bytes"},
        FailureCase{"a window that runs past the end",
                    [](int d) { return std::vector{readOf(d, kImageSize - 4096, 8192)}; },
                    "outside the image of 33554432 bytes"},
        FailureCase{"a window whose end wraps", [](int d) { return std::vector{readOf(d, 4096, ~uint64_t{0} - 2048)}; },
                    "outside the image of 33554432 bytes"},
        FailureCase{"a write past the end",
                    [](int d) { return std::vector{writeOf(d, kImageSize - 512, std::string(1024, 'x'))}; },
                    "outside the image of 33554432 bytes"}));

// A write the caches refuse (here: its disk was let go) never reaches the stream.
TEST_F(RwWorkerTest, AWriteTheCachesRefuseNeverReachesTheStream) {
  korvi::backup_testing::RunLog log;
  const std::string first = pattern(64 * 1024, 'f');
  BackupMacRwWorker worker(&ctx_, ImageHelper::ChargeType::ByTransferSize);
  runStages(worker, {batchOf({writeOf(device_, 0, first, 1)}), batchOf({writeOf(device_, kMiB, first, 2)})},
            [&](size_t i) {
              if (i == 0) return;
              ASSERT_TRUE(eventually([&] { return counted("send").size == first.size(); }));
              ASSERT_EQ(IOController::getInstance().flushDeviceCache(device_), 0);
            });
  EXPECT_EQ(ctx_.getStatus(), "error");
  EXPECT_TRUE(log.contains("Write content to device failed")) << log.text();
  EXPECT_EQ(counted("send").size, first.size());
  EXPECT_FALSE(log.contains("start checkpoint"));
  EXPECT_EQ(ctx_.getResumeInfo().image_info_map.at("c1_v3").checkpoint_number, -1);
}

// A disk whose image has no resume record cannot be opened: an error of the run, handed to its error handler.
TEST_F(RwWorkerTest, AnImageWithoutResumeRecordIsAnOpenError) {
  const int other = publish("c1_v9.img", "cache-9");
  ASSERT_GT(other, 0);
  korvi::backup_testing::RunLog log;
  BackupMacRwWorker worker(&ctx_, ImageHelper::ChargeType::ByTransferSize);
  worker.setImageDeviceSource([other] { return other; });
  BatchSource source({batchOf({readOf(other, 0, 4096)})}, {});
  PipelineManager pipeline;
  pipeline.pushWorker(&source);
  pipeline.pushWorker(&worker);
  pipeline.process();
  ASSERT_TRUE(eventually([&] { return pipeline.isFinished(); }, std::chrono::minutes(3)));
  EXPECT_EQ(ctx_.getStatus(), "error");
  EXPECT_TRUE(log.contains("failed to open file, throw: no resume information of image 'c1_v9'")) << log.text();
  EXPECT_TRUE(log.contains("action: open file throw exception: no resume information of image 'c1_v9'")) << log.text();
  EXPECT_TRUE(answers().empty());
}

// The stream must be the run's: on a mismatch both tokens are logged masked, and nothing is served.
TEST_F(RwWorkerTest, AStreamOfAnotherTokenIsRefusedWithBothTokensMasked) {
  BackupRestoreEvent event = ctx_.getEventInfo();
  event.dedup_stream_token = "dt_other-run-token-0123456789";
  ASSERT_EQ(ctx_.setEventInfo(event, false), 0);
  korvi::backup_testing::RunLog log;
  BackupMacRwWorker worker(&ctx_, ImageHelper::ChargeType::ByTransferSize);
  runStages(worker, {batchOf({readOf(device_, 0, 4096)})});
  EXPECT_EQ(ctx_.getStatus(), "error");
  EXPECT_TRUE(log.contains("Dedup stream token not found or not match, abort.... '" +
                           tolvkit::fmt::maskSecret(task_.dedupToken) + "', '" +
                           tolvkit::fmt::maskSecret(event.dedup_stream_token) + "'"))
      << log.text();
  EXPECT_FALSE(log.contains(task_.dedupToken));
  EXPECT_FALSE(log.contains(event.dedup_stream_token));
  EXPECT_TRUE(answers().empty());
}

// Requests of another disk are absorbed: its reads answered with zeros, its writes dropped; the image's own file
// is the one checkpointed.
TEST_F(RwWorkerTest, AnotherDisksRequestsAreAbsorbedAndOnlyTheImageIsCheckpointed) {
  const int other = publish("c1_g1.img", "cache-g1");
  ASSERT_GT(other, 0);
  korvi::backup_testing::RunLog log;
  const std::string own = pattern(128 * 1024, 'a');
  const std::string foreign = pattern(128 * 1024, 'f');
  BackupMacRwWorker worker(&ctx_, ImageHelper::ChargeType::ByTransferSize);
  runStages(worker, {batchOf({readOf(other, 0, 4096, 1), writeOf(other, 0, foreign, 2), writeOf(device_, kMiB, own, 3),
                              readOf(other, kMiB, 8192, 4)})});
  EXPECT_EQ(ctx_.getStatus(), "") << log.text();
  const std::vector<Answer> got = answers();
  ASSERT_EQ(got.size(), 2u);
  for (const Answer& answer : got) {
    EXPECT_EQ(answer.device, static_cast<uint32_t>(other));
    EXPECT_TRUE(answer.data == std::string(answer.length, '\0'));
  }
  EXPECT_EQ(got[0].length, 4096u);
  EXPECT_EQ(got[1].offset, kMiB);
  EXPECT_EQ(got[1].length, 8192u);
  EXPECT_EQ(log.count("is not of the image's device id"), 3u) << log.text();
  EXPECT_EQ(ctx_.getResumeInfo().image_info_map.at("c1_g1").open_number, -1);
  EXPECT_TRUE(log.contains("start checkpoint, length " + std::to_string(kImageSize) + ", device_id " +
                           std::to_string(device_)));
  std::string disk(kImageSize, '\0');
  disk.replace(kMiB, own.size(), own);
  EXPECT_TRUE(restored(kObjectName, kImageSize) == disk);
  EXPECT_EQ(counted("send").size, own.size());
  EXPECT_EQ(counted("recv").size, 0u);
}

// The periodic report, and with it the bandwidth limits handed to the stream, comes at most once a minute.
TEST_F(RwWorkerTest, BandwidthLimitsAreReadAgainAtMostOnceAMinute) {
  korvi::backup_testing::RunLog log;
  const int64_t steps[] = {0, 30, 29, 1, 200};
  const size_t reports[] = {1, 1, 1, 2, 3};
  BackupMacRwWorker worker(&ctx_, ImageHelper::ChargeType::ByTransferSize);
  std::vector<RWRequest*> batches;
  for (size_t i = 0; i < std::size(steps); ++i) {
    batches.push_back(batchOf({writeOf(device_, i * kMiB, pattern(4096, 'a'), static_cast<int>(i + 10))}));
  }
  runStages(worker, std::move(batches), [&](size_t i) {
    // Each batch is served before the clock moves on for the next.
    if (i > 0) {
      ASSERT_TRUE(eventually([&] { return counted("send").size == i * 4096; }));
      // The report's line may follow the send it reports on.
      EXPECT_TRUE(eventually([&] { return log.count("Processing image 'c1_v3.img', seq_id") == reports[i - 1]; }))
          << i << ": " << log.count("Processing image 'c1_v3.img', seq_id");
    }
    clock_.advance(steps[i]);
  });
  EXPECT_EQ(log.count("Processing image 'c1_v3.img', seq_id"), reports[std::size(reports) - 1]) << log.text();
  EXPECT_TRUE(log.contains("Processing image 'c1_v3.img', seq_id 10"));
  EXPECT_TRUE(log.contains("Processing image 'c1_v3.img', seq_id 13"));
  EXPECT_TRUE(log.contains("Processing image 'c1_v3.img', seq_id 14"));
  EXPECT_EQ(ctx_.getStatus(), "");
}

// What the stream or the service raises ends the stage by its kind: a dedup job the service no longer knows
// cancels the run; any other error fails it and reaches the run's error handler under the step's name. Nothing is
// checkpointed after either.
struct StreamFaultCase {
  const char* what;
  size_t faultBefore;  // the batch the fault comes before: 0 the first write, which opens the image file
  std::function<void(const std::string& repository)> fault;
  MergedRequest (*next)(int device);  // the request served once the fault is in place
  std::string status;
  std::string line;
  std::string action;  // empty: the error handler is not called
};

class RwWorkerStreamFaultTest : public RwWorkerTest, public ::testing::WithParamInterface<StreamFaultCase> {
 public:
  static std::function<void(const std::string&)> reply(const char* path, int status, const char* name,
                                                       const char* message) {
    return [=](const std::string&) {
      cloud().script(tolvkit::testing::CloudStandin::exceptionRule(path, status, name, message, -1));
    };
  }
  static void removeRepository(const std::string& repository) { std::filesystem::remove_all(repository); }
  static MergedRequest aWrite(int device) { return writeOf(device, kMiB, pattern(64 * 1024, 'n'), 2); }
};

TEST_P(RwWorkerStreamFaultTest, EndsTheStageByItsKindWithoutCheckpoint) {
  const StreamFaultCase& c = GetParam();
  korvi::backup_testing::RunLog log;
  BackupMacRwWorker worker(&ctx_, ImageHelper::ChargeType::ByTransferSize);
  runStages(worker, {batchOf({writeOf(device_, 0, pattern(64 * 1024, 'e'), 1)}), batchOf({c.next(device_)})},
            [&](size_t i) {
              if (i != c.faultBefore) return;
              // The fault comes once the first write was served, not while it still is.
              if (i > 0) {
                ASSERT_TRUE(eventually([&] { return counted("send").size > 0; }));
              }
              c.fault(root().posix_str());
            });
  EXPECT_EQ(ctx_.getStatus(), c.status) << log.text();
  EXPECT_TRUE(log.contains(c.line)) << log.text();
  if (c.action.empty()) {
    EXPECT_FALSE(log.contains("throw exception: ")) << log.text();
    EXPECT_TRUE(ctx_.getBackupError().exception.empty());
  } else {
    EXPECT_TRUE(log.contains("action: " + c.action + " throw exception: ")) << log.text();
  }
  EXPECT_EQ(ctx_.getResumeInfo().image_info_map.at("c1_v3").checkpoint_number, -1);
}

constexpr const char* kOpenPath = "/umbrixa/backup/v1/stream/file";
constexpr const char* kCheckpointPath = "/umbrixa/backup/v1/stream/checkpoint";
constexpr const char* kJobGone = "tolvkit::exception::server::JobNotExist";
constexpr const char* kNoPerm = "tolvkit::exception::NoPerm";

INSTANTIATE_TEST_SUITE_P(
    Cases, RwWorkerStreamFaultTest,
    ::testing::Values(
        StreamFaultCase{"the service forgot the job", 0,
                        RwWorkerStreamFaultTest::reply(kOpenPath, 404, kJobGone, "job gone"),
                        &RwWorkerStreamFaultTest::aWrite, "cancel", "Dedup job not exist, throw: job gone", ""},
        StreamFaultCase{"open, repository gone", 0, &RwWorkerStreamFaultTest::removeRepository,
                        &RwWorkerStreamFaultTest::aWrite, "error", "failed to open file, throw: ", "open file"},
        StreamFaultCase{"checkpoint, job gone", 1,
                        RwWorkerStreamFaultTest::reply(kCheckpointPath, 404, kJobGone, "job gone"),
                        &RwWorkerStreamFaultTest::aWrite, "cancel", "Dedup job not exist, throw: job gone", ""},
        StreamFaultCase{"checkpoint, refused", 1,
                        RwWorkerStreamFaultTest::reply(kCheckpointPath, 500, kNoPerm, "checkpoint refused"),
                        &RwWorkerStreamFaultTest::aWrite, "error",
                        "failed to checkpoint file, throw: checkpoint refused", "checkpoint"}));

TEST_F(RwWorkerTest, TheImageLengthComesFromTheRunsDeviceSpec) {
  BackupMacRwWorker worker(&ctx_, ImageHelper::ChargeType::ByTransferSize);
  EXPECT_EQ(worker.getImageLength(kObjectName), kImageSize);
  EXPECT_EQ(worker.getImageLength("17/345/6/c1_g1.img"), 0u);
  EXPECT_EQ(worker.sendPerformanceData(), 0);
}

}  // namespace rw_worker_test

namespace rw_worker_test {

// Runs a system tool; its exit code (-1 when it did not exit), its output in `log`.
int runTool(const std::vector<std::string>& argv, const std::string& log) {
  tolvkit::process::SubProcess tool(argv);
  tool.setStdOutput(tolvkit::Path(log), 0600);
  tool.setStdError(tolvkit::Path(log), 0600);
  const int status = tool.call();
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A file system made, written and read back on a disk the device host publishes as a block device, every request
// going through intake, analysis and this stage: reads are answered from the caches or the image file, and the
// stored version is the disk as the host saw it written.
TEST_F(RwWorkerTest, AFileSystemOnThePublishedDiskLivesThroughTheWholePipeline) {
  const std::string why = korvi::kext::testing::hostCannotRunReason();
  if (!why.empty()) GTEST_SKIP() << why;
  IOController::getInstance().close();
  std::filesystem::create_directories(dir_.file("host"));
  korvi::kext::testing::HostProcess host(KORVI_KEXTHOST_PROGRAM, dir_.file("host"), true);
  tolvkit::testing::ScopedEnv socket("KORVI_KEXT_SOCKET", host.socketPath());
  ASSERT_EQ(IOController::getInstance().init(dir_.file("ws"), false), 0);
  const int disk = publish(kImageName, "cache-fs");
  ASSERT_GT(disk, 0);
  std::string loop;
  ASSERT_TRUE(eventually([&] {
    loop = host.listedDisk(static_cast<uint32_t>(disk))["loop_device"].asString();
    return loop.rfind("/dev/loop", 0) == 0;
  })) << tolvkit::testing::readFile(host.deviceListPath());

  korvi::backup_testing::RunLog log;
  BackupCmdRunner::getInstance().close();  // no copy result yet: the intake runs
  BackupMacIOCallWorker intake(&ctx_);
  BackupMacAnalyzeWorker analysis(&ctx_);
  BackupMacRwWorker worker(&ctx_, ImageHelper::ChargeType::ByTransferSize);
  worker.setImageDeviceSource([disk] { return disk; });
  PipelineManager pipeline;
  pipeline.setProcessingObjectMax(5);
  pipeline.pushWorker(&intake);
  pipeline.pushWorker(&analysis);
  pipeline.pushWorker(&worker);
  pipeline.process();

  const std::string tools = dir_.file("tools.log");
  const std::string mountPoint = dir_.file("mnt");
  std::filesystem::create_directories(mountPoint);
  std::string notes;
  for (int i = 0; i < 20000; ++i) notes += "line " + std::to_string(i) + "\n";
  const std::string blob = pattern(3 * kMiB, 'b');
  EXPECT_EQ(runTool({"/usr/sbin/mkfs.btrfs", "-q", "-f", "--mixed", loop}, tools), 0)
      << tolvkit::testing::readFile(tools);
  EXPECT_EQ(runTool({"/usr/bin/mount", "-t", "btrfs", loop, mountPoint}, tools), 0)
      << tolvkit::testing::readFile(tools);
  tolvkit::testing::writeFile(mountPoint + "/notes.txt", notes);
  std::filesystem::create_directories(mountPoint + "/docs");
  tolvkit::testing::writeFile(mountPoint + "/docs/blob.bin", blob);
  EXPECT_EQ(runTool({"/usr/bin/umount", mountPoint}, tools), 0) << tolvkit::testing::readFile(tools);
  ASSERT_TRUE(korvi::kext::testing::waitUntilReleased(loop)) << loop;
  // The kernel's buffers of the disk go, so the fresh mount reads through the pipeline.
  EXPECT_EQ(runTool({"/usr/sbin/blockdev", "--flushbufs", loop}, tools), 0) << tolvkit::testing::readFile(tools);
  EXPECT_EQ(runTool({"/usr/bin/mount", "-t", "btrfs", "-o", "ro", loop, mountPoint}, tools), 0)
      << tolvkit::testing::readFile(tools);
  EXPECT_TRUE(tolvkit::testing::readFile(mountPoint + "/notes.txt") == notes);
  EXPECT_TRUE(tolvkit::testing::readFile(mountPoint + "/docs/blob.bin") == blob);
  EXPECT_EQ(runTool({"/usr/bin/umount", mountPoint}, tools), 0) << tolvkit::testing::readFile(tools);
  ASSERT_TRUE(korvi::kext::testing::waitUntilReleased(loop)) << loop;

  BackupCmdRunner::getInstance().backupImage("c0_v0.img", false);  // the copy's result: the intake may end
  ASSERT_TRUE(eventually([&] { return pipeline.isFinished(); }, std::chrono::minutes(3))) << log.text();
  BackupCmdRunner::getInstance().close();
  EXPECT_EQ(ctx_.getStatus(), "") << log.text();
  EXPECT_TRUE(
      log.contains("start checkpoint, length " + std::to_string(kImageSize) + ", device_id " + std::to_string(disk)))
      << log.text();
  EXPECT_GT(counted("send").size, 0u);
  EXPECT_GT(counted("recv").size, 0u);
  EXPECT_TRUE(restored(kObjectName, kImageSize) == tolvkit::testing::readFile(host.mirrorPath(disk)));
  ASSERT_EQ(IOController::getInstance().close(), 0);
}

}  // namespace rw_worker_test
