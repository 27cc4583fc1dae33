#include <korvi-daemon/image_backup/run_pipeline_mac_job.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <json/value.h>

#include <tolvkit/testing/eventually.h>
#include <tolvkit/testing/machine_needs.h>
#include <tolvkit/testing/macos_standin.h>
#include <tolvkit/testing/recording_time_source.h>
#include <tolvkit/testing/short_sleep_time_source.h>

#include <korvi-daemon/backup/backup_context.h>
#include <korvi-daemon/backup/global_stream.h>
#include <korvi-daemon/backup/stream_helper.h>
#include <korvi-daemon/cache/store.h>
#include <korvi-daemon/event_list/backup_restore_event_list.h>
#include <korvi-daemon/pipeline/pipeline.h>
#include <korvi-daemon/state/backup_data_manager.h>
#include <korvi-daemon/utility/log_type.h>

#include <korvi-daemon/testing/cache_folders.h>
#include <korvi-daemon/testing/kext_host_controller.h>
#include <korvi-daemon/testing/service_run.h>
#include <korvi-daemon/testing/world_device_info.h>

// A namespace of its own: the unity build joins this file with others of the folder.
namespace run_pipeline_mac_job_test {

using korvi::backup_testing::backedUpGroup;
using korvi::backup_testing::backedUpVolume;
using korvi::backup_testing::imageKey;
using korvi::backup_testing::kContainerUuid;
using korvi::backup_testing::kGroupUuid;
using korvi::backup_testing::kVolumeUuid;
using korvi::backup_testing::NextJob;
using korvi::backup_testing::recordOf;
using korvi::backup_testing::RunLog;
using korvi::backup_testing::ServiceRunTest;
using tolvkit::testing::eventually;

constexpr int kStarted = Korvi::LOG_VOLUME_UPLOAD_STARTED;
constexpr int kFinished = Korvi::LOG_VOLUME_UPLOAD_FINISHED;
constexpr int kGivenUp = Korvi::LOG_VOLUME_UPLOAD_FAILED;

class RunPipelineMacJobTest : public ServiceRunTest {
 protected:
  void SetUp() override {
    ServiceRunTest::SetUp();
    mount_ = dir_.file("cache-volume");
    std::filesystem::create_directory(mount_);
    ASSERT_EQ(Cache::KVService::getInstance().set(Cache::KVService::KEY_CACHE_VOL_MOUNT_PATH, mount_), 0);
  }

  // A run of version 6 on device kDevice: the group kGroupUuid and the volume kVolumeUuid, each
  // with its device record's image and its base image.
  static SnapshotInfo twoImages() {
    SnapshotInfo record = recordOf(6, {backedUpGroup(kGroupUuid, "snap-g")}, {backedUpVolume(kVolumeUuid)});
    for (const std::string& uuid : {kGroupUuid, kVolumeUuid}) {
      DeviceSpec::Image image;
      image.image_name = "17/345/6/" + imageKey(uuid) + ".img";
      record.device_spec.images.push_back(image);
      record.base_images[imageKey(uuid) + ".img"].object_id = 11;
    }
    return record;
  }
  void start(BackupContext& ctx, const SnapshotInfo& record = twoImages()) {
    startRun(ctx, record);
    ASSERT_TRUE(ctx.initResumeInfo());
  }
  int run(BackupContext& ctx) {
    next_ = 0;
    RunPipelineMacJob job(new NextJob(next_));
    return job.handle(&ctx);
  }
  // The member's "type" and the target partitions of its volumes, as stored.
  static std::vector<int> storedGroup(int64_t id) {
    const APFSVolumeGroup group =
        storedSnapshot(id).device_spec.disk_layout.apfs_containers.at(0).apfs_volume_groups.at(0);
    std::vector<int> out{static_cast<int>(group.type)};
    for (const APFSVolume& volume : group.apfs_volumes) {
      out.push_back(static_cast<int>(volume.type));
      out.push_back(volume.target_partition_number);
    }
    return out;
  }
  static std::vector<int> storedVolume(int64_t id) {
    const APFSVolume volume = storedSnapshot(id).device_spec.disk_layout.apfs_containers.at(0).apfs_volumes.at(0);
    return {static_cast<int>(volume.type), volume.target_partition_number};
  }
  // Makes the running task one the service cancelled.
  static void cancelRunningTask() {
    BackupRestoreEvent event;
    event.event_type = EVENT_TYPE_BACKUP;
    event.running_task_id = korvi::backup_testing::kRunningTask;
    event.running_task_status = RUNNING_TASK_CANCELING;
    BackupRestoreEventList::getInstance().addEvent(event);
    BackupRestoreEvent taken;
    ASSERT_TRUE(BackupRestoreEventList::getInstance().getNextEvent(taken));
    ASSERT_TRUE(BackupRestoreEventList::getInstance().isRunningTaskCancelled());
  }

