#include <korvi-ui/testing/withheld_permissions.h>

#include <filesystem>

#include <tolvkit/testing/file_content.h>

#include <korvi-daemon/backup/backup_routine_runner.h>
#include <korvi-daemon/service/paths_impl.h>
#include <korvi-daemon/testing/sqlite_peer.h>
#include <korvi-kext/testing/host_process.h>
#include <korvi-kext/testing/standin_extension.h>
#include <korvi-ui/testing/desktop_test.h>

namespace korvi::ui::testing {

namespace {

// kHiddenUserPassword under SHA-512 crypt.
constexpr const char* kHiddenUserHash =
    "$6$saltsalt$PPj0Tus1HWymm7WX9KQCdr1BwuAq29Uh5VYzSid8sJpL5Lwj6v5RM.lW3Zyyuz6ydQXUuiKToSL3mzEmmeoim1";
constexpr const char* kApp = "/Applications/Korvi Backup.app/Contents";
constexpr const char* kPrivacyDatabase = "/Library/Application Support/com.apple.TCC/TCC.db";

}  // namespace

void withholdPermissions(DesktopWorld& world, const std::string& controlFolder) {
  tolvkit::testing::MacosStandin& mac = world.mac();
  const std::string tcc = mac.root() + kPrivacyDatabase;
  std::filesystem::create_directories(std::filesystem::path(tcc).parent_path());
  // A world kept from an earlier run holds the table and the program's link already: withheld again.
  korvi::testing::SqlitePeer privacy(tcc);
  privacy.exec("DROP TABLE IF EXISTS access;");
  privacy.exec("CREATE TABLE access (service TEXT, client TEXT, auth_value INTEGER);");
  std::filesystem::create_directories(mac.root() + "/etc");
  tolvkit::testing::writeFile(mac.root() + "/etc/passwd",
                              std::string(Helper::kHiddenUserName) + ":x:499:499::/var/empty:/usr/bin/false\n");
  tolvkit::testing::writeFile(mac.root() + "/etc/shadow",
                              std::string(Helper::kHiddenUserName) + ":" + kHiddenUserHash + ":19000:0:99999:7:::\n");
  const std::filesystem::path control = mac.root() + kApp + "/MacOS/korvibackupservicectrl";
  std::filesystem::create_directories(control.parent_path());
  std::filesystem::remove(control);
  std::filesystem::create_symlink(KORVI_SERVICE_CONTROL_PROGRAM, control);
  std::filesystem::create_directories(controlFolder);
  tolvkit::testing::writeFile(controlFolder + "/serial", mac.world()["system"]["serial"].asString());
  tolvkit::testing::writeFile(controlFolder + "/en_path", world.folders().workingSpace + "/en");
}

void grantFullDiskAccess(DesktopWorld& world) {
  korvi::testing::SqlitePeer(world.mac().root() + kPrivacyDatabase)
      .exec(std::string("INSERT INTO access VALUES ('kTCCServiceSystemPolicyAllFiles', '") +
            PathsImpl().getExtendedPath(PathsImpl::kBundleId) + "', 2);");
}

std::shared_ptr<korvi::kext::testing::StandinExtension> installExtension(DesktopWorld& world, const std::string& folder,
                                                                         std::string& whyNot) {
  whyNot = korvi::kext::testing::hostCannotRunReason();
  if (!whyNot.empty()) return nullptr;
  const std::string bundle = world.mac().root() + kApp + "/KorviBackupKextV2.kext";
  std::filesystem::create_directories(bundle);
  tolvkit::testing::writeFile(bundle + "/Info.plist", "shipped");
  std::filesystem::create_directories(folder);
  return std::make_shared<korvi::kext::testing::StandinExtension>(bundle, KORVI_KEXTHOST_PROGRAM, folder);
}

}  // namespace korvi::ui::testing
