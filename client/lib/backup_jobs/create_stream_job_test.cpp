#include <korvi-daemon/backup_jobs/create_stream_job.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <json/value.h>

#include <tolvkit/exception/classes.h>
#include <tolvkit/testing/machine_needs.h>
#include <tolvkit/testing/macos_standin.h>

#include <tolvdedup-engine/util/exception.h>

#include <tolvdedup-engine/repository/repo_create.h>

#include <korvi-daemon/backup/backup_context.h>
#include <korvi-daemon/event_list/backup_restore_event_list.h>
#include <korvi-daemon/testing/json_text.h>
#include <korvi-daemon/testing/pinned_path.h>

#include <korvi-daemon/testing/stream_run.h>

namespace {

using korvi::backup_testing::RunLog;
using korvi::backup_testing::smallMac;
using korvi::backup_testing::StreamRunTest;
using korvi::backup_testing::workerError;

constexpr const char* kResumePath = "/agent-backup/v1/backup/resume";

class CreateStreamJobTest : public StreamRunTest {
 protected:
  // The run's event with its token in `status`, stored.
  void runWith(BackupContext& ctx, int32_t status, const std::string& token = "tok-9f8e7d6c5b4a39281706") {
    startRun(ctx);
    BackupRestoreEvent event = ctx.getEventInfo();
    event.dedup_stream_token = token;
    event.dedup_token_status = status;
    event.result_id = 12;
    event.main_account_id = "main-7";
    ASSERT_EQ(ctx.setEventInfo(event, true), 0);
  }
  static int run(BackupContext& ctx) { return CreateStreamJob().handle(&ctx); }

  // The scripted worker records itself in the repository folder, which a recreated repository
  // loses: the run's stream records a new one once its repository is made.
  void recordWorkerWithEachRepository() {
    GlobalStream::getInstance().setFactory([this](const std::string& account, const std::string& token,
                                                  const std::string& key, const std::string& session) {
      return new WorkerRecordingStream(account, token, key, session, [this] {
        worker_.reset();
        worker_ = std::make_unique<DedupEngine::testing::ScriptedWorker>(tolvkit::Path(repository()));
      });
    });
  }

 private:
  class WorkerRecordingStream : public Korvi::StreamHelper {
   public:
    WorkerRecordingStream(const std::string& account, const std::string& token, const std::string& key,
                          const std::string& session, std::function<void()> record)
        : StreamHelper(account, token, key, session), record_(std::move(record)) {}
    void createRepositoryIfNotExists(const std::string& path, bool& created) override {
      StreamHelper::createRepositoryIfNotExists(path, created);
      record_();
    }