  std::string mount_;
  int next_ = 0;
};

// Runs whose images all end before a copy starts: each step's result, activity logs and marks.
TEST_F(RunPipelineMacJobTest, RunsThatEndBeforeACopy) {
  const std::string groupName = "name-" + kGroupUuid.substr(0, 35) + "1, name-" + kGroupUuid.substr(0, 35) + "5";
  const std::string volumeName = "name-" + kVolumeUuid;
  const std::vector<int> groupKept{1, 1, -1, 1, -1};
  const std::vector<int> groupFailed{5, 5, -1, 5, -1};
  const std::vector<int> volumeKept{1, -1};
  const std::vector<int> volumeFailed{5, -1};
  struct Case {
    const char* what;
    std::function<void(SnapshotInfo&)> record;
    std::function<void(BackupContext&)> before;
    int result;
    int nextRuns;
    std::vector<std::pair<int, std::string>> logs;  // (type, "volume_name")
    std::vector<int> group;
    std::vector<int> volume;
    const char* status;
    const char* line;  // a line the run logs; "" for none
  };
  const auto none = [](SnapshotInfo&) {};
  const auto nothing = [](BackupContext&) {};
  const auto complete = [](const std::string& uuid) {
    return [uuid](BackupContext& ctx) { ASSERT_TRUE(ctx.setComplete(imageKey(uuid))); };
  };
  const auto noBase = [](const std::string& uuid) {
    return [uuid](SnapshotInfo& record) { record.base_images.erase(imageKey(uuid) + ".img"); };
  };
  const auto bothComplete = [&](BackupContext& ctx) {
    complete(kGroupUuid)(ctx);
    complete(kVolumeUuid)(ctx);
  };
  const std::vector<Case> cases = {
      {"a running task the service cancelled",
       none,
       [](BackupContext&) { cancelRunningTask(); },
       JobResponse::Done,
       1,
       {},
       groupKept,
       volumeKept,
       "",
       ""},
      {"every image complete",
       none,
       bothComplete,
       JobResponse::Done,
       1,
       {},
       groupKept,
       volumeKept,
       "",
       "======handling container '9F3B2D1C-7A6E-4F5B-8C9D-0E1F2A3B4C44'======"},
      {"one image complete, the other without a base image",
       noBase(kVolumeUuid),
       complete(kGroupUuid),
       JobResponse::Done,
       1,
       {{kStarted, volumeName}, {kGivenUp, volumeName}},
       groupKept,
       volumeFailed,
       "partial",
       "backup failed and will not retry"},
      {"no image with a base image",
       [&](SnapshotInfo& record) { record.base_images.clear(); },
       nothing,
       JobResponse::Error,
       0,
       {{kStarted, groupName}, {kGivenUp, groupName}, {kStarted, volumeName}, {kGivenUp, volumeName}},
       groupFailed,
       volumeFailed,
       "",
       "vg 'E1F2A3B4-C5D6-4E7F-8A9B-0C1D2E3F4A66' backup failed and will not retry"},
      {"an image the device spec does not hold",
       [](SnapshotInfo& record) { record.device_spec.images.pop_back(); },
       complete(kGroupUuid),
       JobResponse::Done,
       1,
       {{kStarted, volumeName}, {kGivenUp, volumeName}},
       groupKept,
       volumeFailed,
       "partial",
       "is not in the device spec images"},
      {"an event that is no backup",
       none,
       [](BackupContext& ctx) {
         BackupRestoreEvent event = ctx.getEventInfo();
         event.event_type = EVENT_TYPE_RESTORE;
         ASSERT_EQ(ctx.setEventInfo(event, false), 0);
       },
       JobResponse::Error,
       0,
       {{kStarted, groupName}},
       groupKept,
       volumeKept,
       "",
       "Not support event type"},
      {"a snapshot that failed beside a complete image",
       [](SnapshotInfo& record) {
         record.device_spec.disk_layout.apfs_containers[0].apfs_volumes[0].type = APFSVolumeTYPE::SnapshotFail;
       },
       complete(kGroupUuid),
       JobResponse::Done,
       1,
       {},
       groupKept,
       {4, -1},
       "partial",
       ""},
      {"a service stop",
       none,
       [&](BackupContext& ctx) {
         bothComplete(ctx);
         state().setServiceAbort(true, ABORT_REASON_STOPPED);
       },
       JobResponse::Postpone,
       0,
       {},
       groupKept,
       volumeKept,
       "",
       ""},
      {"a service abort for another reason",
       none,
       [&](BackupContext& ctx) {
         bothComplete(ctx);
         state().setServiceAbort(true, ABORT_REASON_TOKEN_NOT_FOUND);
       },
       JobResponse::Abort,
       0,
       {},
       groupKept,
       volumeKept,
       "",
       ""},
      {"a run cancelled on its context",
       none,
       [&](BackupContext& ctx) {
         bothComplete(ctx);
         ctx.setStatus("cancel");
       },
       JobResponse::Cancel,
       0,
       {},
       groupKept,
       volumeKept,
       "cancel",
       ""},
      {"no cache volume",
       none,
       [](BackupContext&) {
         ASSERT_EQ(Cache::KVService::getInstance().set(Cache::KVService::KEY_CACHE_VOL_MOUNT_PATH, ""), 0);
       },
       JobResponse::Error,
       0,
       {},
       groupKept,
       volumeKept,
       "",
       "cache volume mount path cannot be get from db"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SnapshotInfo record = twoImages();
    c.record(record);
    BackupContext ctx;
    start(ctx, record);
    c.before(ctx);
    const uint64_t mark = lastLogId();
    RunLog log;

    EXPECT_EQ(run(ctx), c.result) << log.text();
    EXPECT_EQ(next_, c.nextRuns);
    std::vector<std::pair<int, std::string>> logs;
    for (const LogData& entry : storedLogsAfter(mark)) {
      logs.emplace_back(entry.type, entry.event["volume_name"].asString());
    }
    EXPECT_EQ(logs, c.logs);
    const int64_t id = ctx.getSnapshotInfo().id;
    EXPECT_EQ(storedGroup(id), c.group);
    EXPECT_EQ(storedVolume(id), c.volume);
    EXPECT_EQ(ctx.getStatus(), c.status);
    if (*c.line != '\0') {
      EXPECT_TRUE(log.contains(c.line)) << log.text();
    }
    // Nothing of these runs reaches a copy or the service.
    EXPECT_FALSE(log.contains("start run backup command of container")) << log.text();
    EXPECT_TRUE(cloud().requests(kProgressPath).empty());

    state().setServiceAbort(false, ABORT_REASON_NONE);
    BackupRestoreEventList::rebuildInstanceForTesting();
    SystemDB::removeResumeInfo(korvi::backup_testing::kRunningTask);
  }
}

// The event goes to the log with the stream's token masked.
TEST_F(RunPipelineMacJobTest, TheEventIsLoggedWithoutItsStreamToken) {
  BackupContext ctx;
  start(ctx);
  cancelRunningTask();
  RunLog log;
  EXPECT_EQ(run(ctx), JobResponse::Done);
  const BackupRestoreEvent event = ctx.getEventInfo();
  ASSERT_FALSE(event.dedup_stream_token.empty());
  EXPECT_TRUE(log.contains("Event info: " + event.toLogString())) << log.text();
  EXPECT_FALSE(log.contains(event.dedup_stream_token)) << log.text();
  EXPECT_TRUE(log.contains(R"("snapshot_id":)" + std::to_string(event.snapshot_id))) << log.text();
}

// Each of the four caches counts when both its files are there, whatever their content.
TEST_F(RunPipelineMacJobTest, ACacheCountsWhenBothItsFilesExist) {
  struct Case {
    std::vector<std::string> files;  // "name/" is a folder
    bool found;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {{}, false, {}},
      {{"interval_data"}, false, {}},
      {{"interval_index", "dynamic_interval_data", "small_write_index", "lru_index"}, false, {}},
      {{"interval_data", "interval_index"}, true, {"interval cache find and will used for cbt"}},
      {{"dynamic_interval_data", "dynamic_interval_index"},
       true,
       {"dynamic interval cache find and will used for cbt"}},
      {{"small_write_data", "small_write_index"}, true, {"small write cache find and will used for cbt"}},
      {{"lru_data_folder/", "lru_index"}, true, {"lru cache find and will used for cbt"}},
      {{"interval_data", "interval_index", "lru_data_folder/", "lru_index", "small_write_data"},
       true,
       {"interval cache find and will used for cbt", "lru cache find and will used for cbt"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string folder = mount_ + "/folder-" + std::to_string(++n);
    SCOPED_TRACE(folder);
    std::filesystem::create_directories(folder);
    for (const std::string& file : c.files) {
      if (file.back() == '/') {
        std::filesystem::create_directories(folder + "/" + file);
      } else {
        std::ofstream(folder + "/" + file).put('x');
      }
    }
    RunLog log;
    EXPECT_EQ(RunPipelineMacJob::checkCacheExist(folder), c.found);
    EXPECT_EQ(log.count("cache find and will used for cbt"), c.lines.size()) << log.text();
    for (const std::string& line : c.lines) EXPECT_TRUE(log.contains(line)) << line;
  }
}

// A failed member is marked in the stored record; another container of the same member uuid
// elsewhere and the other members stay as they were.
TEST_F(RunPipelineMacJobTest, AFailedMemberIsMarkedInTheStoredRecord) {
  SnapshotInfo record = twoImages();
  APFSContainer other = record.device_spec.disk_layout.apfs_containers[0];
  other.uuid = "0A0B0C0D-0E0F-4A1B-8C2D-3E4F5A6B7C8D";
  record.device_spec.disk_layout.apfs_containers.push_back(other);
  for (APFSVolume& volume : record.device_spec.disk_layout.apfs_containers[0].apfs_volume_groups[0].apfs_volumes) {
    volume.target_partition_number = 3;
  }
  record.device_spec.disk_layout.apfs_containers[0].apfs_volumes[0].target_partition_number = 4;
  BackupContext ctx;
  startRun(ctx, record);
  const int64_t id = ctx.getSnapshotInfo().id;

  ASSERT_EQ(RunPipelineMacJob::setVolumeBackupError(kContainerUuid, kVolumeUuid, &ctx), 0);
  EXPECT_EQ(storedVolume(id), (std::vector<int>{5, -1}));
  EXPECT_EQ(storedGroup(id), (std::vector<int>{1, 1, 3, 1, 3}));

  ASSERT_EQ(RunPipelineMacJob::setVolumeGroupBackupError(kContainerUuid, kGroupUuid, &ctx), 0);
  EXPECT_EQ(storedGroup(id), (std::vector<int>{5, 5, -1, 5, -1}));
  const APFSContainer untouched = storedSnapshot(id).device_spec.disk_layout.apfs_containers.at(1);
  EXPECT_EQ(untouched.apfs_volume_groups.at(0).type, APFSVolumeTYPE::Backup);
  EXPECT_EQ(untouched.apfs_volumes.at(0).type, APFSVolumeTYPE::Backup);
  // The context holds what was stored.
  EXPECT_EQ(ctx.getSnapshotInfo().device_spec.disk_layout.apfs_containers[0].apfs_volumes[0].type,
            APFSVolumeTYPE::BackupFail);

  // A record that cannot be stored is reported and the context keeps its copy.
  SystemDB::destroy();
  RunLog log;
  EXPECT_EQ(RunPipelineMacJob::setVolumeBackupError(kContainerUuid, kVolumeUuid, &ctx), -1);
  EXPECT_TRUE(log.contains("failed to update snapshot info")) << log.text();
}

// One publication: the context's progress to the device's progress route; the daemon's transfer
// progress follows a delivered one upwards only; a refused one is logged and changes nothing.
TEST_F(RunPipelineMacJobTest, APublicationSendsTheProgressAndOnlyRaisesTheTransfer) {
  struct Case {
    int status;  // the service's answer
    double before;
    double after;
    bool logged;
  };
  BackupContext ctx;
  start(ctx);
  ASSERT_TRUE(ctx.updateVolumeProgress({{imageKey(kVolumeUuid), kVolumeUuid, 50}}));
  const double total = ctx.getProgressJson()["total_progress"].asDouble();
  ASSERT_GT(total, 0);
  const std::vector<Case> cases = {
      {200, 0, total, false},
      {200, 99, 99, false},
      {400, 0, 0, true},
      {500, 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    cloud().clearLog();
    cloud().clearScript();
    state().clearTransferProgress();
    state().setTransferProgress(c.before);
    if (c.status != 200) cloud().script(tolvkit::testing::CloudStandin::replyRule(kProgressPath, c.status));
    RunLog log;
    RunPipelineMacJob::publishProgress(&ctx, 345);
    const std::vector<Json::Value> sent = bodies(kProgressPath);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["total_progress"].asDouble(), total);
    EXPECT_EQ(sent[0]["platform"].asString(), "macOS");
    double progress = -1;
    state().getTransferInfo(progress);
    EXPECT_EQ(progress, c.after);
    EXPECT_EQ(log.contains("exception: "), c.logged) << log.text();
  }
}

// A pipeline of one stage that makes nothing: it runs until the pipeline is aborted or the test
// ends it, as an image's stages run until the copy ends or the job stops them.
class IdlePipeline {
 public:
  IdlePipeline() {
    pipeline.pushWorker(&stage_);
    pipeline.process();
  }
  ~IdlePipeline() {
    stage_.finish = true;
    EXPECT_TRUE(eventually([&] { return pipeline.isFinished(); }));
  }
  // Ends the stage and waits until the pipeline has seen it.
  void finish() {
    stage_.finish = true;
    ASSERT_TRUE(eventually([&] { return pipeline.isFinished(); }));
  }

  PipelineManager pipeline;

 private:
  struct Stage : PipelineWorker {
    void run() override {
      eventually([&] { return manager().isAbort() || finish.load(); });
    }
    std::atomic<bool> finish{false};
  };
  Stage stage_;  // declared after the manager: destroyed first, once the manager saw it end
};

class SuperviseImageTest : public RunPipelineMacJobTest {
 protected:
  void TearDown() override {
    clock_.setSleepHook({});
    RunPipelineMacJobTest::TearDown();
  }
  // Runs `atPass` during the n-th pause of the supervision.
  void onPass(std::function<void(int)> atPass) {
    passes_ = 0;
    clock_.setSleepHook([this, atPass](uint64_t micros) {
      if (micros == RunPipelineMacJob::kSupervisePauseMs * 1000ULL) atPass(++passes_);
    });
  }
  std::atomic<int> passes_{0};
};

// The progress goes out on the 60th pass and every 60th after; an image that ends before it sends
// none. A refused publication is logged and the supervision goes on to the next one.
TEST_F(SuperviseImageTest, TheProgressGoesOutOnEverySixtiethPass) {
  struct Case {
    int lastPass;
    bool refuseFirst;
    size_t sent;
    bool raised;  // the daemon's transfer progress follows
  };
  const std::vector<Case> cases = {
      {1, false, 0, false},  {59, false, 0, false}, {60, false, 1, true},
      {130, false, 2, true}, {60, true, 1, false},  {120, true, 2, true},
  };
  BackupContext ctx;
  start(ctx);
  ASSERT_TRUE(ctx.updateVolumeProgress({{imageKey(kVolumeUuid), kVolumeUuid, 50}}));
  const double total = ctx.getProgressJson()["total_progress"].asDouble();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.lastPass) + (c.refuseFirst ? " refused" : ""));
    cloud().clearLog();
    cloud().clearScript();
    if (c.refuseFirst) cloud().script(tolvkit::testing::CloudStandin::replyRule(kProgressPath, 400));
    state().clearTransferProgress();
    IdlePipeline image;
    onPass([&](int pass) {
      if (pass == c.lastPass) image.finish();
    });
    RunLog log;

    EXPECT_EQ(RunPipelineMacJob::superviseImage(image.pipeline, &ctx, 345), std::nullopt);
    EXPECT_EQ(passes_.load(), c.lastPass);
    EXPECT_FALSE(image.pipeline.isAbort());
    const std::vector<Json::Value> sent = bodies(kProgressPath);
    ASSERT_EQ(sent.size(), c.sent);
    for (const Json::Value& body : sent) EXPECT_EQ(body["total_progress"].asDouble(), total);
    double progress = -1;
    state().getTransferInfo(progress);
    EXPECT_EQ(progress, c.raised ? total : 0);
    EXPECT_EQ(log.contains("exception: "), c.refuseFirst) << log.text();
  }
}

// What stops an image: a cancelled task and a stopping service end it as cancelled; a run status
// of "error" or "cancel" only aborts the pipeline, the image's outcome comes from its copy.
TEST_F(SuperviseImageTest, AStopAbortsThePipeline) {
  struct Case {
    const char* what;
    std::function<void(BackupContext&)> stop;
    std::optional<int> result;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"a cancelled task", [](BackupContext&) { cancelRunningTask(); }, 1, "backup has been stop from server"},
      {"a service stop", [](BackupContext&) { state().setServiceAbort(true, ABORT_REASON_STOPPED); }, 1,
       "backup stop by service abort"},
      {"an error of the run", [](BackupContext& ctx) { ctx.setStatus("error"); }, std::nullopt, ""},
      {"a run cancelled on its context", [](BackupContext& ctx) { ctx.setStatus("cancel"); }, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BackupContext ctx;
    start(ctx);
    IdlePipeline image;
    onPass([&](int pass) {
      if (pass == 3) c.stop(ctx);
    });
    RunLog log;

    EXPECT_EQ(RunPipelineMacJob::superviseImage(image.pipeline, &ctx, 345), c.result);
    EXPECT_TRUE(image.pipeline.isAbort());
    EXPECT_GE(passes_.load(), 3);
    if (*c.line != '\0') {
      EXPECT_TRUE(log.contains(c.line)) << log.text();
    }

    clock_.setSleepHook({});
    state().setServiceAbort(false, ABORT_REASON_NONE);
    BackupRestoreEventList::rebuildInstanceForTesting();
    SystemDB::removeResumeInfo(korvi::backup_testing::kRunningTask);
  }
}

// Images whose copy fails after its disk was published: the stand-in world's Mac (Intel, so that
// the routine needs no password) with the extension's host in this process, whose disk the
// world's disk tool cannot describe, and the run's dedup stream held as the stream job leaves it
// (no image file is opened in it: nothing reaches the disk).
class FailedCopyTest : public RunPipelineMacJobTest {
 protected:
  void SetUp() override {
    RunPipelineMacJobTest::SetUp();
    Json::Value world = mac_.world();
    world["system"]["architecture"] = "X86_64";
    mac_.setWorld(world);
    ASSERT_EQ(device_.initialize(), 0);
    mac_.addFault("diskutil", {"info"}, 1, "", "Could not find disk\n");
    TOLVKIT_SKIP_UNLESS(Need::kRoot);  // the daemon's side admits only an extension host running as root
    ASSERT_TRUE(host_.initialized()) << "IOController::init failed on the in-process extension host";
    GlobalStream::getInstance().setFactory(&Helper::createStream);
    ASSERT_NE(GlobalStream::getInstance().setup("17", kStreamToken, "private-key", "sso"), nullptr);
  }
  void TearDown() override {
    GlobalStream::getInstance().teardown();
    GlobalStream::getInstance().setFactory({});
    RunPipelineMacJobTest::TearDown();
  }

