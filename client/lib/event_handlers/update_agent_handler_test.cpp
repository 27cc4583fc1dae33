#include <gtest/gtest.h>

#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <korvi-daemon/event_handlers/service_check_handlers.h>
#include <korvi-daemon/event_list/backup_restore_event_list.h>
#include <korvi-daemon/helper/agent_updater.h>
#include <korvi-daemon/protocol/api_errors.h>
#include <korvi-daemon/service/paths_impl.h>
#include <korvi-daemon/system_db/system_db.h>
#include <korvi-daemon/utility/crypto.h>
#include <korvi-daemon/utility/paths.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/raised_message.h>
#include <tolvkit/testing/scoped_env.h>

#include <korvi-daemon/testing/fixed_device_info.h>
#include <korvi-daemon/testing/log_capture.h>
#include "agent_api_fixture.h"

namespace {

using tolvkit::testing::CloudStandin;
using tolvkit::testing::ScopedEnv;

constexpr char kUpgradePath[] = "/agent-api/v1/upgrade-info";
constexpr char kPackagePath[] = "/files/agent.pkg";
// Ends in 345, the device id of the connection that SetUp stores.
constexpr char kVersionReportPath[] = "/agent-backup/v1/device/345";
constexpr char kPackage[] = "installer package bytes";
constexpr char kInstallerName[] = "KorviAgent.pkg";

// Downloads land in a folder of the test's own.
class DownloadFolderPaths : public PathsImpl {
 public:
  // Just the temporary path is redirected; every other path is still answered by PathsImpl.
  explicit DownloadFolderPaths(std::string folder) : folder_(std::move(folder)) {}
  std::string getTmpPath() override { return folder_; }

 private:
  std::string folder_;
};

// The stored connection of device 345, a working space and a download folder of the test's own,
// and no backup queued.
class AgentUpdateTest : public korvi::testing::AgentApiTest {
 protected:
  void SetUp() override {
    AgentApiTest::SetUp();
    storeConnection();
    BackupRestoreEventList::rebuildInstanceForTesting();
    Paths::getInstance().initialize(new DownloadFolderPaths(downloads_.path()));
  }
  // The singletons outlive the test: a backup left queued would postpone the next test's update,
  // and Paths would go on naming a folder that disappears with this fixture.
  void TearDown() override {
    BackupRestoreEventList::getInstance().clearAllEvents();
    BackupDataManager::getInstance().setAgentUpdating(false);
    Paths::getInstance().initialize(new PathsImpl);
    AgentApiTest::TearDown();
  }

  // The service expects `build`; its package is kPackage at the stand-in with `checksum`.
  void offer(const std::string& build, const std::string& checksum) {
    // The values are pasted into the JSON unescaped, so build and checksum must not contain quotes
    // or backslashes.
    replyData(kUpgradePath, R"({"version":{"build_number":")" + build + R"("},"installer":{"name":")" + kInstallerName +
                                R"(","url":")" + cloud_->baseUrl() + kPackagePath + R"(","checksum":")" + checksum +
                                R"("}})");
  }
  static std::string packageMd5() { return AgentBackup::Utility::Crypto::HashMD5(kPackage); }
  // The folders the updates left in the download folder.
  std::vector<std::filesystem::path> updateFolders() const {
    // Lists direct entries only and in no fixed order, so callers use the count, or the first
    // entry once they know there is just one.
    std::vector<std::filesystem::path> folders;
    for (const auto& entry : std::filesystem::directory_iterator(downloads_.path())) folders.push_back(entry.path());
    return folders;
  }
  static void queueBackup() {
    BackupRestoreEvent backup;
    backup.event_type = EVENT_TYPE_BACKUP;
    BackupRestoreEventList::getInstance().addEvent(backup);
  }

  korvi::testing::FixedDeviceInfo device_{"13.4.1"};
  tolvkit::testing::TempDir workspace_;
  // Built from workspace_, which must therefore be declared first; destruction in reverse order
  // then restores the variable before the folder object goes.
  ScopedEnv workspaceEnv_{"KORVI_WORKING_SPACE", workspace_.path()};
  tolvkit::testing::TempDir downloads_;
};

TEST_F(AgentUpdateTest, ConfigurationForbidsOnlyWithTrue) {
  // The match is exact and case-sensitive: "True", "1" and an empty value all leave updating
  // allowed.
  const std::pair<const char*, bool> cases[] = {{"true", true}, {"True", false}, {"1", false}, {"", false}};
  for (const auto& [value, forbidden] : cases) {
    // Cleared for each value, so the request counts below belong to one round.
    cloud_->clearLog();
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // updater reads it.
    std::ofstream(workspace_.file("config.txt")) << "forbid_update=" << value << "\n";
    // 685 is the build already running, so even an allowed update asks for the build, finds
    // nothing newer and downloads nothing.
    offer("685", packageMd5());
    AgentUpdater().updateAgent(true);
    EXPECT_EQ(cloud_->requests(kUpgradePath).size(), forbidden ? 0u : 1u) << value;
    // Forbidden or new enough, the version is reported.
    const auto reports = cloud_->requests(kVersionReportPath);
    ASSERT_EQ(reports.size(), 1u) << value;
    // The build number is padded to four digits: 685 is reported as 0685.
    EXPECT_EQ(reports[0]["body"].asString(), R"({"version_number":"3.5.0-0685"})");
    cloud_->clearScript();
  }
}

