#include <korvi-daemon/service/paths_impl.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include <json/value.h>
#include <korvi-daemon/cache/store.h>

#include <tolvkit/testing/macos_standin.h>
#include <tolvkit/testing/recording_time_source.h>
#include <tolvkit/testing/scoped_env.h>

#include <korvi-daemon/testing/log_capture.h>
#include <korvi-daemon/testing/world_volume.h>

namespace {

using korvi::testing::LogCapture;
using tolvkit::testing::ScopedEnv;

TEST(PathsImplTest, SevenKeys) {
  ScopedEnv root("KORVI_PLATFORM_ROOT", std::nullopt);
  ScopedEnv work("KORVI_WORKING_SPACE", std::nullopt);
  ScopedEnv daemon(PathsImpl::kDaemonFolderEnv, std::nullopt);
  PathsImpl paths;
  const std::map<std::string, std::string> expected = {
      {"korvibackup_temp_path", "/tmp"},
      {"korvibackup_domain_socket", "/tmp/tolvern-backupd/backupd.sock"},
      {"korvibackup_running_file", "/Library/Tolvern/Korvi Backup/running"},
      {"korvibackup_working_path", "/Library/Tolvern/Korvi Backup"},
      {"korvibackup_daemon_folder_path",
       "/Applications/Korvi Backup.app/Contents/Korvi Backup Daemon.app/Contents/Resources"},
      {"korvibackup_kext_v2_folder_path", "/Applications/Korvi Backup.app/Contents/KorviBackupKextV2.kext"},
      {"korvibackup_bundle_id", "com.tolvern.korvibackup"},
  };
  for (const auto& [key, value] : expected) EXPECT_EQ(paths.getExtendedPath(key), value) << key;
  EXPECT_EQ(paths.getExtendedPath("korvibackup_other"), "");
  for (const auto& [key, value] : expected) EXPECT_EQ(paths.getExtendedPath(key), value) << "after a miss: " << key;
  EXPECT_EQ(paths.getExtendedPath("korvibackup_other"), "") << "a miss adds no entry";
  EXPECT_EQ(paths.getTmpPath(), "/tmp");
  EXPECT_EQ(paths.getWorkingSpacePath(), "/Library/Tolvern/Korvi Backup");
  EXPECT_EQ(paths.getRunningFilePath(), "/Library/Tolvern/Korvi Backup/running");
  EXPECT_EQ(paths.getCertPath(),
            "/Applications/Korvi Backup.app/Contents/Korvi Backup Daemon.app/Contents/Resources/certs.pem");
}

TEST(PathsImplTest, EnvironmentMovesWorkingSpaceAndDaemonFolder) {
  ScopedEnv work("KORVI_WORKING_SPACE", "/srv/korvi");
  ScopedEnv daemon(PathsImpl::kDaemonFolderEnv, "/opt/korvi/res");
  ScopedEnv root("KORVI_PLATFORM_ROOT", "/srv/mac");
  PathsImpl paths;
  EXPECT_EQ(paths.getWorkingSpacePath(), "/srv/korvi");
  EXPECT_EQ(paths.getExtendedPath(PathsImpl::kKextV2FolderPath),
            "/srv/mac/Applications/Korvi Backup.app/Contents/KorviBackupKextV2.kext");
  EXPECT_EQ(paths.getRunningFilePath(), "/srv/korvi/running");
  EXPECT_EQ(paths.getExtendedPath("korvibackup_running_file"), "/srv/korvi/running");
  EXPECT_EQ(paths.getAppFolderPath(), "/opt/korvi/res");
  EXPECT_EQ(paths.getCertPath(), "/opt/korvi/res/certs.pem");
}

TEST(PathsImplTest, TheInstalledDaemonFolderLiesBelowThePlatformRoot) {
  ScopedEnv daemon(PathsImpl::kDaemonFolderEnv, std::nullopt);
  ScopedEnv root("KORVI_PLATFORM_ROOT", "/srv/mac");
  PathsImpl paths;
  EXPECT_EQ(paths.getAppFolderPath(),
            "/srv/mac/Applications/Korvi Backup.app/Contents/Korvi Backup Daemon.app/Contents/Resources");
  EXPECT_EQ(paths.getCertPath(),
            "/srv/mac/Applications/Korvi Backup.app/Contents/Korvi Backup Daemon.app/Contents/Resources/certs.pem");
}

// The cache volume is a volume of the stand-in world, found and mounted through its diskutil.
class DedupRepoTest : public ::testing::Test {
 protected:
  void SetUp() override { Cache::KVService::getInstance().initialize(new Cache::MemoryStore); }
  void TearDown() override { Cache::KVService::getInstance().initialize(new Cache::MemoryStore); }

