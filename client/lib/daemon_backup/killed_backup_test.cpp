// Backups of the daemon program killed (SIGKILL) at the points a run can stop at, and the next start resuming them:
// after the snapshot row is stored, while the stream is being waited for, while a container is being made on the
// run's own virtual disk and in the middle of the images (the copy writing to the disk); then two kills in a row,
// after which the stored resume is not trusted; and once the service recorded a run's finish, after which the task
// ends as the service recorded it. A command the killed daemon ran on its own disk waits on the disk's answer: the
// next start ends it and sweeps the disk, serving within its bound, and leaves none of it running. One world and one
// pair of stand-ins for each test: each run after a kill ends complete before the next one starts, so that the
// abnormal exits do not add up.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <json/reader.h>
#include <json/value.h>

#include <tolvkit/platform/process_lineage.h>
#include <tolvkit/process/leftovers.h>
#include <tolvkit/testing/cloud_standin.h>
#include <tolvkit/testing/eventually.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/temp_dir.h>

#include <korvi-daemon/backup/image_name.h>
#include <korvi-daemon/mac-utils/executor.h>
#include <korvi-daemon/snapshot/snapshot_runner.h>
#include <korvi-daemon/testing/daemon_backup_road.h>
#include <korvi-daemon/testing/restored_image.h>
#include <korvi-daemon/testing/sqlite_peer.h>

