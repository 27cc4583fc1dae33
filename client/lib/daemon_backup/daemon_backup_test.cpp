// Whole backups run by the daemon program: from "backup_now" through the job chain on the stand-in Mac, the device
// host and the engine worker to the service's finish, and what was stored restored again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

#include <tolvkit/testing/eventually.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/open_to_others.h>
#include <tolvkit/testing/temp_dir.h>

#include <korvi-daemon/testing/backed_world.h>
#include <korvi-daemon/testing/daemon_backup_road.h>
#include <korvi-daemon/testing/json_text.h>
#include <korvi-daemon/testing/restored_image.h>
#include <korvi-daemon/testing/sqlite_peer.h>

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

using korvi::testing::BackedWorld;
using korvi::testing::DaemonBackupRoad;
using korvi::testing::DaemonRun;
using tolvkit::testing::eventually;

constexpr uint64_t kRunningTask = 9001;
constexpr int64_t kVersion = 6;
constexpr uint64_t kResult = 77;
constexpr uint64_t kRestoreTask = 9002;
// A whole run on a loaded machine: the snapshots, two copies through the device host and the worker's uploads.
constexpr std::chrono::minutes kRunBound{8};

class DaemonBackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = DaemonBackupRoad::cannotRunReason();
    if (!why.empty()) GTEST_SKIP() << why;
    road_ = std::make_unique<DaemonBackupRoad>();
  }

  std::unique_ptr<DaemonBackupRoad> road_;
};

