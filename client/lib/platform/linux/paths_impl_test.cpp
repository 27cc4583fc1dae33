/*
 * Checks the paths that PathsImpl hands out: fixed defaults, the two environment variables that
 * move them, and the dedup folder on the cache volume. The dedup tests supply both things that
 * lookup depends on, a key-value store holding the volume's identifier and a volume layer turning
 * it into a mount path. Both are process-wide, so the fixture takes them out again after each
 * test.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include <korvi-daemon/cache/store.h>
#include <korvi-daemon/platform/volumes.h>
#include <korvi-daemon/service/paths_impl.h>
#include <tolvkit/testing/scoped_env.h>

#include <korvi-daemon/testing/log_capture.h>

namespace {

using korvi::testing::LogCapture;
using tolvkit::testing::ScopedEnv;

// Both variables are unset first, so values from the environment of the test run cannot replace
// the defaults.
TEST(PathsImplTest, SevenKeys) {
  ScopedEnv work("KORVI_WORKING_SPACE", std::nullopt);
  ScopedEnv daemon(PathsImpl::kDaemonFolderEnv, std::nullopt);
  PathsImpl paths;
  const std::map<std::string, std::string> expected = {
      {"korvibackup_temp_path", "/tmp"},
      {"korvibackup_domain_socket", "/tmp/tolvern-backupd.sock"},
      {"korvibackup_running_file", "/Library/Tolvern/Korvi Backup/running"},
      {"korvibackup_working_path", "/Library/Tolvern/Korvi Backup"},
      {"korvibackup_daemon_folder_path",
       "/Applications/Korvi Backup.app/Contents/Korvi Backup Daemon.app/Contents/Resources"},
      {"korvibackup_kext_v2_folder_path", "/Applications/Korvi Backup.app/Contents/KorviBackupKextV2.kext"},
      {"korvibackup_bundle_id", "com.tolvern.korvibackup"},
  };
  for (const auto& [key, value] : expected) EXPECT_EQ(paths.getExtendedPath(key), value) << key;
  // An unknown key gives an empty string, not an error.
  EXPECT_EQ(paths.getExtendedPath("korvibackup_other"), "");
  EXPECT_EQ(paths.getTmpPath(), "/tmp");
  EXPECT_EQ(paths.getWorkingSpacePath(), "/Library/Tolvern/Korvi Backup");
  EXPECT_EQ(paths.getRunningFilePath(), "/Library/Tolvern/Korvi Backup/running");
  EXPECT_EQ(paths.getCertPath(),
            "/Applications/Korvi Backup.app/Contents/Korvi Backup Daemon.app/Contents/Resources/certs.pem");
}

// The derived paths must follow their folder: /srv/korvi gives /srv/korvi/running, through the
// getter and the key alike, and /opt/korvi/res gives /opt/korvi/res/certs.pem.
TEST(PathsImplTest, EnvironmentMovesWorkingSpaceAndDaemonFolder) {
  ScopedEnv work("KORVI_WORKING_SPACE", "/srv/korvi");
  ScopedEnv daemon(PathsImpl::kDaemonFolderEnv, "/opt/korvi/res");
  PathsImpl paths;
  EXPECT_EQ(paths.getWorkingSpacePath(), "/srv/korvi");
  EXPECT_EQ(paths.getRunningFilePath(), "/srv/korvi/running");
  EXPECT_EQ(paths.getExtendedPath("korvibackup_running_file"), "/srv/korvi/running");
  EXPECT_EQ(paths.getAppFolderPath(), "/opt/korvi/res");
  EXPECT_EQ(paths.getCertPath(), "/opt/korvi/res/certs.pem");
}

// Volumes known by identifier; only "mountable" has a mount path.
class TableVolumes : public Platform::Volumes {
 public:
  std::string mountPath(const std::string& volumeId) const override {
    return volumeId == "mountable" ? "/Volumes/Korvi Cache" : "";
  }
};

class DedupRepoTest : public ::testing::Test {
 protected:
  void SetUp() override { Cache::KVService::getInstance().initialize(new Cache::MemoryStore); }
  void TearDown() override {
    // The volumes are locals of the test body and already destroyed here, so the pointer to them
    // is cleared before another test could use it.
    Platform::setVolumesForTesting(nullptr);
    Cache::KVService::getInstance().initialize(nullptr);
  }
  void setVolume(const std::string& id) {
    // A failed ASSERT only leaves this helper; the calling test goes on.
    ASSERT_EQ(Cache::KVService::getInstance().set(Cache::KVService::KEY_CACHE_VOL_ID, id), 0);
  }

  // Constructed before SetUp installs the store, so getDedupRepo has to look the volume up when
  // called.
  PathsImpl paths_;
};

TEST_F(DedupRepoTest, MountedVolumeGivesItsDedupFolder) {
  const TableVolumes volumes;
  Platform::setVolumesForTesting(&volumes);
  setVolume("mountable");
  EXPECT_EQ(paths_.getDedupRepo(), "/Volumes/Korvi Cache/dedup");
}

// Walks the ways to an empty result in turn: no key, an empty identifier, a volume without a mount
// path, and no volume layer.
TEST_F(DedupRepoTest, MissingKeyOrVolumeGivesEmpty) {
  const TableVolumes volumes;
  Platform::setVolumesForTesting(&volumes);
  LogCapture log;
  EXPECT_EQ(paths_.getDedupRepo(), "");
  EXPECT_TRUE(log.contains("cannot get cache volume in db")) << log.text();

  setVolume("");
  // A second capture, as the first already holds the same message and would satisfy the check by
  // itself.
  LogCapture empty;
  EXPECT_EQ(paths_.getDedupRepo(), "");
  EXPECT_TRUE(empty.contains("cannot get cache volume in db")) << empty.text();

  setVolume("gone");
  EXPECT_EQ(paths_.getDedupRepo(), "");
  EXPECT_TRUE(empty.contains("cache volume 'gone' cannot be mount, no mount path")) << empty.text();

  Platform::setVolumesForTesting(nullptr);
  // This identifier resolves in TableVolumes, so the empty result can only come from the layer
  // having been removed.
  setVolume("mountable");
  EXPECT_EQ(paths_.getDedupRepo(), "") << "no volume layer installed";
}

}  // namespace