  static void setVolumeId(const std::string& id) {
    ASSERT_EQ(Cache::KVService::getInstance().set(Cache::KVService::KEY_CACHE_VOL_ID, id), 0);
  }

  // Adds "disk3s9" named "Korvi_Backup_Reserved" to the root container.
  void addCacheVolume(const std::string& mountPoint, bool locked) {
    korvi::testing::addWorldVolume(
        mac_, {"disk3s9", "Korvi_Backup_Reserved", "7A7A7A7A-1111-4222-8333-444455556666", mountPoint, locked, {}});
  }

  std::string cacheMountPoint() const {
    const Json::Value world = mac_.world();
    for (const Json::Value& v : world["containers"][0]["volumes"]) {
      if (v["identifier"].asString() == "disk3s9") return v["mount_point"].asString();
    }
    return "<none>";
  }

  bool ranMount() const {
    for (const auto& call : mac_.calls()) {
      if (call.argv.size() > 1 && call.argv[0] == "diskutil" && call.argv[1] == "mount") return true;
    }
    return false;
  }

  tolvkit::testing::MacosStandin mac_;
  tolvkit::testing::RecordingTimeSource clock_;  // the mount retries pause here, not in real time
  tolvkit::testing::ScopedTimeSource installed_{clock_};
  PathsImpl paths_;
};

TEST_F(DedupRepoTest, NoVolumeIdGivesEmptyWithoutALogLine) {
  setVolumeId("");
  LogCapture log;
  EXPECT_EQ(paths_.getDedupRepo(), "");
  EXPECT_EQ(log.text(), "");
  EXPECT_TRUE(mac_.calls().empty()) << "nothing to mount";
}

TEST_F(DedupRepoTest, UnreadableVolumeIdGivesEmptyAfterAnError) {
  LogCapture log;  // the key was never written: the read fails
  EXPECT_EQ(paths_.getDedupRepo(), "");
  EXPECT_TRUE(log.contains("cannot get cache volume in db")) << log.text();
  EXPECT_TRUE(mac_.calls().empty());
}

// The repository's folder is where this system keeps the volume's files: below the world's platform root.
TEST_F(DedupRepoTest, MountedVolumeGivesItsDedupFolder) {
  addCacheVolume("/Volumes/Korvi_Backup_Reserved", false);
  setVolumeId("disk3s9");
  EXPECT_EQ(paths_.getDedupRepo(), mac_.root() + "/Volumes/Korvi_Backup_Reserved/dedup");
  EXPECT_FALSE(ranMount()) << "already mounted";
}

TEST_F(DedupRepoTest, UnmountedVolumeIsMountedEachCallAnew) {
  addCacheVolume("", false);
  setVolumeId("disk3s9");
  EXPECT_EQ(paths_.getDedupRepo(), mac_.root() + "/Volumes/Korvi_Backup_Reserved/dedup");
  EXPECT_EQ(cacheMountPoint(), "/Volumes/Korvi_Backup_Reserved");

  // Nothing is remembered between calls: unmounted again, the next call mounts it again.
  Json::Value world = mac_.world();
  for (Json::Value& v : world["containers"][0]["volumes"]) {
    if (v["identifier"].asString() == "disk3s9") v["mount_point"] = "";
  }
  mac_.setWorld(world);
  mac_.clearCalls();
  EXPECT_EQ(paths_.getDedupRepo(), mac_.root() + "/Volumes/Korvi_Backup_Reserved/dedup");
  EXPECT_EQ(cacheMountPoint(), "/Volumes/Korvi_Backup_Reserved");
  EXPECT_TRUE(ranMount());
}

TEST_F(DedupRepoTest, VolumeThatCannotBeMountedGivesEmptyAfterAWarning) {
  struct Case {
    const char* what;
    bool addVolume;
    bool locked;
    const char* id;
  };
  for (const Case& c : {Case{"locked", true, true, "disk3s9"}, Case{"unknown", false, false, "disk7s1"}}) {
    SCOPED_TRACE(c.what);
    if (c.addVolume) addCacheVolume("", c.locked);
    setVolumeId(c.id);
    LogCapture log;
    EXPECT_EQ(paths_.getDedupRepo(), "");
    EXPECT_TRUE(log.contains(std::string("cache volume '") + c.id + "' cannot be mount, no mount path")) << log.text();
  }
  EXPECT_EQ(cacheMountPoint(), "");
}

}  // namespace
