#include <korvi-daemon/image_backup/backup_cmd.h>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <list>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <json/value.h>

#include <korvi-kext/testing/host_connection.h>
#include <korvi-kext/testing/host_process.h>
#include <korvi-kext/testing/popper.h>
#include <tolvdedup-engine/repository/write_flush.h>
#include <tolvkit/process/sub_process.h>
#include <tolvkit/testing/eventually.h>
#include <tolvkit/testing/file_content.h>

#include <korvi-daemon/backup/backup_context.h>
#include <korvi-daemon/log/log_db.h>
#include <korvi-daemon/system_db/system_db.h>
#include <korvi-daemon/utility/json_text.h>

#include <korvi-daemon/testing/backup_run.h>
#include <korvi-daemon/testing/restored_image.h>

namespace {

using korvi::backup_testing::BackupRunTest;
using korvi::backup_testing::RunLog;
using korvi::backup_testing::smallMac;
using Intervals = std::vector<std::pair<uint64_t, uint64_t>>;

constexpr char kUpdateSnapshot[] = "com.apple.os.update-5C3F1B9E2D7A";

class BackupCmdTest : public BackupRunTest {
 protected:
  static APFSContainer container() { return smallMac().device_spec.disk_layout.apfs_containers[0]; }
  static std::vector<std::pair<int, Json::Value>> activityLogs() {
    std::list<LogData> logs;
    EXPECT_EQ(LogDB::dumpLogs(logs, 0), 0);
    std::vector<std::pair<int, Json::Value>> out;
    for (const LogData& log : logs) out.emplace_back(log.type, log.event);
    return out;
  }
  int32_t storedTarget(BackupContext& ctx, const std::string& uuid) {
    APFSVolume volume;
    EXPECT_TRUE(ctx.getSnapshotInfo().getAPFSVolumeByUuid("c1", uuid, volume));
    return volume.target_partition_number;
  }
};

TEST_F(BackupCmdTest, BaseRecordsComeFromTheBaseVersionsSnapshotRecord) {
  RunLog log;
  SnapshotInfo base = smallMac("snap-base");
  base.device_spec.disk_layout.apfs_containers[0].apfs_volume_groups[0].apfs_volumes[0].target_partition_number = 1;
  base.device_spec.disk_layout.apfs_containers[0].apfs_volumes[0].target_partition_number = 3;
  int64_t baseId = 0;
  ASSERT_EQ(SystemDB::addSnapshot(base, baseId), 0);

  struct Case {
    const char* name;
    const char* image;
    int64_t baseSnapshotId;  // -2: the image is not among the base images
    int result;
    std::vector<std::string> groups;
    std::vector<std::string> volumes;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"not a base image", "c1_g1.img", -2, -1, {}, {}, "cannot find image name 'c1_g1.img' in base images"},
      {"no base", "c1_g1.img", 0, 0, {}, {}, nullptr},
      {"a group", "c1_g1.img", baseId, 0, {"g1"}, {}, nullptr},
      {"a volume", "c1_v3.img", baseId, 0, {}, {"v3"}, nullptr},
      {"a base row that is gone", "c1_g1.img", baseId + 100, 0, {}, {}, "cannot find volume_group uuid 'g1' in base"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SnapshotInfo current = smallMac();
    if (c.baseSnapshotId != -2) current.base_images[c.image].base_snapshot_id = c.baseSnapshotId;
    BackupCmd::BaseGroupMap groups;
    BackupCmd::BaseVolumeMap volumes;
    EXPECT_EQ(BackupCmd::getBaseContainerInfo(current, container(), c.image, groups, volumes), c.result);
    std::vector<std::string> groupIds;
    for (const auto& [uuid, group] : groups) groupIds.push_back(uuid);
    std::vector<std::string> volumeIds;
    for (const auto& [uuid, volume] : volumes) volumeIds.push_back(uuid);
    EXPECT_EQ(groupIds, c.groups);
    EXPECT_EQ(volumeIds, c.volumes);
    if (c.line != nullptr) {
      EXPECT_TRUE(log.contains(c.line));
    }
  }
  BackupCmd::BaseGroupMap groups;
  BackupCmd::BaseVolumeMap volumes;
  SnapshotInfo current = smallMac();
  current.base_images["c1_g1.img"].base_snapshot_id = baseId;
  ASSERT_EQ(BackupCmd::getBaseContainerInfo(current, container(), "c1_g1.img", groups, volumes), 0);
  EXPECT_EQ(groups["g1"].snapshot_id, "snap-base");
  EXPECT_EQ(groups["g1"].apfs_volumes[0].target_partition_number, 1);
}

// The current volumes against the base version's and the target disk's: each matched volume gets the partition of
// its base copy; a group that cannot be matched member by member takes back what it gave and fails.
TEST_F(BackupCmdTest, CurrentVolumesAreMatchedWithTheirBaseCopiesOnTheTarget) {
  struct Case {
    const char* name;
    const char* image;
    const char* baseSnapshot;            // the base group's, or the base volume's
    std::vector<int> basePartitions;     // of the base group's members, or the base volume's
    std::vector<TargetVolumeInfo> disk;  // by partition 1, 2, 3
    bool baseRecord;
    int result;
    std::vector<int32_t> partitions;  // v1, v2, v3 afterwards
    std::vector<bool> used;           // targets 1, 2, 3 afterwards
    const char* snapshotMissing;      // the 7094's volume name
  };
  const auto target = [](uint32_t roles, std::vector<std::string> snapshots) {
    return TargetVolumeInfo{roles, "", std::move(snapshots), false};
  };
  const std::vector<Case> cases = {
      {"a group on its base copies",
       "c1_g1.img",
       "snap-base",
       {1, 2},
       {target(1, {"snap-base"}), target(64, {"snap-base"}), target(0, {})},
       true,
       0,
       {1, 2, -1},
       {true, true, false},
       nullptr},
      {"a system update's System by role",
       "c1_g1.img",
       kUpdateSnapshot,
       {1, 2},
       {target(1, {}), target(64, {kUpdateSnapshot}), target(0, {})},
       true,
       0,
       {1, 2, -1},
       {true, true, false},
       nullptr},
      {"a mismatch at member 2 undoes member 1",
       "c1_g1.img",
       "snap-base",
       {1, 2},
       {target(1, {"snap-base"}), target(64, {"other"}), target(0, {})},
       true,
       -1,
       {-1, -1, -1},
       {false, false, false},
       "name-v1, name-v2"},
      {"a member of another role",
       "c1_g1.img",
       "snap-base",
       {1, 2},
       {target(1, {"snap-base"}), target(1, {"snap-base"}), target(0, {})},
       true,
       -1,
       {-1, -1, -1},
       {false, false, false},
       "name-v1, name-v2"},
      {"a group without a base record",
       "c1_g1.img",
       "snap-base",
       {1, 2},
       {target(1, {"snap-base"}), target(64, {"snap-base"}), target(0, {})},
       false,
       -1,
       {-1, -1, -1},
       {false, false, false},
       nullptr},
      {"a group of another member count",
       "c1_g1.img",
       "snap-base",
       {1},
       {target(1, {"snap-base"}), target(64, {"snap-base"}), target(0, {})},
       true,
       -1,
       {-1, -1, -1},
       {false, false, false},
       nullptr},
      {"a base member not on the target",
       "c1_g1.img",
       "snap-base",
       {1, 9},
       {target(1, {"snap-base"}), target(64, {"snap-base"}), target(0, {})},
       true,
       -1,
       {-1, -1, -1},
       {false, false, false},
       nullptr},
      {"a volume on its base copy",
       "c1_v3.img",
       "vsnap",
       {3},
       {target(1, {}), target(64, {}), target(0, {"vsnap"})},
       true,
       0,
       {-1, -1, 3},
       {false, false, true},
       nullptr},
      {"a volume whose base snapshot is gone",
       "c1_v3.img",
       "vsnap",
       {3},
       {target(1, {}), target(64, {}), target(0, {"other"})},
       true,
       -1,
       {-1, -1, -1},
       {false, false, false},
       "name-v3"},
      {"a volume without a base record",
       "c1_v3.img",
       "vsnap",
       {3},
       {target(1, {}), target(64, {}), target(0, {"vsnap"})},
       false,
       0,
       {-1, -1, -1},
       {false, false, false},
       nullptr},
      {"a volume whose base partition is not on the target",
       "c1_v3.img",
       "vsnap",
       {9},
       {target(1, {}), target(64, {}), target(0, {"vsnap"})},
       true,
       0,
       {-1, -1, -1},
       {false, false, false},
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(LogDB::clearLogs(), 0);
    BackupContext ctx;
    startRun(ctx);
    APFSContainer current = container();
    const APFSContainer baseContainer = smallMac(c.baseSnapshot).device_spec.disk_layout.apfs_containers[0];
    BackupCmd::BaseGroupMap baseGroups;
    BackupCmd::BaseVolumeMap baseVolumes;
    if (c.baseRecord && std::string(c.image) == "c1_g1.img") {
      APFSVolumeGroup group = baseContainer.apfs_volume_groups[0];
      group.apfs_volumes.resize(c.basePartitions.size());
      for (size_t i = 0; i < c.basePartitions.size(); ++i) {
        group.apfs_volumes[i].target_partition_number = c.basePartitions[i];
      }
      baseGroups["g1"] = group;
    } else if (c.baseRecord) {
      APFSVolume volume = baseContainer.apfs_volumes[0];
      volume.snapshot_id = c.baseSnapshot;
      volume.target_partition_number = c.basePartitions[0];
      baseVolumes["v3"] = volume;
    }
    TargetVolumeMap targets;
    for (size_t i = 0; i < c.disk.size(); ++i) targets[static_cast<int>(i) + 1] = c.disk[i];

    EXPECT_EQ(BackupCmd::checkTargetAndBaseContainer(&ctx, baseVolumes, baseGroups, c.image, current, targets),
              c.result);
    const std::vector<int32_t> partitions = {current.apfs_volume_groups[0].apfs_volumes[0].target_partition_number,
                                             current.apfs_volume_groups[0].apfs_volumes[1].target_partition_number,
                                             current.apfs_volumes[0].target_partition_number};
    EXPECT_EQ(partitions, c.partitions);
    EXPECT_EQ((std::vector<int32_t>{storedTarget(ctx, "v1"), storedTarget(ctx, "v2"), storedTarget(ctx, "v3")}),
              c.partitions);
    EXPECT_EQ((std::vector<bool>{targets[1].used, targets[2].used, targets[3].used}), c.used);
    const auto logs = activityLogs();
    if (c.snapshotMissing == nullptr) {
      EXPECT_TRUE(logs.empty());
    } else {
      ASSERT_EQ(logs.size(), 1u);
      EXPECT_EQ(logs[0].first, 7094);
      EXPECT_EQ(logs[0].second["volume_name"].asString(), c.snapshotMissing);
    }
  }
}

// Read counts summed per 64 KiB slot over the records, neighbours merged into one region.
TEST_F(BackupCmdTest, HotRegionsSumTheRecordsAndMergeNeighbours) {
  ASSERT_EQ(SystemDB::insertDynamicCacheRecord("6", "c1_g1", "0", R"({"0": 2, "65536": 1})"), 0);
  ASSERT_EQ(SystemDB::insertDynamicCacheRecord("7", "c1_g1", "0", R"({"65536": 4, "327680": 1})"), 0);
  ASSERT_EQ(SystemDB::insertDynamicCacheRecord("7", "c1_v3", "0", R"({"131072": 9})"), 0);
  Intervals intervals = {{1, 1}};
  ASSERT_EQ(BackupCmd::getDynamicIntervalCache("c1_g1", intervals), 0);
  EXPECT_EQ(intervals, (Intervals{{0, 131072}, {327680, 65536}}));
  ASSERT_EQ(BackupCmd::getDynamicIntervalCache("c1_none", intervals), 0);
  EXPECT_TRUE(intervals.empty());
}

// Over 9600 slots the most read stay, and among equal counts the lower offsets: of 9700 slots two apart, the 50 last
// read twice, the others once, the 50 last and the 9550 first remain.
TEST_F(BackupCmdTest, OnlyTheMostReadSlotsAreKept) {
  Json::Value record(Json::objectValue);
  for (uint64_t slot = 0; slot < 9700; ++slot) record[std::to_string(slot * 131072)] = slot >= 9650 ? 2 : 1;
  ASSERT_EQ(SystemDB::insertDynamicCacheRecord("6", "c1_g1", "0", Helper::toJsonString(record)), 0);
  Intervals intervals;
  ASSERT_EQ(BackupCmd::getDynamicIntervalCache("c1_g1", intervals), 0);
  ASSERT_EQ(intervals.size(), 9600u);
  EXPECT_EQ(intervals[0], (std::pair<uint64_t, uint64_t>{0, 65536}));
  EXPECT_EQ(intervals[9549], (std::pair<uint64_t, uint64_t>{9549ull * 131072, 65536}));
  EXPECT_EQ(intervals[9550], (std::pair<uint64_t, uint64_t>{9650ull * 131072, 65536}));
  EXPECT_EQ(intervals.back(), (std::pair<uint64_t, uint64_t>{9699ull * 131072, 65536}));
}

TEST_F(BackupCmdTest, AnImageFileIsBroughtToItsSize) {
  RunLog log;
  const std::string file = dir_.file("disk.img");
  struct Case {
    const char* name;
    bool exists;
    uint64_t size;
    int result;
    bool truncated;
  };
  for (const Case& c : {Case{"missing", false, 4096, -1, false}, Case{"its size", true, 8192, 0, false},
                        Case{"longer", true, 1 << 20, 0, true}, Case{"shorter", true, 512, 0, true}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(file);
    if (c.exists) tolvkit::testing::writeFile(file, std::string(8192, 'x'));
    bool truncated = false;
    EXPECT_EQ(BackupCmd::checkAndResizeImageFile(file, c.size, truncated), c.result);
    EXPECT_EQ(truncated, c.truncated);
    if (c.exists) {
      EXPECT_EQ(std::filesystem::file_size(file), c.size);
    }
  }
  EXPECT_TRUE(log.contains("cannot find image file on '" + file + "', check template!"));
  EXPECT_TRUE(log.contains("truncate file size from 8192 to 512"));
}

// Whether process `pid` sleeps uninterruptibly inside a mount call, as a mount held by a read of its disk does.
bool blockedInMount(int pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  const std::string stat = tolvkit::testing::readFile(proc + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'D') return false;
  // The call's number leads the line; "running" or nothing when the process is in no call.
  const std::string call = tolvkit::testing::readFile(proc + "/syscall");
  if (call.empty() || std::isdigit(static_cast<unsigned char>(call[0])) == 0) return false;
  const long number = std::strtol(call.c_str(), nullptr, 10);
#ifdef SYS_fsconfig
  if (number == SYS_fsconfig) return true;
#endif
  return number == SYS_mount;
}

// The daemon answers the reads of the disks it publishes through its own workers, so a flush of its own that
// waited on a file system mounting from such a disk would wait on itself: the image copy's truncation and the
// repository's flush must return while such a mount is held by a read nobody answers. Among the image copy's
// tests, whose program has both the device host and the engine.
TEST_F(BackupCmdTest, FlushesReturnWhileAFileSystemMountsFromAPublishedDiskWhoseReadsWait) {
  const std::string why = korvi::kext::testing::hostCannotRunReason();
  if (!why.empty()) GTEST_SKIP() << why;
  // Tools of every Debian system (e2fsprogs, mount): missing, the machine is broken.
  for (const char* tool : {"/usr/sbin/mkfs.ext4", "/usr/bin/mount", "/usr/bin/umount"}) {
    ASSERT_EQ(::access(tool, X_OK), 0) << "no " << tool;
  }
  constexpr uint64_t kSize = 8 << 20;
  // ext4 reads its disk only once it holds the new superblock's lock, so its first read holds the mount with the
  // lock taken; made in the backing file, so that the disk's read cache holds nothing of it.
  const std::string backing = dir_.file("backing.img");
  tolvkit::testing::writeFile(backing, "");
  std::filesystem::resize_file(backing, kSize);
  const auto [made, mkfsOutput] = korvi::testing::runTool({"/usr/sbin/mkfs.ext4", "-q", "-F", backing});
  ASSERT_EQ(made, 0) << mkfsOutput;

  std::filesystem::create_directories(dir_.file("host"));
  korvi::kext::testing::HostProcess host(KORVI_KEXTHOST_PROGRAM, dir_.file("host"));
  auto client = korvi::kext::testing::HostConnection::connect(host.socketPath());
  ASSERT_TRUE(client);
  ASSERT_EQ(client->call(0)->result, 0);
  korvi::kext::testing::Popper popper(host.socketPath());
  popper.pause();
  const uint32_t id = korvi::kext::testing::addDisk(*client, "mounting", kSize);
  ASSERT_NE(id, 0u);
  popper.serveFromFile(id, backing, kSize);
  const std::string loop = host.listedDisk(id)["loop_device"].asString();
  ASSERT_EQ(loop.rfind("/dev/loop", 0), 0u) << loop;

  const std::string mountPoint = dir_.file("mnt");
  std::filesystem::create_directories(mountPoint);
  tolvkit::process::SubProcess mount({"/usr/bin/mount", "-t", "ext4", loop, mountPoint});
  mount.setStdOutput(tolvkit::Path(dir_.file("mount.log")), 0600);
  mount.setStdError(tolvkit::Path(dir_.file("mount.log")), 0600);
  const int mountPid = mount.forkBackground();
  // No assertion from here until the mount is answered and undone: the mount would outlive the test.
  const bool held = tolvkit::testing::eventually([&] { return blockedInMount(mountPid); });
  EXPECT_TRUE(held) << "the mount never waited on its disk";

  const std::string image = dir_.file("c1_g1.img");
  tolvkit::testing::writeFile(image, std::string(8192, 'x'));
  const std::string repository = dir_.file("repository");
  std::filesystem::create_directories(repository);
  bool truncated = false;
  int resized = -1;
  const std::vector<std::pair<const char*, std::function<void()>>> flushes = {
      {"the image copy's truncation", [&] { resized = BackupCmd::checkAndResizeImageFile(image, 1 << 20, truncated); }},
      {"the repository's flush", [&] { DedupEngine::syncRepository(tolvkit::Path(repository)); }},
  };
  bool holding = held;
  for (const auto& [name, flush] : flushes) {
    if (!holding) break;  // once answered, the mount holds nothing for the flushes left
    SCOPED_TRACE(name);
    EXPECT_TRUE(blockedInMount(mountPid)) << "the mount no longer waits";
    std::atomic<bool> returned{false};
    std::thread flusher([&returned, &flush = flush] {
      flush();
      returned = true;
    });
    // A guard against the wait on the mount, not a speed goal.
    const bool inTime = tolvkit::testing::eventually([&] { return returned.load(); }, std::chrono::seconds(60));
    if (!inTime) {
      popper.resume();  // ends the mount, and with it the wait
      holding = false;
    }
    flusher.join();
    EXPECT_TRUE(inTime) << "the flush waited on the mount";
  }
  if (held) {
    EXPECT_EQ(resized, 0);
    EXPECT_TRUE(truncated);
    EXPECT_EQ(std::filesystem::file_size(image), 1u << 20);
  }

  // Answered, the mount ends with the file system that was made.
  popper.resume();
  const int status = mount.wait();
  const bool mounted = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  EXPECT_TRUE(mounted) << status << ": " << tolvkit::testing::readFile(dir_.file("mount.log"));
  if (mounted) {
    EXPECT_TRUE(std::filesystem::exists(mountPoint + "/lost+found"));
    const auto [unmounted, umountOutput] = korvi::testing::runTool({"/usr/bin/umount", mountPoint});
    EXPECT_EQ(unmounted, 0) << umountOutput;
  }
  EXPECT_GT(popper.readsAnswered(), 0u);
  EXPECT_EQ(popper.failures(), 0u);
  EXPECT_EQ(client->call(4, {id})->result, 0);
  EXPECT_TRUE(host.listedDisk(id).isNull());
  client->call(1);
}

}  // namespace