   private:
    std::function<void()> record_;
  };
};

TEST_F(CreateStreamJobTest, TokenChecksComeBeforeTheConnectionAndTheSharedStream) {
  struct Case {
    const char* what;
    std::string token;
    int32_t status;
    int expected;
  };
  const Case cases[] = {
      {"an empty token is an error whatever its status", "", 3, JobResponse::Error},
      {"a pending resume waits for the service's new token", "tok-1", 3, JobResponse::Retry},
  };
  for (const Case& c : cases) {
    BackupContext ctx;
    runWith(ctx, c.status, c.token);
    ConnectionManager::getInstance()->clearConnectionInfo();
    RunLog log;
    EXPECT_EQ(run(ctx), c.expected) << c.what;
    EXPECT_FALSE(log.contains("Failed to get main account id")) << c.what;
    EXPECT_EQ(GlobalStream::getInstance().get().first, nullptr) << c.what;
    EXPECT_TRUE(worker_->commands().empty()) << c.what;
    SystemDB::removeBackupRestoreEvent(ctx.getEventInfo());
  }
}

TEST_F(CreateStreamJobTest, AStreamLostWithAnEarlierDaemonIsResumedAtTheService) {
  BackupContext ctx;
  runWith(ctx, 2);
  EXPECT_EQ(run(ctx), JobResponse::Retry);
  const std::vector<Json::Value> requests = cloud().requests(kResumePath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"].asString(), "POST");
  EXPECT_EQ(korvi::testing::jsonOf(requests[0]["body"].asString()),
            korvi::testing::jsonOf(R"({"backup_token":"tok-9f8e7d6c5b4a39281706","device_id":345,)"
                                   R"("running_task_id":77,"version_id":6,"result_id":12})"));
  EXPECT_EQ(storedEvent().dedup_token_status, 3);
  EXPECT_EQ(GlobalStream::getInstance().get().first, nullptr);
  EXPECT_TRUE(worker_->commands().empty());
}

TEST_F(CreateStreamJobTest, ANewTokenGetsAStreamThatTheSameTokenReusesAndAnotherReplaces) {
  BackupContext ctx;
  runWith(ctx, 1);
  EXPECT_EQ(run(ctx), JobResponse::Done);
  auto [first, firstToken] = GlobalStream::getInstance().get();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(firstToken, "tok-9f8e7d6c5b4a39281706");
  EXPECT_EQ(storedEvent().dedup_token_status, 2);
  // The stream is the connection's account's, with the stored session and the run's token.
  const auto open = worker_->openStreamRequest();
  EXPECT_EQ(open.accountId, "17");
  EXPECT_EQ(open.ssoId, kSessionId);
  EXPECT_EQ(open.dedupToken, "tok-9f8e7d6c5b4a39281706");
  EXPECT_EQ(open.privateKey, DedupEngine::testing::standinSigningKeys().first);
  EXPECT_TRUE(cloud().requests(kResumePath).empty());

  {
    RunLog log;
    EXPECT_EQ(run(ctx), JobResponse::Done);
    EXPECT_TRUE(log.contains("Dedup stream already exist!"));
    EXPECT_EQ(GlobalStream::getInstance().get().first, first);
  }

  const std::weak_ptr<Helper::Stream> old = first;
  first.reset();
  // The scripted worker serves one stream in its life.
  worker_.reset();
  worker_ = std::make_unique<DedupEngine::testing::ScriptedWorker>(tolvkit::Path(repository()));
  BackupRestoreEvent event = ctx.getEventInfo();
  event.dedup_stream_token = "tok-second";
  event.dedup_token_status = 1;
  ASSERT_EQ(ctx.setEventInfo(event, true), 0);
  EXPECT_EQ(run(ctx), JobResponse::Done);
  const auto [second, secondToken] = GlobalStream::getInstance().get();
  EXPECT_EQ(secondToken, "tok-second");
  EXPECT_TRUE(old.expired());
  EXPECT_NE(second, nullptr);
}

// A repository made anew leaves nothing of earlier versions to build on: the run's base images
// are cleared and the rows of earlier versions go; an existing repository keeps both.
TEST_F(CreateStreamJobTest, ANewRepositoryClearsTheBaseImagesAndEarlierRows) {
  for (const bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "existing repository" : "new repository");
    if (existing) {
      DedupEngine::createRepository(tolvkit::Path(repository()), DedupEngine::CompressAlgorithm::V2,
                                    DedupEngine::EncryptAlgorithm::Encrypted);
    }
    SnapshotInfo earlier = smallMac("korvi-snap-0");
    earlier.version_id = 5;
    int64_t earlierId = 0;
    ASSERT_EQ(SystemDB::addSnapshot(earlier, earlierId), 0);
    SnapshotInfo record = smallMac();
    record.base_images["c1_g1.img"].image_path = "main-7/345/5/c1_g1_{1}.img";
    record.base_images["c1_g1.img"].base_version_id = 5;
    BackupContext ctx;
    startRun(ctx, record);
    BackupRestoreEvent event = ctx.getEventInfo();
    event.dedup_token_status = 1;
    event.main_account_id = "main-7";
    ASSERT_EQ(ctx.setEventInfo(event, true), 0);

    EXPECT_EQ(run(ctx), JobResponse::Done);
    std::vector<SnapshotInfo> rows;
    ASSERT_EQ(SystemDB::getSnapshotList("main-7", rows), 0);
    const BaseImage base = storedSnapshot(event.snapshot_id).base_images["c1_g1.img"];
    if (existing) {
      EXPECT_EQ(rows.size(), 2u);
      EXPECT_EQ(base.image_path, "main-7/345/5/c1_g1_{1}.img");
    } else {
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(rows[0].id, event.snapshot_id);
      EXPECT_EQ(base.image_path, "");
      EXPECT_EQ(base.base_version_id, -1);
    }
    GlobalStream::getInstance().teardown();
    SystemDB::removeSnapshot(event.snapshot_id);
    SystemDB::removeSnapshot(earlierId);
    SystemDB::removeBackupRestoreEvent(event);
  }
}

// A repository the service asks for anew replaces the folder: removed, or moved aside to the
// first free ".old_<n>" name when it cannot be removed.
TEST_F(CreateStreamJobTest, ARecreatedRepositoryRemovesTheFolderOrMovesItAside) {
  for (const bool removable : {true, false}) {
    SCOPED_TRACE(removable ? "removable folder" : "folder that cannot be removed");
    recordWorkerWithEachRepository();
    std::filesystem::create_directories(repository() + "/data");
    std::ofstream(repository() + "/data/b0") << "bucket";
    std::unique_ptr<korvi::testing::Pinned> pin;
    if (!removable) {
      pin = std::make_unique<korvi::testing::Pinned>(repository() + "/data/b0");
      if (!pin->held()) TOLVKIT_SKIP_FOR("immutable-flag", "this file system cannot pin a file");
    }
    BackupContext ctx;
    runWith(ctx, 1);
    BackupRestoreEvent event = ctx.getEventInfo();
    event.recreate_repo = true;
    ASSERT_EQ(ctx.setEventInfo(event, true), 0);

    EXPECT_EQ(run(ctx), JobResponse::Done);
    EXPECT_NE(GlobalStream::getInstance().get().first, nullptr);
    EXPECT_TRUE(DedupEngine::isRepository(tolvkit::Path(repository())));
    EXPECT_FALSE(std::filesystem::exists(repository() + "/data/b0"));
    EXPECT_EQ(std::filesystem::exists(repository() + ".old_0/data/b0"), !removable);
    EXPECT_FALSE(std::filesystem::exists(repository() + ".old_1"));

    GlobalStream::getInstance().teardown();
    if (pin) {
      // The pin is released where it was made.
      std::filesystem::rename(repository(), repository() + ".new");
      std::filesystem::rename(repository() + ".old_0", repository());
      pin.reset();
      std::filesystem::remove_all(repository() + ".new");
    }
    std::filesystem::remove_all(repository());
    SystemDB::removeSnapshot(event.snapshot_id);
    SystemDB::removeBackupRestoreEvent(event);
  }
}

// A run restarted after its stream was lost still carries the service's wish for a new repository:
// once an earlier attempt opened one of its images there, the repository holds the run's own work
// and stays, with the run's base images; before that the wish still holds.
TEST_F(CreateStreamJobTest, ARunResumingIntoItsRepositoryKeepsIt) {
  for (const bool opened : {true, false}) {
    SCOPED_TRACE(opened ? "an image opened" : "no image opened yet");
    recordWorkerWithEachRepository();
    std::filesystem::create_directories(repository());
    DedupEngine::createRepository(tolvkit::Path(repository()), DedupEngine::CompressAlgorithm::V2,
                                  DedupEngine::EncryptAlgorithm::Encrypted);
    std::ofstream(repository() + "/run-marker") << "written by the first attempt";
    SnapshotInfo record = smallMac();
    record.base_images["c1_g1.img"].image_path = "main-7/345/5/c1_g1_{1}.img";
    record.base_images["c1_g1.img"].base_version_id = 5;
    BackupContext ctx;
    startRun(ctx, record);
    BackupRestoreEvent event = ctx.getEventInfo();
    event.dedup_stream_token = "tok-9f8e7d6c5b4a39281706";
    event.dedup_token_status = 1;  // the new token the service gave the resumed run
    event.main_account_id = "main-7";
    event.recreate_repo = true;
    ASSERT_EQ(ctx.setEventInfo(event, true), 0);
    ASSERT_TRUE(ctx.initResumeInfo());
    ASSERT_FALSE(ctx.getResumeInfo().image_info_map.empty());
    if (opened) {
      ASSERT_TRUE(ctx.increaseOpenNumber(ctx.getResumeInfo().image_info_map.begin()->first));
    }
    RunLog log;

    EXPECT_EQ(run(ctx), JobResponse::Done) << log.text();
    EXPECT_TRUE(DedupEngine::isRepository(tolvkit::Path(repository())));
    EXPECT_EQ(std::filesystem::exists(repository() + "/run-marker"), opened);
    EXPECT_EQ(log.contains("keep dedup repo [" + repository() + "]: the resumed run already wrote to it"), opened);
    EXPECT_EQ(log.contains("create new dedup repo, clear all base image and do full backup"), !opened);
    EXPECT_EQ(storedSnapshot(event.snapshot_id).base_images["c1_g1.img"].image_path,
              opened ? "main-7/345/5/c1_g1_{1}.img" : "");

    GlobalStream::getInstance().teardown();
    std::filesystem::remove_all(repository());
    SystemDB::removeResumeInfo(event.running_task_id);
    SystemDB::removeSnapshot(event.snapshot_id);
    SystemDB::removeBackupRestoreEvent(event);
  }
}

// The snapshots of the versions a new repository drops go with their rows; the run's own stays.
TEST_F(CreateStreamJobTest, ANewRepositoryDeletesTheSnapshotsOfEarlierVersions) {
  tolvkit::testing::MacosStandin mac;
  for (const char* path : {"/System/Volumes/Data", "/System/Volumes/Preboot", "/System/Volumes/VM"}) {
    std::filesystem::create_directories(mac.root() + path);
  }
  const std::string systemUuid = "1A2B3C4D-5E6F-4A7B-8C9D-0E1F2A3B4C55";  // the world's disk3s1
  const std::string dataUuid = "3C4D5E6F-7A8B-4C9D-0E1F-2A3B4C5D6E88";    // the world's disk3s5
  const auto onWorldVolumes = [&](const std::string& snapshot) {
    SnapshotInfo info = smallMac(snapshot);
    auto& members = info.device_spec.disk_layout.apfs_containers[0].apfs_volume_groups[0].apfs_volumes;
    members[0].uuid = systemUuid;
    members[1].uuid = dataUuid;
    return info;
  };
  mac.addSnapshot("disk3s5", "korvi-snap-0", "22222222-2222-4222-8222-222222222222");
  mac.addSnapshot("disk3s5", "korvi-snap-1", "33333333-3333-4333-8333-333333333333");
  SnapshotInfo earlier = onWorldVolumes("korvi-snap-0");
  earlier.version_id = 5;
  int64_t earlierId = 0;
  ASSERT_EQ(SystemDB::addSnapshot(earlier, earlierId), 0);
  BackupContext ctx;
  startRun(ctx, onWorldVolumes("korvi-snap-1"));
  BackupRestoreEvent event = ctx.getEventInfo();
  event.dedup_token_status = 1;
  event.main_account_id = "main-7";
  ASSERT_EQ(ctx.setEventInfo(event, true), 0);

  EXPECT_EQ(run(ctx), JobResponse::Done);
  std::vector<std::string> names;
  const Json::Value world = mac.world();
  for (const Json::Value& container : world["containers"]) {
    for (const Json::Value& volume : container["volumes"]) {
      if (volume["identifier"].asString() != "disk3s5") continue;
      for (const Json::Value& snapshot : volume["snapshots"]) names.push_back(snapshot["name"].asString());
    }
  }
  EXPECT_EQ(std::count(names.begin(), names.end(), "korvi-snap-0"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "korvi-snap-1"), 1);
  std::vector<SnapshotInfo> rows;
  ASSERT_EQ(SystemDB::getSnapshotList("main-7", rows), 0);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, event.snapshot_id);
  SystemDB::removeSnapshot(event.snapshot_id);
  SystemDB::removeBackupRestoreEvent(event);
}

