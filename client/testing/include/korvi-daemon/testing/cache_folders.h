// Test support of the cache-folder jobs: a cache volume in the test's folder named by the settings,
// cache folders filled by the real request caches, their records written as the recording does
// (computed here on their own), snapshot records whose images have UUID keys, and the cache
// volume of the daemon's set-up on real bytes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <list>
#include <string>
#include <utility>
#include <vector>

#include <tolvkit/testing/macos_standin.h>
#include <tolvkit/testing/scoped_env.h>

#include <korvi-daemon/backup/job.h>
#include <korvi-daemon/cache/store.h>
#include <korvi-daemon/helper/cache_volume.h>
#include <korvi-daemon/kext/cache/interval_cache.h>
#include <korvi-daemon/kext/cache/lru_cache.h>
#include <korvi-daemon/kext/cache/small_write_cache.h>
#include <korvi-daemon/service/paths_impl.h>
#include <korvi-daemon/system_db/system_db.h>
#include <korvi-daemon/system_db/system_db_data.h>
#include <korvi-daemon/testing/backup_run.h>
#include <korvi-daemon/testing/disk_bytes.h>
#include <korvi-daemon/utility/crypto.h>
#include <korvi-daemon/utility/paths.h>

namespace korvi::backup_testing {

// The stand-in's basic world: its container, its volume group and its Preboot volume (disk3s2).
inline constexpr const char* kContainerUuid = "9F3B2D1C-7A6E-4F5B-8C9D-0E1F2A3B4C44";
inline const std::string kGroupUuid = "E1F2A3B4-C5D6-4E7F-8A9B-0C1D2E3F4A66";
inline const std::string kVolumeUuid = "5E6F7A8B-9C0D-4E1F-2A3B-4C5D6E7F8AAA";

// The next job of a chain under test: counts its runs and answers Done.
class NextJob : public Job {
 public:
  explicit NextJob(int& runs) : runs_(runs) {}
  int handle(BackupContext*) override {
    ++runs_;
    return JobResponse::Done;
  }

 private:
  int& runs_;
};

// The image key of a member UUID in kContainerUuid.
inline std::string imageKey(const std::string& uuid) { return std::string(kContainerUuid) + "_" + uuid; }

class CacheFolderTest : public BackupRunTest {
 protected:
  // Which caches a folder gets.
  enum Kind : unsigned { kInterval = 1, kDynamic = 2, kSmallWrite = 4, kLru = 8, kAll = 15 };

  void SetUp() override {
    BackupRunTest::SetUp();
    mount_ = dir_.file("cache-volume");
    std::filesystem::create_directory(mount_);
    ASSERT_EQ(Cache::KVService::getInstance().set(Cache::KVService::KEY_CACHE_VOL_MOUNT_PATH, mount_), 0);
  }

  std::string path(const std::string& folder) const { return mount_ + "/" + folder; }
  static std::string folderName(const std::string& uuid, int64_t id) {
    return imageKey(uuid) + "_" + std::to_string(id);
  }

  // Fills the folder (made when missing) with the chosen caches, written through their own code.
  void writeCaches(const std::string& folder, unsigned kinds, int seed = 1) {
    const std::string at = path(folder);
    std::filesystem::create_directories(at);
    const auto intervals = [&](const char* index, const char* data) {
      IntervalCache cache(at + "/" + index, at + "/" + data);
      cache.setIntervals({{0, 8192}, {65536, 4096}});
      ASSERT_EQ(cache.initDataFile(), 0);
      const std::string bytes = korvi::testing::patternBytes(4096, seed);
      ASSERT_GE(cache.write(4096, bytes.size(), bytes.data()), 0);
      ASSERT_EQ(cache.flushIndexFile(), 0);
      cache.closeDataFile();
    };
    if (kinds & kInterval) intervals("interval_index", "interval_data");
    if (kinds & kDynamic) intervals("dynamic_interval_index", "dynamic_interval_data");
    if (kinds & kSmallWrite) {
      SmallWriteCache cache(at + "/small_write_index", at + "/small_write_data");
      cache.setDiskSize(1 << 20);
      ASSERT_EQ(cache.initDataFile(), 0);
      for (uint64_t offset : {4096u, 200000u}) {
        const std::string bytes = korvi::testing::patternBytes(1000, seed + static_cast<int>(offset));
        ASSERT_GE(cache.write(offset, bytes.size(), bytes.data()), 0);
      }
      ASSERT_EQ(cache.flushIndexFile(), 0);
      cache.closeDataFile();
    }
    if (kinds & kLru) {
      std::filesystem::create_directories(at + "/lru_data_folder");
      LRUCache cache(at + "/lru_index", at + "/lru_data_folder");
      for (uint64_t offset : {1u << 20, 3u << 20, 2u << 20}) {
        const std::string bytes = korvi::testing::patternBytes(2048, seed + static_cast<int>(offset >> 20));
        ASSERT_EQ(cache.update(offset, bytes.size(), bytes.data()), 0);
      }
      ASSERT_EQ(cache.flushIndexFile(), 0);
    }
  }