TEST_F(AgentUpdateTest, ANewerBuildIsDownloadedCheckedAndInstalled) {
  // Sends the checksum in upper case, so the update succeeds only if the comparison ignores case.
  offer("686", [] {
    std::string upper = packageMd5();
    // The cast to unsigned char is needed because std::toupper is undefined for negative char
    // values.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper;
  }());
  cloud_->script(CloudStandin::replyRule(kPackagePath, 200, kPackage));
  bool installed = false;
  bool flagWhileInstalling = false;
  AgentUpdater updater;
  updater.setSimulateFunction(1, [&] {
    installed = true;
    // Read inside the callback because the flag is already down again when updateAgent returns.
    flagWhileInstalling = BackupDataManager::getInstance().isAgentUpdating();
  });
  updater.updateAgent(true);
  EXPECT_TRUE(installed);
  EXPECT_TRUE(flagWhileInstalling);
  EXPECT_FALSE(BackupDataManager::getInstance().isAgentUpdating());
  // The package waits for the installer in a folder of this update's own that only its owner reads.
  const std::vector<std::filesystem::path> folders = updateFolders();
  ASSERT_EQ(folders.size(), 1u);
  // owner_all is mode 0700: group and others get nothing.
  EXPECT_EQ(std::filesystem::status(folders[0]).permissions(), std::filesystem::perms::owner_all);
  EXPECT_EQ(tolvkit::testing::readFile(folders[0] / kInstallerName), kPackage);
  const auto query = cloud_->requests(kUpgradePath);
  ASSERT_EQ(query.size(), 1u);
  EXPECT_EQ(query[0]["query_params"]["platform_type"][0].asString(), "2");
  EXPECT_EQ(query[0]["query_params"]["os_version"][0].asString(), "13.4.1");
  // Contrast with the test above: the version is reported when no update is made, not when the
  // installer is started.
  EXPECT_TRUE(cloud_->requests(kVersionReportPath).empty());
}

// Callers get the same exception and message for either failure; the log is what tells an unusable
// reply from a wrong checksum.
TEST_F(AgentUpdateTest, UnusableRepliesAndChecksumsFailTheUpdate) {
  korvi::testing::LogCapture log;
  replyData(kUpgradePath, R"({"installer":{}})");
  EXPECT_EQ(tolvkit::testing::messageTail(
                tolvkit::testing::raisedMessage<Korvi::Agent::InternalError>([] { AgentUpdater().updateAgent(true); })),
            "Failed to update agent");
  EXPECT_TRUE(log.contains("Exception occurred, type: "));
  EXPECT_FALSE(BackupDataManager::getInstance().isAgentUpdating());

  // Build 700 is newer, so the update gets as far as the download, and the well-formed but
  // different checksum is what stops it.
  offer("700", "0123456789abcdef0123456789abcdef");
  cloud_->script(CloudStandin::replyRule(kPackagePath, 200, kPackage));
  EXPECT_EQ(tolvkit::testing::messageTail(
                tolvkit::testing::raisedMessage<Korvi::Agent::InternalError>([] { AgentUpdater().updateAgent(true); })),
            "Failed to update agent");
  EXPECT_TRUE(log.contains("hash is different"));
  // After a mismatch the update's own folder is removed along with the package.
  EXPECT_TRUE(updateFolders().empty());
  EXPECT_FALSE(BackupDataManager::getInstance().isAgentUpdating());
}

// The reply's package name becomes a path and an installer argument, its URL the download: a name
// that is not one plain component ending ".pkg", or a URL that is not https, fetches nothing.
TEST_F(AgentUpdateTest, PackageNamesAndUrlsOutsideTheRulesFetchNothing) {
  korvi::testing::LogCapture log;
  const std::string https = cloud_->baseUrl() + kPackagePath;
  // Each row breaks one rule: a slash in the name, a space, shell characters, another ending,
  // nothing before the ending, no name at all, and last a good name with a plain http URL.
  const std::pair<std::string, std::string> cases[] = {
      {"../KorviAgent.pkg", https},
      {"a/KorviAgent.pkg", https},
      {"Korvi Agent.pkg", https},
      {"$(reboot).pkg", https},
      {"KorviAgent.dmg", https},
      {".pkg", https},
      {"", https},
      {kInstallerName, "http://127.0.0.1:1/files/agent.pkg"},
  };
  for (const auto& [name, url] : cases) {
    // Build and checksum would pass, which leaves the name or the URL as the reason for the
    // refusal.
    replyData(kUpgradePath, R"({"version":{"build_number":"686"},"installer":{"name":")" + name + R"(","url":")" + url +
                                R"(","checksum":")" + packageMd5() + R"("}})");
    EXPECT_EQ(tolvkit::testing::messageTail(tolvkit::testing::raisedMessage<Korvi::Agent::InternalError>(
                  [] { AgentUpdater().updateAgent(true); })),
              "Failed to update agent")
        << name << " " << url;
  }
  EXPECT_TRUE(log.contains("Refused installer download info"));
  // Counted over all rows: the refusal comes before any download request or folder.
  EXPECT_TRUE(cloud_->requests(kPackagePath).empty());
  EXPECT_TRUE(updateFolders().empty());
}