  static constexpr const char* kStreamToken = "tok-9f8e7d6c5b4a39281706";  // the run's event holds it

  tolvkit::testing::MacosStandin mac_;
  korvi::testing::WorldDeviceInfo device_;
  korvi::testing::KextHostController host_;
  // The copy, the routine and the stages poll real processes: real pauses, cut short.
  tolvkit::testing::ShortSleepTimeSource shortSleeps_;
  tolvkit::testing::ScopedTimeSource installedClock_{shortSleeps_};
};

// A failed copy with tries left hands the run back at once and leaves the later images alone; at
// its limit the image is given up and marked, and the run goes on with what was backed up.
TEST_F(FailedCopyTest, AFailedCopyIsRetriedUntilItsLimit) {
  const std::string groupName = "name-" + kGroupUuid.substr(0, 35) + "1, name-" + kGroupUuid.substr(0, 35) + "5";
  struct Case {
    const char* what;
    int earlierTries;  // of the group's image
    bool volumeComplete;
    int result;
    int retries;  // of the group's image afterwards
    std::vector<int> logs;
    std::vector<int> group;
    const char* status;
  };
  const std::vector<Case> cases = {
      {"the first try", 0, false, JobResponse::Retry, 1, {kStarted}, {1, 1, -1, 1, -1}, ""},
      {"the last try", 5, true, JobResponse::Done, 6, {kStarted, kGivenUp}, {5, 5, -1, 5, -1}, "partial"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BackupContext ctx;
    start(ctx);
    for (int i = 0; i < c.earlierTries; ++i) ctx.increaseRetryCount(imageKey(kGroupUuid));
    if (c.volumeComplete) {
      ASSERT_TRUE(ctx.setComplete(imageKey(kVolumeUuid)));
    }
    const uint64_t mark = lastLogId();
    RunLog log;

    EXPECT_EQ(run(ctx), c.result) << log.text();
    EXPECT_EQ(next_, c.result == JobResponse::Done ? 1 : 0);
    EXPECT_EQ(ctx.getResumeInfo().image_info_map.at(imageKey(kGroupUuid)).retry_count, c.retries);
    std::vector<int> types;
    for (const LogData& entry : storedLogsAfter(mark)) {
      types.push_back(entry.type);
      EXPECT_EQ(entry.event["volume_name"].asString(), groupName);
    }
    EXPECT_EQ(types, c.logs);
    const int64_t id = ctx.getSnapshotInfo().id;
    EXPECT_EQ(storedGroup(id), c.group);
    EXPECT_EQ(storedVolume(id), (std::vector<int>{1, -1}));
    EXPECT_EQ(ctx.getStatus(), c.status);
    EXPECT_TRUE(log.contains("start run backup command of container")) << log.text();
    EXPECT_TRUE(log.contains("vg '" + kGroupUuid + "' backup failed")) << log.text();
    // Only the group's image was copied.
    EXPECT_EQ(log.count("====handling image"), 1u) << log.text();
    SystemDB::removeResumeInfo(korvi::backup_testing::kRunningTask);
  }
}

// A run whose status is already an error or a cancel when an image's copy ends (a checkpoint that
// failed after the copy sets it so): the image stops the loop as a stopped run, never as the copy's
// own result; it is neither counted a try, given up nor completed. The transfer is announced first.
TEST_F(FailedCopyTest, AnImageOfAStoppedRunEndsTheLoopWithoutTheCopysResult) {
  struct Case {
    const char* status;
    int result;
  };
  const Case cases[] = {{"error", JobResponse::Error}, {"cancel", JobResponse::Cancel}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    BackupContext ctx;
    start(ctx);
    ctx.setStatus(c.status);
    state().setServiceData(BackupDataManager::TYPE_SERVICE, SERVICE_STATUS_IDLE, Json::Value());
    const uint64_t mark = lastLogId();
    RunLog log;

    EXPECT_EQ(run(ctx), c.result) << log.text();
    EXPECT_EQ(next_, 0);
    EXPECT_TRUE(log.contains("service abort /cancel or error on vg '" + kGroupUuid + "', stop backup")) << log.text();
    EXPECT_FALSE(log.contains("backup failed")) << log.text();
    EXPECT_EQ(ctx.getResumeInfo().image_info_map.at(imageKey(kGroupUuid)).retry_count, 0);
    EXPECT_FALSE(ctx.isComplete(imageKey(kGroupUuid)));
    EXPECT_EQ(storedLogTypesAfter(mark), (std::vector<int>{kStarted}));
    EXPECT_EQ(storedGroup(ctx.getSnapshotInfo().id), (std::vector<int>{1, 1, -1, 1, -1}));
    ServiceStatus status = SERVICE_STATUS_IDLE;
    Json::Value data;
    state().getServiceData(BackupDataManager::TYPE_SERVICE, status, data);
    EXPECT_EQ(status, SERVICE_STATUS_TRANSFERRING);
    SystemDB::removeResumeInfo(korvi::backup_testing::kRunningTask);
  }
}

}  // namespace run_pipeline_mac_job_test