// "backup_now" queues the policy's backup; the service registers it, lists it running with the token of a new dedup
// task, and the chain runs to the finish: the device record precedes the finish, which reports the run complete.
// Each stored image restores as the disk the device host published for it and holds its volumes' files; a restore
// task the service then lists runs through the file-restore handler and is removed as done.
TEST_F(DaemonBackupTest, ABackupNowRunsToACompleteFinishAndItsImagesRestoreAsTheirDisks) {
  DaemonBackupRoad& road = *road_;
  const tolvkit::AuthInfo task = DaemonBackupRoad::newTask("road-target");
  road.answerStart(kRunningTask, kVersion, kResult);
  road.answerFinish(2);
  const std::unique_ptr<DaemonRun> daemon = road.start();
  ASSERT_TRUE(road.awaitReady(*daemon)) << daemon->stderrText();

  ASSERT_TRUE(road.ask(R"({"action": "backup_now"})"));
  ASSERT_TRUE(eventually([&] { return !road.bodies(DaemonBackupRoad::kStartPath).empty(); }, kRunBound))
      << road.logText();
  Json::Value tasks(Json::arrayValue);
  tasks.append(DaemonBackupRoad::runningBackup(kRunningTask, kVersion, kResult, task.dedupToken));
  road.setRunningTasks(tasks);
  road.pullRunningTasks();

  ASSERT_TRUE(eventually([&] { return !road.bodies(DaemonBackupRoad::kFinishPath).empty(); }, kRunBound))
      << road.logText();
  const std::vector<Json::Value> finishes = road.bodies(DaemonBackupRoad::kFinishPath);
  ASSERT_EQ(finishes.size(), 1u);
  EXPECT_EQ(finishes[0]["client_status"], 2) << finishes[0].toStyledString() << road.logText();
  EXPECT_EQ(finishes[0]["device_id"].asUInt64(), DaemonBackupRoad::kDevice);
  EXPECT_EQ(finishes[0]["version_id"].asInt64(), kVersion);
  EXPECT_FALSE(finishes[0].isMember("errno"));
  const std::vector<Json::Value> specs = road.bodies(DaemonBackupRoad::kDeviceRecordPath);
  ASSERT_FALSE(specs.empty());
  EXPECT_EQ(specs.back()["running_task_id"].asUInt64(), kRunningTask);
  // The service heard the run in its order: registered once, its base objects asked for, the device record
  // reported just before the one finish.
  std::vector<std::string> calls;
  for (const Json::Value& request : road.service().log()) {
    const std::string path = request["path"].asString();
    for (const char* step : {DaemonBackupRoad::kStartPath, DaemonBackupRoad::kBaseObjectPath,
                             DaemonBackupRoad::kDeviceRecordPath, DaemonBackupRoad::kFinishPath}) {
      if (path == step) calls.push_back(path);
    }
  }
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(calls[0], DaemonBackupRoad::kStartPath);
  EXPECT_EQ(calls[1], DaemonBackupRoad::kBaseObjectPath);
  EXPECT_EQ(calls[calls.size() - 2], DaemonBackupRoad::kDeviceRecordPath);
  EXPECT_EQ(calls.back(), DaemonBackupRoad::kFinishPath);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), DaemonBackupRoad::kStartPath), 1);

  // Each image the run reported restores as the disk the device host published for it, extent by extent, and its
  // volumes hold what the world's volumes held: the group's two members and the stand-alone volume.
  const Json::Value images = specs.back()["snapshot_info"]["device_spec"]["images"];
  const std::vector<std::string> mirrors = road.mirrors();
  ASSERT_EQ(images.size(), 2u) << specs.back().toStyledString();
  ASSERT_EQ(mirrors.size(), 2u);
  const std::map<std::string, std::string> sources = {{"Macintosh HD", BackedWorld::kSystem},
                                                      {"Macintosh HD - Data", BackedWorld::kData},
                                                      {DaemonBackupRoad::kVolumeName, DaemonBackupRoad::kVolume}};
  std::vector<std::string> compared;
  const tolvkit::testing::TempDir scratch;
  const auto stream = DaemonBackupRoad::restoreStream();
  for (Json::ArrayIndex i = 0; i < images.size(); ++i) {
    const std::string name = images[i]["image_name"].asString();
    SCOPED_TRACE(name);
    EXPECT_EQ(name.rfind("17/345/6/", 0), 0u) << "an image of another version";
    const std::string restored = scratch.file("restored-" + std::to_string(i) + ".img");
    ASSERT_EQ(korvi::testing::restoreToSparseFile(stream, name, restored), "");
    std::vector<std::string> differences;
    for (const std::string& mirror : mirrors) differences.push_back(korvi::testing::compareExtents(restored, mirror));
    EXPECT_EQ(std::count(differences.begin(), differences.end(), ""), 1) << differences[0] << " / " << differences[1];

    korvi::testing::MountedImage mounted(restored, scratch.file("inspect"));
    ASSERT_TRUE(mounted.ok()) << mounted.error();
    const Json::Value description =
        korvi::testing::jsonOf(tolvkit::testing::readFile(mounted.path() + "/.standin-container.json"));
    for (const Json::Value& volume : description["volumes"]) {
      const auto source = sources.find(volume["name"].asString());
      if (source == sources.end()) continue;
      EXPECT_EQ(korvi::testing::treeDifference(road.world().files(source->second),
                                               mounted.path() + "/" + volume["identifier"].asString()),
                "")
          << source->first;
      compared.push_back(source->first);
    }
  }
  std::sort(compared.begin(), compared.end());
  EXPECT_EQ(compared, (std::vector<std::string>{"Macintosh HD", "Macintosh HD - Data", DaemonBackupRoad::kVolumeName}));

  // The run's activity log: complete (1102).
  korvi::testing::SqlitePeer logs(road.folders().workingSpace + "/log-db.sqlite");
  // Nothing the run left on the cache volume (the disk caches, the repository) is open to other users.
  korvi::testing::SqlitePeer settings(road.folders().workingSpace + "/system-db.sqlite");
  const std::vector<std::string> mounts =
      settings.rows("SELECT value FROM system_table WHERE key = 'cache_volume_mount_path';");
  ASSERT_EQ(mounts.size(), 1u);
  EXPECT_EQ(tolvkit::testing::openToOthers(road.mac().root() + mounts[0]), "");
  EXPECT_EQ(logs.rows("SELECT type FROM log_table WHERE type IN (1102, 1103, 1104, 1108);"),
            std::vector<std::string>{"1102"});

  // A restore task the service then lists for the version runs through the file-restore handler, which starts its
  // two workers, and is removed as done.
  Json::Value restore(Json::objectValue);
  restore["id"] = Json::UInt64(kRestoreTask);
  restore["type"] = 2;
  restore["device_id"] = Json::UInt64(DaemonBackupRoad::kDevice);
  restore["version_id"] = Json::Int64(kVersion);
  restore["status"] = 1;
  restore["file_restore_task"]["running_task_id"] = Json::UInt64(kRestoreTask);
  restore["file_restore_task"]["destination"] = "/Users/tester/Restored";
  Json::Value restores(Json::arrayValue);
  restores.append(restore);
  road.setRunningTasks(restores);
  road.pullRunningTasks();
  ASSERT_TRUE(
      eventually([&] { return logs.rows("SELECT type FROM log_table WHERE type = 1201;").size() == 1; }, kRunBound))
      << road.logText();
  // The two workers run on threads of their own: either may log last.
  for (const char* line : {"FileRestoreDownloadWorker: start to run", "FileRestoreWriteFileWorker: start to run",
                           "FileRestoreDownloadWorker: stop", "FileRestoreWriteFileWorker: stop"}) {
    EXPECT_TRUE(eventually([&] { return contains(road.logText(), line); })) << line << "\n" << road.logText();
  }
  korvi::testing::SqlitePeer system(road.folders().workingSpace + "/system-db.sqlite");
  EXPECT_TRUE(eventually([&] { return system.rows("SELECT * FROM backup_restore_event_table;").empty(); }))
      << road.logText();

  const int exit = daemon->kill(SIGTERM);
  ASSERT_TRUE(WIFEXITED(exit)) << exit << daemon->stderrText();
  EXPECT_EQ(WEXITSTATUS(exit), 0);
}

}  // namespace
