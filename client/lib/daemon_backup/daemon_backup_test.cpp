// Whole backups run by the daemon program: from "backup_now" through the job chain on the stand-in Mac, the device
// host and the engine worker to the service's finish, and what was stored restored again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <json/value.h>

#include <tolvdedup-engine/restore/restore_stream.h>
#include <tolvdedup-engine/restore/restorer.h>
#include <tolvkit/process/sub_process.h>
#include <tolvkit/testing/eventually.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/temp_dir.h>

#include <korvi-daemon/testing/daemon_backup_road.h>

namespace {

using korvi::testing::DaemonBackupRoad;
using korvi::testing::DaemonRun;
using tolvkit::testing::eventually;

constexpr uint64_t kRunningTask = 9001;
constexpr int64_t kVersion = 6;
constexpr uint64_t kResult = 77;
// A whole run on a loaded machine: the snapshots, two copies through the device host and the worker's uploads.
constexpr std::chrono::minutes kRunBound{8};

// The stored image `objectName` restored from the storage stand-in into the sparse file `file`; its size, or the
// restore's error text.
std::string restoreImage(const std::string& objectName, const std::string& file, uint64_t& size) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return "cannot open " + file;
  std::mutex mutex;
  std::string failure;
  try {
    const tolvkit::AuthInfo account(DaemonBackupRoad::kAccount, DedupEngine::testing::standinSigningKeys().first,
                                    DaemonBackupRoad::kSession, "", 3, 0);
    auto stream = DedupEngine::API::Restore::createStream(account, {DaemonBackupRoad::kPassword, ""});
    DedupEngine::API::Restore::Restorer restorer(
        stream, tolvkit::Path(objectName),
        [&](const DedupEngine::API::Restore::ReadResult& r) {
          const std::lock_guard<std::mutex> lock(mutex);
          if (r.type == DedupEngine::API::Restore::ReadResult::kData &&
              ::pwrite(fd, r.data, r.length, static_cast<off_t>(r.offset)) != static_cast<ssize_t>(r.length)) {
            failure = "short write at " + std::to_string(r.offset);
          } else if (r.type == DedupEngine::API::Restore::ReadResult::kEnd) {
            size = r.offset;
            if (::ftruncate(fd, static_cast<off_t>(r.offset)) != 0) failure = "cannot size " + file;
          }
        },
        {}, nullptr);
    restorer.restore();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  ::close(fd);
  return failure;
}

// The data extents of the sparse file `path` (offset, length), in order.
std::vector<std::pair<uint64_t, uint64_t>> dataExtents(const std::string& path) {
  std::vector<std::pair<uint64_t, uint64_t>> extents;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return extents;
  const off_t end = ::lseek(fd, 0, SEEK_END);
  for (off_t at = ::lseek(fd, 0, SEEK_DATA); at >= 0 && at < end;) {
    const off_t hole = ::lseek(fd, at, SEEK_HOLE);
    extents.emplace_back(at, hole - at);
    at = ::lseek(fd, hole, SEEK_DATA);
  }
  ::close(fd);
  return extents;
}

std::string bytesAt(const std::string& path, uint64_t offset, uint64_t length) {
  std::string bytes(length, '\0');
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  const ssize_t got = ::pread(fd, bytes.data(), length, static_cast<off_t>(offset));
  ::close(fd);
  bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return bytes;
}

// "" when every data extent of `mirror` reads the same in `restored` and the two are of one size, else the first
// difference.
std::string differenceOnMirrorExtents(const std::string& mirror, const std::string& restored) {
  if (std::filesystem::file_size(mirror) != std::filesystem::file_size(restored)) {
    return "sizes " + std::to_string(std::filesystem::file_size(mirror)) + " and " +
           std::to_string(std::filesystem::file_size(restored));
  }
  constexpr uint64_t kPiece = 4 << 20;
  for (const auto& [offset, length] : dataExtents(mirror)) {
    for (uint64_t at = offset; at < offset + length; at += kPiece) {
      const uint64_t piece = std::min(kPiece, offset + length - at);
      if (bytesAt(mirror, at, piece) != bytesAt(restored, at, piece)) {
        return "extent at " + std::to_string(offset) + " differs in [" + std::to_string(at) + ", +" +
               std::to_string(piece) + ")";
      }
    }
  }
  return "";
}

// The regular files below every top-level folder of the btrfs in `image` (mounted read-only), by path relative to
// that folder.
std::map<std::string, std::string> filesIn(const std::string& image, const std::string& where) {
  std::filesystem::create_directories(where);
  std::map<std::string, std::string> found;
  tolvkit::process::SubProcess mount({"/usr/bin/mount", "-o", "ro,loop", image, where});
  if (mount.call() != 0) return found;
  for (const auto& top : std::filesystem::directory_iterator(where)) {
    if (!top.is_directory() || top.path().filename().string().front() == '.') continue;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(top.path())) {
      if (entry.is_regular_file()) {
        found[std::filesystem::relative(entry.path(), top.path()).string()] =
            tolvkit::testing::readFile(entry.path().string());
      }
    }
  }
  tolvkit::process::SubProcess unmount({"/usr/bin/umount", where});
  unmount.call();
  return found;
}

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
TEST_F(DaemonBackupTest, ABackupNowRunsTheWholeChainToACompleteFinish) {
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
  const std::vector<Json::Value> specs = road.bodies(DaemonBackupRoad::kSpecPath);
  ASSERT_FALSE(specs.empty());
  EXPECT_EQ(specs.back()["running_task_id"].asUInt64(), kRunningTask);

  // Each image the run reported restores as the disk the device host published for it, extent by extent, and
  // holds the files of what it backed up.
  const Json::Value images = specs.back()["snapshot_info"]["device_spec"]["images"];
  const std::vector<std::string> mirrors = road.mirrors();
  ASSERT_EQ(images.size(), 2u) << specs.back().toStyledString();
  ASSERT_EQ(mirrors.size(), 2u);
  const tolvkit::testing::TempDir scratch;
  std::vector<std::map<std::string, std::string>> contents;
  for (const Json::Value& image : images) {
    const std::string name = image["image_name"].asString();
    SCOPED_TRACE(name);
    const std::string file = scratch.file("restored-" + std::to_string(contents.size()) + ".img");
    uint64_t size = 0;
    ASSERT_EQ(restoreImage(name, file, size), "");
    std::vector<std::string> matching;
    for (const std::string& mirror : mirrors) {
      if (differenceOnMirrorExtents(mirror, file).empty()) matching.push_back(mirror);
    }
    EXPECT_EQ(matching.size(), 1u) << differenceOnMirrorExtents(mirrors[0], file) << " / "
                                   << differenceOnMirrorExtents(mirrors[1], file);
    contents.push_back(filesIn(file, scratch.file("mount")));
  }
  const auto holds = [&contents](const std::string& path, const std::string& bytes) {
    int copies = 0;
    for (const auto& files : contents) copies += files.count(path) != 0 && files.at(path) == bytes ? 1 : 0;
    return copies;
  };
  const std::string work = road.backingOf(DaemonBackupRoad::kVolume);
  EXPECT_EQ(holds("docs/notes.txt", tolvkit::testing::readFile(work + "/docs/notes.txt")), 1);
  EXPECT_EQ(holds("big.bin", tolvkit::testing::readFile(work + "/big.bin")), 1);
  EXPECT_EQ(
      holds("System/Library/kernel", tolvkit::testing::readFile(road.backingOf("disk3s1") + "/System/Library/kernel")),
      1);
  EXPECT_EQ(holds("Users/tester/photo.raw",
                  tolvkit::testing::readFile(road.backingOf("disk3s5") + "/Users/tester/photo.raw")),
            1);

  const int exit = daemon->kill(SIGTERM);
  ASSERT_TRUE(WIFEXITED(exit)) << exit << daemon->stderrText();
  EXPECT_EQ(WEXITSTATUS(exit), 0);
}

}  // namespace