  // The (offset, length) records of a small-write index file.
  static std::vector<std::pair<uint64_t, uint64_t>> smallWriteRanges(const std::string& indexFile) {
    std::ifstream in(indexFile, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    const auto number = [&](size_t at) {
      uint64_t value = 0;
      for (int i = 7; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
      return value;
    };
    for (size_t at = 0; at + 16 <= bytes.size(); at += 16) ranges.emplace_back(number(at), number(at + 8));
    return ranges;
  }

  // One row per file of the folder, below it too, with its digest (the small-write data over its
  // indexed ranges), stored for record `snapshotId`.
  void recordFolder(const std::string& folder, int64_t snapshotId) {
    std::vector<MacCacheInfo> rows;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path(folder))) {
      if (!entry.is_regular_file()) continue;
      MacCacheInfo row;
      row.snapshot_id = static_cast<uint64_t>(snapshotId);
      row.folder = folder;
      row.file_path = std::filesystem::relative(entry.path(), path(folder)).string();
      row.md5 = row.file_path == "small_write_data"
                    ? AgentBackup::Utility::Crypto::HashFileMD5WithIntervals(
                          entry.path().string(), smallWriteRanges(path(folder) + "/small_write_index"))
                    : AgentBackup::Utility::Crypto::HashFileMD5(entry.path().string());
      rows.push_back(row);
    }
    ASSERT_EQ(SystemDB::addMacCacheFile(rows), 0);
  }

  // "file_path|md5" of the stored rows of a folder, in id order.
  static std::vector<std::string> storedRows(const std::string& folder) {
    std::vector<MacCacheInfo> rows;
    EXPECT_EQ(SystemDB::getMacCacheFile(0, folder, "", rows), 0);
    std::vector<std::string> out;
    for (const MacCacheInfo& row : rows) out.push_back(row.file_path + "|" + row.md5);
    return out;
  }

  // The activity logs stored so far, newest first.
  static std::vector<LogData> activity() {
    std::list<LogData> logs;
    EXPECT_EQ(LogDB::dumpLogs(logs, 0), 0);
    return {logs.begin(), logs.end()};
  }

  // Overwrites `length` bytes of a file at `offset`.
  void damage(const std::string& file, uint64_t offset, uint64_t length = 1) {
    std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(static_cast<std::streamoff>(offset));
    out << std::string(length, '\x5a');
  }

  std::string mount_;
};

// The cache volume made by the daemon's own set-up on a container of real bytes (btrfs on a loop
// device), so that folder copies clone. Skips where real bytes cannot be made.
class BackedCacheVolumeTest : public CacheFolderTest {
 protected:
  void SetUp() override {
    CacheFolderTest::SetUp();
    const std::string why = tolvkit::testing::MacosStandin::realBytesUnavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    Paths::getInstance().initialize(new PathsImpl());
    mac_.backContainer("disk3", 256);
    ASSERT_EQ(createDefaultSkipVolume(), 0);
    const std::string mountPath = setting(Cache::KVService::KEY_CACHE_VOL_MOUNT_PATH);
    ASSERT_EQ(mountPath, "/Volumes/Korvi_Backup_Reserved");
    mount_ = mac_.root() + mountPath;
  }
  void TearDown() override {
    Paths::getInstance().initialize(nullptr);
    CacheFolderTest::TearDown();
  }

  tolvkit::testing::ScopedEnv workingSpace_{"KORVI_WORKING_SPACE", dir_.file("working")};
  tolvkit::testing::MacosStandin mac_;
};

// A volume group of two members (role System and Data) backed up as one image, and a stand-alone
// volume backed up on its own; both in container kContainerUuid.
inline APFSVolumeGroup backedUpGroup(const std::string& uuid, const std::string& snapshot = "korvi-snap") {
  APFSVolumeGroup group;
  group.uuid = uuid;
  group.type = APFSVolumeTYPE::Backup;
  group.image_name = imageKey(uuid) + ".img";
  group.snapshot_id = snapshot;
  group.apfs_volumes.push_back(
      layoutVolume(uuid.substr(0, 35) + "1", "disk3s1", 1, group.image_name, APFSVolumeTYPE::Backup));
  group.apfs_volumes.push_back(
      layoutVolume(uuid.substr(0, 35) + "5", "disk3s5", 64, group.image_name, APFSVolumeTYPE::Backup));
  return group;
}
inline APFSVolume backedUpVolume(const std::string& uuid, const std::string& identifier = "disk3s3") {
  return layoutVolume(uuid, identifier, 0, imageKey(uuid) + ".img", APFSVolumeTYPE::Backup);
}

// A record of `version` holding those groups and volumes in one container.
inline SnapshotInfo recordOf(int64_t version, const std::vector<APFSVolumeGroup>& groups,
                             const std::vector<APFSVolume>& volumes) {
  SnapshotInfo record;
  APFSContainer container;
  container.uuid = kContainerUuid;
  container.apfs_volume_groups = groups;
  container.apfs_volumes = volumes;
  record.device_spec.disk_layout.apfs_containers.push_back(container);
  record.version_id = version;
  record.status = "complete";
  record.main_account_id = "main-7";
  return record;
}

}  // namespace korvi::backup_testing