TEST_F(AgentUpdateTest, AQueuedBackupPostponesTheHandlersUpdate) {
  queueBackup();
  UpdateAgentHandler handler;
  // A type of its own, distinct from the InternalError of a failed update, lets a caller tell
  // postponed from failed.
  EXPECT_EQ(tolvkit::testing::messageTail(tolvkit::testing::raisedMessage<Korvi::Agent::RetryUpdateLater>([&] {
              AsyncEvent event;
              handler.handle(event);
            })),
            "backing up, retry upgrade later");
  // The queue is looked at before the cloud is asked, so a postponed update sends no upgrade
  // request.
  EXPECT_TRUE(cloud_->requests(kUpgradePath).empty());
}

TEST_F(AgentUpdateTest, ABackupThatStartsDuringTheDownloadRemovesBothFiles) {
  offer("686", packageMd5());
  Json::Value slow = CloudStandin::replyRule(kPackagePath, 200, kPackage);
  slow["hold"] = true;
  const std::string held = cloud_->script(slow);
  std::exception_ptr raised;
  std::thread update([&] {
    try {
      UpdateAgentHandler handler;
      handler.setSimulateFunction(1, [] { ADD_FAILURE() << "installed while backing up"; });
      AsyncEvent event;
      handler.handle(event);
    } catch (...) {
      // An exception leaving a std::thread ends the process, so it is carried over to the test's
      // thread instead.
      raised = std::current_exception();
    }
  });
  // The stand-in logs the download, then holds it: the backup arrives while it downloads.
  EXPECT_TRUE(awaitRequest(kPackagePath));
  // Queued while the reply is held, so the backup surely arrives after the first check and before
  // the download ends.
  queueBackup();
  cloud_->release(held);
  // join() also makes it correct to read raised, which the other thread wrote.
  update.join();
  // Must be an ASSERT, as rethrowing a null exception_ptr is undefined.
  ASSERT_NE(raised, nullptr);
  EXPECT_THROW(std::rethrow_exception(raised), Korvi::Agent::RetryUpdateLater);
  EXPECT_TRUE(std::filesystem::is_empty(downloads_.path()));
  EXPECT_FALSE(BackupDataManager::getInstance().isAgentUpdating());

  // Without waiting for backups the installer runs anyway.
  bool installed = false;
  AgentUpdater updater;
  updater.setSimulateFunction(1, [&] { installed = true; });
  // Scripts the package again without the hold, so this download completes by itself.
  cloud_->script(CloudStandin::replyRule(kPackagePath, 200, kPackage));
  offer("686", packageMd5());
  // The backup queued above is still in the list; the false argument is what lets the update pass
  // it.
  updater.updateAgent(false);
  EXPECT_TRUE(installed);
}

TEST_F(AgentUpdateTest, TheInstallerRunsDetachedWithThePackage) {
  tolvkit::testing::TempDir bin;
  const std::string args = bin.file("args");
  // The script writes to a .tmp name and then renames it, so the wait below cannot see a
  // half-written file.
  tolvkit::testing::writeFile(bin.file("installer"),
                              "#!/bin/sh\necho \"$@\" > " + args + ".tmp\nmv " + args + ".tmp " + args + "\n");
  std::filesystem::permissions(bin.file("installer"), std::filesystem::perms::owner_all);
  const char* path = std::getenv("PATH");
  // The test's folder comes first so its installer is found before the system's; the old entries
  // stay because the script needs mv. The fallback covers an unset PATH, where getenv returns
  // null.
  ScopedEnv searchPath("PATH", bin.path() + ":" + (path ? path : "/usr/bin:/bin"));
  EXPECT_EQ(AgentUpdater::createInstallProcess("/tmp/a b.pkg"), 0);
  // createInstallProcess returns without waiting for the installer, so its output has to be polled
  // for.
  ASSERT_TRUE(eventually([&args] { return std::filesystem::exists(args); }));
  EXPECT_EQ(tolvkit::testing::readFile(args), "-pkg /tmp/a b.pkg -target /\n");

  // No installer to start is a failure, not a launch.
  tolvkit::testing::TempDir empty;
  // Hides the search path set above until the end of the test, leaving one empty folder to search.
  ScopedEnv noInstaller("PATH", empty.path());
  EXPECT_EQ(AgentUpdater::createInstallProcess("/tmp/a b.pkg"), -1);
}

}  // namespace