TEST_F(CreateStreamJobTest, TheStreamsEndsTurnIntoTheirResponses) {
  struct Case {
    const char* what;
    std::string workerError;  // answers the open of the worker stream
    bool cancelled;
    int expected;
  };
  const Case cases[] = {
      {"a dedup job the service no longer knows cancels the run",
       workerError<tolvkit::exception::server::JobNotExist>("no such job"), false, JobResponse::Cancel},
      {"a cancel while the stream comes up postpones the run",
       workerError<tolvkit::exception::DedupEngine::ServerBusy>("server busy"), true, JobResponse::Postpone},
      {"another error fails the run", workerError<tolvkit::exception::InvalidArgument>("worker refused"), false,
       JobResponse::Error},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BackupContext ctx;
    runWith(ctx, 1);
    worker_->failNext(DedupEngine::Worker::CMD_OPEN_WORKER_STREAM, c.workerError);
    if (c.cancelled) {
      BackupRestoreEvent task = ctx.getEventInfo();
      task.id = 0;
      task.running_task_status = RUNNING_TASK_CANCELING;
      BackupRestoreEventList::getInstance().addEvent(task);
      BackupRestoreEvent running;
      ASSERT_TRUE(BackupRestoreEventList::getInstance().getNextEvent(running));
    }
    EXPECT_EQ(run(ctx), c.expected);
    EXPECT_EQ(ctx.getBackupError().exception.empty(), c.expected != JobResponse::Error);
    EXPECT_EQ(GlobalStream::getInstance().get().first, nullptr);
    // The worker serves one stream after another.
    worker_.reset();
    worker_ = std::make_unique<DedupEngine::testing::ScriptedWorker>(tolvkit::Path(repository()));
    BackupRestoreEventList::getInstance().clearAllEvents();
    SystemDB::removeBackupRestoreEvent(ctx.getEventInfo());
  }
}

TEST_F(CreateStreamJobTest, WithoutACacheVolumeNothingIsRemovedOrCreated) {
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  for (const std::string& location : {std::string(), std::string("dedup")}) {
    SCOPED_TRACE("location '" + location + "'");
    Paths::getInstance().initialize(new korvi::testing::RepositoryPaths(location));
    std::ofstream(repository() + "/kept") << "x";
    BackupContext ctx;
    runWith(ctx, 1);
    BackupRestoreEvent event = ctx.getEventInfo();
    event.recreate_repo = true;
    ASSERT_EQ(ctx.setEventInfo(event, true), 0);
    EXPECT_EQ(run(ctx), JobResponse::Error);
    EXPECT_TRUE(std::filesystem::exists(repository() + "/kept"));
    EXPECT_FALSE(std::filesystem::exists(repository() + "/@data"));
    EXPECT_FALSE(std::filesystem::exists(dir_.file("@data")));
    EXPECT_FALSE(ctx.getBackupError().exception.empty());
    SystemDB::removeBackupRestoreEvent(event);
  }
  std::filesystem::current_path(before);
}

}  // namespace