// Named: the folder's tests share one unity source.
namespace killed_backup {

using korvi::testing::DaemonBackupRoad;
using korvi::testing::DaemonRun;
using tolvkit::testing::CloudStandin;
using tolvkit::testing::eventually;

constexpr std::chrono::minutes kRunBound{8};
constexpr const char* kStreamPath = "/umbrixa/backup/v1/stream";
constexpr const char* kCheckpointPath = "/umbrixa/backup/v1/stream/checkpoint";
constexpr const char* kProgressPath = "/agent-backup/v1/device/345/progress";
constexpr const char* kStreamOpened = ", force reference: ";

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Counted from `from` on.
size_t occurrences(const std::string& text, const std::string& part, size_t from = 0) {
  size_t count = 0;
  for (size_t at = text.find(part, from); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// The cache folders the preparation built anew (or cloned) in `log`, from `from` on.
std::vector<std::string> builtCacheFolders(const std::string& log, size_t from = 0) {
  std::vector<std::string> folders;
  for (const char* line : {"new cache folder, cache path '", "tried clone from '"}) {
    for (size_t at = log.find(line, from); at != std::string::npos; at = log.find(line, at + 1)) {
      size_t start = at + std::strlen(line);
      // A clone names its base first, then the folder it builds.
      if (line[0] == 't') start = log.find("' to '", start) + std::strlen("' to '");
      folders.push_back(log.substr(start, log.find('\'', start) - start));
    }
  }
  return folders;
}

Json::Value holdRule(const std::string& path, int skip = 0) {
  Json::Value rule(Json::objectValue);
  rule["method"] = "POST";
  rule["path"] = path;
  rule["hold"] = true;
  rule["skip"] = skip;
  return rule;
}

// Where a run is killed.
enum class KillPoint { SnapshotStored, WaitingForStream, CreatingContainer, MidImage };

// The next start serves within this, whatever the killed daemon's commands were doing.
constexpr std::chrono::seconds kServingBound{60};

// The processes that daemon `pid` started and that still run, but for those that detached on purpose (the device
// host kextload starts).
std::vector<tolvkit::process::Leftover> commandsOf(int pid) {
  std::vector<tolvkit::process::Leftover> found;
  for (const auto& process : tolvkit::process::markedProcesses(Executor::kCommandMark)) {
    if (process.starter == pid && !process.detached) found.push_back(process);
  }
  return found;
}

std::string describe(const std::vector<tolvkit::process::Leftover>& processes) {
  std::string text;
  for (const auto& process : processes) text += std::to_string(process.pid) + " " + process.command + "\n";
  return text;
}

// Lines the world's slowed createContainer wrote so far, each once it synced a step through the disk.
size_t formatSteps() {
  const char* world = std::getenv("KORVI_MACOS_WORLD");
  if (world == nullptr) return 0;
  std::error_code ignored;
  const std::string path = std::string(world) + "/format-progress";
  if (!std::filesystem::exists(path, ignored)) return 0;
  return occurrences(tolvkit::testing::readFile(path), "\n");
}

// For a run that never reached its point: the bytes each of the world's containers has left and its largest files by
// the bytes they take (a disk's sparse image takes only what was written to it), snapshots aside.
std::string containerSpace(const Json::Value& world) {
  namespace fs = std::filesystem;
  std::string report;
  for (const Json::Value& container : world["containers"]) {
    const std::string top = container["backing"]["top"].asString();
    if (top.empty() || container["backing"]["device"].asBool()) continue;
    std::error_code error;
    const fs::space_info space = fs::space(top, error);
    report += container["reference"].asString() + " has " +
              (error ? error.message() : std::to_string(space.available)) + " bytes left; its largest files:\n";
    std::vector<std::pair<uintmax_t, std::string>> files;
    fs::recursive_directory_iterator it(top, fs::directory_options::skip_permission_denied, error);
    for (const fs::recursive_directory_iterator end; !error && it != end; it.increment(error)) {
      struct stat info {};
      if (it->path().filename() == ".snapshots") it.disable_recursion_pending();
      if (::lstat(it->path().c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
        files.emplace_back(static_cast<uintmax_t>(info.st_blocks) * 512, it->path().string());
      }
    }
    std::sort(files.rbegin(), files.rend());
    if (files.size() > 8) files.resize(8);
    for (const auto& [taken, path] : files) report += "  " + std::to_string(taken) + " " + path + "\n";
  }
  return report;
}

class KilledBackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = DaemonBackupRoad::cannotRunReason();
    if (!why.empty()) GTEST_SKIP() << why;
    road_ = std::make_unique<DaemonBackupRoad>();
    road_->answerFinish(2);
  }

  // The names of every snapshot the world's volumes hold.
  std::set<std::string> snapshots() {
    std::set<std::string> names;
    const Json::Value world = road_->mac().world();
    for (const Json::Value& container : world["containers"]) {
      for (const Json::Value& volume : container["volumes"]) {
        for (const Json::Value& snapshot : volume["snapshots"]) names.insert(snapshot["name"].asString());
      }
    }
    return names;
  }

  // The disks the device host publishes now, from the list it keeps for the world's tools.
  static size_t publishedDisks() {
    const char* world = std::getenv("KORVI_MACOS_WORLD");
    if (world == nullptr) return 0;
    Json::Value list;
    std::istringstream text(tolvkit::testing::readFile(std::string(world) + "/kext-devices.json"));
    Json::CharReaderBuilder reader;
    std::string errors;
    if (!Json::parseFromStream(reader, text, &list, &errors)) return 0;
    return list["disks"].size();
  }

  std::vector<std::string> rows(const std::string& database, const std::string& sql) {
    korvi::testing::SqlitePeer peer(road_->folders().workingSpace + "/" + database);
    peer.exec("PRAGMA busy_timeout = 10000");  // the running daemon writes it too
    return peer.rows(sql);
  }

  // Starts the program and waits until it is in line with the service.
  std::unique_ptr<DaemonRun> start() {
    std::unique_ptr<DaemonRun> daemon = road_->start();
    EXPECT_TRUE(road_->awaitReady(*daemon, kRunBound, kServingBound)) << daemon->waitReport() << "\n"
                                                                      << daemon->stderrText();
    return daemon;
  }

  // Queues a backup of version `version` as running task `id`, which the service lists with `token` once it was
  // registered.
  void backupNow(uint64_t id, int64_t version, const std::string& token) {
    const size_t started = road_->bodies(DaemonBackupRoad::kStartPath).size();
    road_->answerStart(id, version, id + 1000);
    ASSERT_TRUE(road_->ask(R"({"action": "backup_now"})"));
    ASSERT_TRUE(eventually([&] { return road_->bodies(DaemonBackupRoad::kStartPath).size() > started; }, kRunBound))
        << road_->logText();
    listRunning(id, version, token);
  }
  void listRunning(uint64_t id, int64_t version, const std::string& token) {
    Json::Value tasks(Json::arrayValue);
    tasks.append(DaemonBackupRoad::runningBackup(id, version, id + 1000, token));
    road_->setRunningTasks(tasks);
    road_->pullRunningTasks();
  }

  // The service hands running task `id` of version `version` a new token once it was asked to resume the lost stream.
  void renewTokenOnResume(uint64_t id, int64_t version) {
    Json::Value renewed = CloudStandin::replyRule(DaemonBackupRoad::kRunningTasksPath, 200, "", -1);
    renewed.removeMember("body");
    renewed["json"]["data"]["running_tasks"].append(
        DaemonBackupRoad::runningBackup(id, version, id + 1000, DaemonBackupRoad::newTask("road-target").dedupToken));
    renewed["after"]["path"] = DaemonBackupRoad::kResumePath;
    road_->service().script(renewed);
  }

  // Waits for `finishes` finish reports in all.
  void awaitFinishes(size_t finishes) {
    ASSERT_TRUE(eventually([&] { return road_->bodies(DaemonBackupRoad::kFinishPath).size() >= finishes; }, kRunBound))
        << road_->logText();
  }

  // Each image the last device record names restores as a disk the device host published for it during the run: the
  // writes its mirror recorded, over the image's previous version when the copy was incremental. Keeps the restored
  // images as the previous versions of the next run.
  void expectImagesRestoreAsTheirDisks(const std::vector<std::string>& mirrorsBefore) {
    const std::vector<Json::Value> specs = road_->bodies(DaemonBackupRoad::kDeviceRecordPath);
    ASSERT_FALSE(specs.empty());
    const Json::Value images = specs.back()["snapshot_info"]["device_spec"]["images"];
    ASSERT_EQ(images.size(), 2u) << specs.back().toStyledString();
    std::vector<std::string> mirrors;
    for (const std::string& mirror : road_->mirrors()) {
      if (std::find(mirrorsBefore.begin(), mirrorsBefore.end(), mirror) == mirrorsBefore.end()) {
        mirrors.push_back(mirror);
      }
    }
    const tolvkit::AuthInfo account(DaemonBackupRoad::kAccount, DedupEngine::testing::standinSigningKeys().first,
                                    DaemonBackupRoad::kSession, "", 3, 0);
    const auto stream = DedupEngine::API::Restore::createStream(account, {DaemonBackupRoad::kPassword, ""});
    for (const Json::Value& image : images) {
      const std::string name = image["image_name"].asString();
      SCOPED_TRACE(name);
      const std::string key = ImageHelper::getImageUUID(name);
      const std::string restored = scratch_.file(key + ".restored");
      ASSERT_EQ(korvi::testing::restoreToSparseFile(stream, name, restored), "");
      std::string differences;
      bool matched = false;
      for (const std::string& mirror : mirrors) {
        // A full copy's disk started empty; an incremental one's held the previous version.
        std::string failure = korvi::testing::compareExtents(mirror, restored);
        const auto previous = previousVersions_.find(key);
        if (!failure.empty() && previous != previousVersions_.end()) {
          const std::string expected = scratch_.file(key + ".expected");
          std::filesystem::remove(expected);
          failure = korvi::testing::overlayExtents(previous->second, expected);
          if (failure.empty()) failure = korvi::testing::overlayExtents(mirror, expected);
          if (failure.empty()) failure = korvi::testing::compareExtents(expected, restored);
        }
        if (failure.empty()) {
          matched = true;
          break;
        }
        differences += mirror + ": " + failure + "\n";
      }
      EXPECT_TRUE(matched) << differences;
      const std::string kept = scratch_.file(key + ".previous");
      std::filesystem::rename(restored, kept);
      previousVersions_[key] = kept;
    }
  }

  tolvkit::testing::TempDir scratch_;
  std::map<std::string, std::string> previousVersions_;
  std::unique_ptr<DaemonBackupRoad> road_;
};

// Each kill point in turn, each run resumed by the next start and ended complete: the killed run's virtual disks
// swept, the event back, the stored snapshot re-mapped instead of a new one taken; where the run had its resume
// row, the first attempt reports progress and waits, the lost stream is resumed at the service and the new token
// starts a new stream, the images reopen at a higher sequence. Then two kills in a row drop the resume.
TEST_F(KilledBackupTest, KilledRunsResumeAtTheNextStartAndTwoKillsInARowCancel) {
  DaemonBackupRoad& road = *road_;
  CloudStandin& service = road.service();
  CloudStandin& storage = road.storage();
  std::unique_ptr<DaemonRun> daemon = start();
  ASSERT_FALSE(HasFatalFailure());

  struct Case {
    KillPoint point;
    const char* name;
  };
  const Case cases[] = {{KillPoint::SnapshotStored, "after the snapshot row is stored"},
                        {KillPoint::WaitingForStream, "while waiting for the stream"},
                        {KillPoint::CreatingContainer, "while a container is made on the run's disk"},
                        {KillPoint::MidImage, "in the middle of the images"}};
  uint64_t id = 9100;
  int64_t version = 10;
  size_t finishes = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    ++version;
    const std::set<std::string> before = snapshots();
    const std::vector<std::string> mirrorsBefore = road.mirrors();
    const std::string firstToken = DaemonBackupRoad::newTask("road-target").dedupToken;
    std::string held;
    const size_t streams = storage.requests(kStreamPath).size();
    const size_t logAtStart = road.logText().size();
    const size_t specs = road.bodies(DaemonBackupRoad::kDeviceRecordPath).size();
    if (c.point == KillPoint::SnapshotStored) held = service.script(holdRule(DaemonBackupRoad::kDeviceRecordPath));
    if (c.point == KillPoint::WaitingForStream) held = storage.script(holdRule(kStreamPath));
    // Mid-image is a state, not a held reply: the second image opened in the stream and its disk published and
    // taking the copy's writes (a held opening would come before the disk is published, leaving nothing to sweep).
    // The world's copy is slowed for it, so that the image cannot finish between that state and the kill.
    if (c.point == KillPoint::MidImage) road.mac().editWorld([](Json::Value& world) { world["asr"]["pace"] = 0.2; });
    // Mid-image, the service also wants a new repository for the run: made by the first attempt, it must stay
    // for the attempt that resumes into it.
    if (c.point == KillPoint::MidImage) {
      service.script(
          CloudStandin::replyRule(DaemonBackupRoad::kBaseObjectPath, 200, R"({"data": {"recreate_repo": true}})", -1));
    }
    // The format of the run's disk is slowed likewise, each step synced through the disk, so that the kill finds the
    // tool writing through the disk the daemon serves.
    const size_t formatted = formatSteps();
    if (c.point == KillPoint::CreatingContainer) {
      road.mac().editWorld([](Json::Value& world) { world["format"]["pace"] = 0.3; });
    }
    backupNow(id, version, firstToken);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(eventually(
        [&] {
          switch (c.point) {
            case KillPoint::SnapshotStored: return road.bodies(DaemonBackupRoad::kDeviceRecordPath).size() > specs;
            case KillPoint::WaitingForStream: return storage.requests(kStreamPath).size() > streams;
            case KillPoint::CreatingContainer: return formatSteps() > formatted;
            case KillPoint::MidImage: {
              // The stream logs each image it opens once; the storage may hear of one opening more than once. The
              // copy writes to the disk then.
              if (occurrences(road.logText(), kStreamOpened, logAtStart) < 2 || publishedDisks() == 0) return false;
              const auto running = commandsOf(daemon->pid());
              return std::any_of(running.begin(), running.end(), [](const auto& p) { return p.command == "asr"; });
            }
          }
          return false;
        },
        kRunBound))
        << containerSpace(road.mac().world()) << road.logText();
    const std::set<std::string> taken = snapshots();
    ASSERT_TRUE(std::any_of(taken.begin(), taken.end(), [&](const std::string& name) {
      return before.count(name) == 0;
    })) << "the run took no snapshot";
    const std::vector<std::string> snapshotRows =
        rows("system-db.sqlite", "SELECT id FROM snapshot_table WHERE version_id = " + std::to_string(version));
    ASSERT_EQ(snapshotRows.size(), 1u);
    const bool resumable = c.point != KillPoint::SnapshotStored;
    EXPECT_EQ(rows("system-db.sqlite", "SELECT running_task_id FROM resume_info_table").size(), resumable ? 1u : 0u);

    const bool onTheDisk = c.point == KillPoint::CreatingContainer || c.point == KillPoint::MidImage;
    const int killedPid = daemon->pid();
    if (c.point == KillPoint::CreatingContainer) {
      // Stopped first, so that the kill finds the format waiting on the disk for the daemon's answer.
      ASSERT_EQ(0, ::kill(killedPid, SIGSTOP));
      EXPECT_TRUE(eventually([&] {
        const auto running = commandsOf(killedPid);
        return std::any_of(running.begin(), running.end(), [](const auto& p) {
          return p.command == "diskutil" && tolvkit::platform::processState(p.pid) == 'D';
        });
      })) << describe(commandsOf(killedPid));
    }
    const size_t publishedAtKill = publishedDisks();
    if (onTheDisk) {
      // The daemon's tool is at work on the disk: "diskutil apfs createContainer", "asr restore".
      const auto running = commandsOf(killedPid);
      const char* tool = c.point == KillPoint::CreatingContainer ? "diskutil" : "asr";
      EXPECT_TRUE(std::any_of(running.begin(), running.end(), [&](const auto& p) { return p.command == tool; }))
          << describe(running);
    }
    daemon->kill(SIGKILL);
    if (c.point == KillPoint::MidImage) road.mac().editWorld([](Json::Value& world) { world.removeMember("asr"); });
    if (c.point == KillPoint::CreatingContainer) {
      road.mac().editWorld([](Json::Value& world) { world.removeMember("format"); });
    }
    if (!held.empty()) (c.point == KillPoint::SnapshotStored ? service : storage).release(held);
    const std::string killedLog = road.logText();
    const size_t resumes = road.bodies(DaemonBackupRoad::kResumePath).size();
    const size_t progress = road.bodies(kProgressPath).size();
    if (resumable) renewTokenOnResume(id, version);
    daemon = start();
    ASSERT_FALSE(HasFatalFailure());
    // Nothing the killed daemon started outlives the next start's sweeps.
    EXPECT_TRUE(eventually([&] { return commandsOf(killedPid).empty(); }, kServingBound))
        << describe(commandsOf(killedPid));
    road.pullRunningTasks();
    if (resumable) {
      // The service's notification of the renewed task, which the first attempts' stream waits for.
      ASSERT_TRUE(eventually([&] { return road.bodies(DaemonBackupRoad::kResumePath).size() > resumes; }, kRunBound))
          << road.logText();
      road.pullRunningTasks();
    }
    awaitFinishes(++finishes);

    const std::string log = road.logText().substr(killedLog.size());
    const Json::Value finish = road.bodies(DaemonBackupRoad::kFinishPath).back();
    EXPECT_EQ(finish["client_status"], 2) << finish.toStyledString() << log;
    EXPECT_EQ(finish["version_id"].asInt64(), version);
    EXPECT_TRUE(contains(log, "running file still exist")) << log;
    EXPECT_TRUE(contains(log, ".-remapSnapshot done")) << log;
    EXPECT_FALSE(contains(log, ".-runSnapshot")) << log;
    EXPECT_EQ(snapshots(), taken) << "no new snapshot, none of the killed attempt's lost";
    EXPECT_EQ(rows("system-db.sqlite", "SELECT id FROM snapshot_table WHERE version_id = " + std::to_string(version)),
              snapshotRows);
    // Removed once the finish was reported.
    EXPECT_TRUE(
        eventually([&] { return rows("system-db.sqlite", "SELECT running_task_id FROM resume_info_table").empty(); }));
    if (resumable) {
      EXPECT_TRUE(contains(log, "service abnormally exit, return event to wait for a while")) << log;
      EXPECT_GT(road.bodies(kProgressPath).size(), progress);
      const std::vector<Json::Value> resumeBodies = road.bodies(DaemonBackupRoad::kResumePath);
      ASSERT_EQ(resumeBodies.size(), resumes + 1);
      EXPECT_EQ(resumeBodies.back()["backup_token"].asString(), firstToken);
      EXPECT_EQ(resumeBodies.back()["running_task_id"].asUInt64(), id);
      // The killed attempt's stream and the resumed attempt's own, opened with the new token.
      EXPECT_GE(storage.requests(kStreamPath).size(), streams + 2) << log;
    }
    // The disks the killed run left published are swept by the next start.
    if (onTheDisk) {
      EXPECT_GT(publishedAtKill, 0u);
    }
    if (publishedAtKill > 0) {
      EXPECT_TRUE(contains(log, "not track, remove it")) << log;
    }
    if (c.point == KillPoint::CreatingContainer) {
      // The format waited on the disk when its daemon was killed: the next start ended it first of all.
      EXPECT_TRUE(contains(log, "(diskutil) an earlier run of the service left")) << log;
    }
    if (c.point == KillPoint::MidImage) {
      // The image the killed attempt completed keeps its cache folder; only the unfinished one's is built again.
      const std::vector<std::string> killedFolders = builtCacheFolders(killedLog, logAtStart);
      const std::vector<std::string> resumedFolders = builtCacheFolders(log);
      ASSERT_EQ(killedFolders.size(), 2u) << killedLog.substr(logAtStart);
      ASSERT_EQ(resumedFolders.size(), 1u) << log;
      EXPECT_NE(std::find(killedFolders.begin(), killedFolders.end(), resumedFolders[0]), killedFolders.end());
      for (const std::string& folder : killedFolders) EXPECT_TRUE(std::filesystem::is_directory(folder)) << folder;
      EXPECT_TRUE(contains(killedLog.substr(logAtStart), "create new dedup repo")) << killedLog.substr(logAtStart);
      EXPECT_TRUE(contains(log, "the resumed run already wrote to it")) << log;
      EXPECT_FALSE(contains(log, "create new dedup repo")) << log;
      // An image the killed attempt had opened is opened again as the next in its sequence; a first opening
      // carries none.
      const Json::Value images =
          road.bodies(DaemonBackupRoad::kDeviceRecordPath).back()["snapshot_info"]["device_spec"]["images"];
      int reopened = 0;
      for (const Json::Value& image : images) reopened += contains(image["image_name"].asString(), "_{") ? 1 : 0;
      EXPECT_GE(reopened, 1) << images.toStyledString();
    }
    expectImagesRestoreAsTheirDisks(mirrorsBefore);
    // The daemon's snapshots of earlier versions went with the run's rotation: of the daemon's, only the run's own
    // remain; the world's own are untouched.
    const std::set<std::string> after = snapshots();
    for (const std::string& name : after) {
      const bool daemons = name.rfind(kSnapshotNamePrefix, 0) == 0;
      EXPECT_TRUE(daemons ? before.count(name) == 0 && taken.count(name) != 0 : before.count(name) != 0) << name;
    }
    for (const std::string& name : before) {
      if (name.rfind(kSnapshotNamePrefix, 0) != 0) {
        EXPECT_TRUE(after.count(name) != 0) << name;
      }
    }
    service.clearScript();
    road.answerFinish(2);
  }

  // Two kills in a row: the second start does not trust the stored resume, drops it and cancels the run.
  ++id;
  ++version;
  const std::string token = DaemonBackupRoad::newTask("road-target").dedupToken;
  const size_t checkpoints = storage.requests(kCheckpointPath).size();
  const std::string midImage = storage.script(holdRule(kCheckpointPath));
  backupNow(id, version, token);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(eventually([&] { return storage.requests(kCheckpointPath).size() > checkpoints; }, kRunBound))
      << road.logText();
  daemon->kill(SIGKILL);
  storage.release(midImage);
  const size_t progress = road.bodies(kProgressPath).size();
  const std::string waiting = service.script(holdRule(kProgressPath));
  daemon = start();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(eventually([&] { return road.bodies(kProgressPath).size() > progress; }, kRunBound)) << road.logText();
  daemon->kill(SIGKILL);
  service.release(waiting);
  const std::string killedLog = road.logText();
  daemon = start();
  ASSERT_FALSE(HasFatalFailure());
  road.pullRunningTasks();
  awaitFinishes(++finishes);
  const std::string log = road.logText().substr(killedLog.size());
  const Json::Value finish = road.bodies(DaemonBackupRoad::kFinishPath).back();
  EXPECT_EQ(finish["client_status"], 5) << finish.toStyledString() << log;
  EXPECT_EQ(finish["exception"].asString(), "Korvi::Agent::ServiceAbnormallyExit");
  EXPECT_EQ(finish["version_id"].asInt64(), version);
  EXPECT_EQ(occurrences(log, "abnormally_exit_times: 2"), 1u) << log;
  EXPECT_EQ(rows("log-db.sqlite", "SELECT type FROM log_table WHERE type = 7086").size(), 1u);
  // Removed once the finish was reported.
  EXPECT_TRUE(
      eventually([&] { return rows("system-db.sqlite", "SELECT running_task_id FROM resume_info_table").empty(); }));

  const int exit = daemon->kill(SIGTERM);
  EXPECT_TRUE(WIFEXITED(exit)) << exit;
}

// Killed once the service recorded the run's complete finish: while the daemon waited for the answer, the service
// then ending the task, and once the answer was stored with the event's row left, the service still listing the task
// (its list not yet in line). Each time the next start ends the killed task as complete, neither running it again
// nor reporting another outcome for it, and logs no failure; then the next backup completes. (A task the service
// still lists whose answer the daemon never heard runs again and reports again, as the resumed runs above.)
TEST_F(KilledBackupTest, KilledOnceTheServiceRecordedTheFinishTheTaskEndsCompleteAndTheNextBackupCompletes) {
  DaemonBackupRoad& road = *road_;
  CloudStandin& service = road.service();
  std::unique_ptr<DaemonRun> daemon = start();
  ASSERT_FALSE(HasFatalFailure());
  enum class Left { AwaitingTheAnswerTaskEnded, TheAnswerStoredTaskListed };
  struct Case {
    Left left;
    const char* name;
  };
  const Case cases[] = {
      {Left::AwaitingTheAnswerTaskEnded, "awaiting the answer, the service ended the task"},
      {Left::TheAnswerStoredTaskListed, "the answer stored, the service still lists the task"},
  };
  uint64_t id = 9300;
  int64_t version = 30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    ++version;
    service.clearScript();
    Json::Value heldFinish =
        CloudStandin::replyRule(DaemonBackupRoad::kFinishPath, 200, R"({"data":{"backup_status":2}})", 1);
    heldFinish["hold"] = true;
    const std::string held = service.script(heldFinish);
    road.answerFinish(2);
    const size_t finishes = road.bodies(DaemonBackupRoad::kFinishPath).size();
    backupNow(id, version, DaemonBackupRoad::newTask("road-target").dedupToken);
    ASSERT_FALSE(HasFatalFailure());
    awaitFinishes(finishes + 1);
    ASSERT_EQ(road.bodies(DaemonBackupRoad::kFinishPath).back()["client_status"], 2) << road.logText();
    daemon->kill(SIGKILL);
    service.release(held);
    if (c.left == Left::TheAnswerStoredTaskListed) {
      // What a kill after the answer leaves: the answer in the snapshot record, the clean-up done, the event's row
      // not yet removed.
      korvi::testing::SqlitePeer peer(road.folders().workingSpace + "/system-db.sqlite");
      peer.exec("UPDATE snapshot_table SET status = 'complete' WHERE version_id = " + std::to_string(version));
      peer.exec("DELETE FROM resume_info_table");
      peer.exec("UPDATE system_table SET value = '0' WHERE key = 'abnormally_exit_times'");
    }
    if (c.left == Left::AwaitingTheAnswerTaskEnded) {
      road.setRunningTasks(Json::Value(Json::arrayValue));
    } else {
      // The stream of a run with no resume row is a new one: the service lists the task with a new token.
      Json::Value tasks(Json::arrayValue);
      tasks.append(
          DaemonBackupRoad::runningBackup(id, version, id + 1000, DaemonBackupRoad::newTask("road-target").dedupToken));
      road.setRunningTasks(tasks);
    }

    const size_t killedLog = road.logText().size();
    daemon = start();
    ASSERT_FALSE(HasFatalFailure());
    road.pullRunningTasks();
    ASSERT_TRUE(eventually(
        [&] { return rows("system-db.sqlite", "SELECT id FROM backup_restore_event_table").empty(); }, kRunBound))
        << road.logText().substr(killedLog);
    // Ended as the service recorded it, neither run nor reported again.
    const std::string log = road.logText().substr(killedLog);
    const std::vector<Json::Value> reported = road.bodies(DaemonBackupRoad::kFinishPath);
    EXPECT_EQ(reported.size(), finishes + 1) << reported.back().toStyledString() << log;
    EXPECT_TRUE(contains(log, "Backup ended by its earlier attempt's report")) << log;
    EXPECT_FALSE(contains(log, "CreateStreamJob")) << log;
    EXPECT_TRUE(rows("system-db.sqlite", "SELECT running_task_id FROM resume_info_table").empty());
    // Where the daemon heard the service's answer, the record holds it.
    if (c.left != Left::AwaitingTheAnswerTaskEnded) {
      EXPECT_EQ(
          rows("system-db.sqlite", "SELECT status FROM snapshot_table WHERE version_id = " + std::to_string(version)),
          std::vector<std::string>{"complete"});
    }
  }

  // The next backup completes, and the activity log holds no failed or cancelled run.
  service.clearScript();
  road.answerFinish(2);
  const size_t finishes = road.bodies(DaemonBackupRoad::kFinishPath).size();
  backupNow(++id, ++version, DaemonBackupRoad::newTask("road-target").dedupToken);
  ASSERT_FALSE(HasFatalFailure());
  awaitFinishes(finishes + 1);
  const Json::Value next = road.bodies(DaemonBackupRoad::kFinishPath).back();
  EXPECT_EQ(next["client_status"], 2) << next.toStyledString() << road.logText();
  EXPECT_EQ(next["version_id"].asInt64(), version);
  EXPECT_EQ(rows("log-db.sqlite", "SELECT type FROM log_table WHERE type IN (1103, 1104, 1108)"),
            std::vector<std::string>{});

  const int exit = daemon->kill(SIGTERM);
  EXPECT_TRUE(WIFEXITED(exit)) << exit;
}

}  // namespace killed_backup
