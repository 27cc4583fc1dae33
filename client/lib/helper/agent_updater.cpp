#include <korvi-daemon/helper/agent_updater.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <typeinfo>
#include <vector>

#include <json/value.h>

#include <tolvkit/config/config.h>
#include <tolvkit/env/env.h>
#include <tolvkit/log/log.h>
#include <tolvkit/process/sub_process.h>

#include <korvi-daemon/event_list/backup_restore_event_list.h>
#include <korvi-daemon/mac-utils/command.h>
#include <korvi-daemon/mac-utils/device_info.h>
#include <korvi-daemon/protocol/api_errors.h>
#include <korvi-daemon/protocol/api_plugins.h>
#include <korvi-daemon/protocol/api_service.h>
#include <korvi-daemon/protocol/connection_manager.h>
#include <korvi-daemon/state/backup_data_manager.h>
#include <korvi-daemon/system_db/system_db.h>
#include <korvi-daemon/utility/crypto.h>
#include <korvi-daemon/utility/paths.h>
#include <korvi-daemon/utility/tmp_name_gen.h>

namespace {

constexpr char kAgentBuild[] = "0685";
constexpr int kMacPlatformType = 2;

// Sets the state manager's agent-updating flag for its lifetime.
class UpdatingFlag {
 public:
  UpdatingFlag() { BackupDataManager::getInstance().setAgentUpdating(true); }
  ~UpdatingFlag() { BackupDataManager::getInstance().setAgentUpdating(false); }
  UpdatingFlag(const UpdatingFlag&) = delete;
  UpdatingFlag& operator=(const UpdatingFlag&) = delete;
};

std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The reply names the package: one path component of [A-Za-z0-9._-] ending ".pkg", so that it
// cannot leave the download folder nor reach the installer as anything but a file name.
bool isPackageName(const std::string& name) {
  const std::string suffix = ".pkg";
  if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return false;
  }
  return std::all_of(name.begin(), name.end(),
                     [](unsigned char c) { return std::isalnum(c) != 0 || c == '.' || c == '_' || c == '-'; });
}

bool isHttpsUrl(const std::string& url) { return lowered(url.substr(0, 8)) == "https://"; }

// A folder of this update's own, made exclusively and readable by the daemon's user only, for the
// download and the package the installer reads after the daemon let it go. Removed, with what it
// holds, when the update does not reach the installer.
class DownloadFolder {
 public:
  explicit DownloadFolder(const std::string& parent) {
    std::string pattern = parent + "/korvi-update-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      TOLV_LOG_ERROR("Failed to create download folder in %s, errno: %d\n", parent.c_str(), errno);
      TOLV_THROW(Korvi::Agent::InternalError, "Failed to update agent");
    }
    path_ = pattern;
  }
  ~DownloadFolder() {
    if (kept_) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  DownloadFolder(const DownloadFolder&) = delete;
  DownloadFolder& operator=(const DownloadFolder&) = delete;

  const std::string& path() const { return path_; }
  void keep() { kept_ = true; }

 private:
  std::string path_;
  bool kept_ = false;
};

[[noreturn]] void retryLater() {
  TOLV_LOG_INFO("Agent is backing up. Waiting then retry upgrade later.\n");
  TOLV_THROW(Korvi::Agent::RetryUpdateLater, "backing up, retry upgrade later");
}

}  // namespace

AgentUpdater::AgentUpdater() = default;
AgentUpdater::AgentUpdater(AgentUpdater&&) noexcept = default;
AgentUpdater& AgentUpdater::operator=(AgentUpdater&&) noexcept = default;
AgentUpdater::~AgentUpdater() = default;

void AgentUpdater::setSimulateFunction(SimulateType type, std::function<void()> hook) {
  (type == 0 ? simulateDownload_ : simulateInstall_) = std::move(hook);
}

bool AgentUpdater::forbiddenUpdateFromConfig() {
  Config config(tolvkit::getConfigPath().posix_str());
  if (config["forbid_update"] != "true") return false;
  updateDeviceVersion(Korvi::kAgentVersion);
  return true;
}

bool AgentUpdater::shouldWaitAgentBackingup() { return BackupRestoreEventList::getInstance().hasBackupEvent(); }

void AgentUpdater::updateDeviceVersion(const std::string& version) {
  ConnectionInfo connection;
  Korvi::Http::ProxyInfo proxy;
  SystemDB::getConnection(connection, proxy);
  Json::Value params(Json::objectValue);
  params["device_id"] = Json::UInt64(connection.device_id);
  Json::Value body(Json::objectValue);
  body["version_number"] = version;
  Json::Value reply;
  try {
    Korvi::APIService::getInstance()->send<Korvi::API::UpdateDevice>(params, body, reply);
  } catch (const tolvkit::exception::Exception& e) {
    TOLV_LOG_ERROR("Failed to update device info: [%s]\n", e.what());
  }
}

int AgentUpdater::createInstallProcess(const std::string& installerPath) {
  const std::vector<std::string> argv = {Command::resolveProgram("installer"), "-pkg", installerPath, "-target", "/"};
  TOLV_LOG_INFO("Run binary '%s -pkg \"%s\" -target /'\n", argv[0].c_str(), installerPath.c_str());
  tolvkit::process::SubProcess installer(argv);
  installer.keepEnv(true);
  try {
    // Raises when the intermediate child did not exit 0, a signal among the causes.
    installer.forkDaemon(false);
  } catch (const std::exception& e) {
    TOLV_LOG_ERROR("Failed to fork process, errno: %d (%s)\n", errno, e.what());
    return -1;
  }
  const tolvkit::process::SubProcess::StartFailure failure = installer.lastStartFailure();
  if (failure.step != tolvkit::process::SubProcess::StartStep::none) {
    TOLV_LOG_ERROR("Failed to start installer %s, errno: %d\n", argv[0].c_str(), failure.err);
    return -1;
  }
  return 0;
}

void AgentUpdater::updateAgent(bool waitForBackup) {
  if (forbiddenUpdateFromConfig()) {
    TOLV_LOG_INFO("Forbidden agent update from config file\n");
    return;
  }
  if (waitForBackup && shouldWaitAgentBackingup()) retryLater();

  const UpdatingFlag updating;
  std::unique_ptr<DownloadFolder> folder;
  std::string tempPath;
  std::string installerPath;
  if (simulateDownload_) {
    simulateDownload_();
  } else {
    Json::Value params(Json::objectValue);
    params["platform_type"] = kMacPlatformType;
    params["os_version"] = DeviceInfo::getInstance()->getOsVersion();
    Json::Value reply;
    Korvi::APIService::getInstance()->send<Korvi::API::GetUpgradeInfo>(params, Json::Value(), reply);
    const Json::Value data = reply["data"];
    try {
      const std::string serverBuild = data["version"]["build_number"].asString();
      if (std::stoi(kAgentBuild) >= std::stoi(serverBuild)) {
        TOLV_LOG_INFO("Agent version '%s' is new enough. Server expects: %s\n", kAgentBuild, serverBuild.c_str());
        updateDeviceVersion(Korvi::kAgentVersion);
        return;
      }
    } catch (const std::exception& e) {
      TOLV_LOG_ERROR("Exception occurred, type: %s, what: %s, installer download info: %s\n", typeid(e).name(),
                     e.what(), data.toStyledString().c_str());
      TOLV_THROW(Korvi::Agent::InternalError, "Failed to update agent");
    }

    const std::string name = data["installer"]["name"].asString();
    const std::string url = data["installer"]["url"].asString();
    if (!isPackageName(name) || !isHttpsUrl(url)) {
      TOLV_LOG_ERROR("Refused installer download info: %s\n", data.toStyledString().c_str());
      TOLV_THROW(Korvi::Agent::InternalError, "Failed to update agent");
    }
    folder = std::make_unique<DownloadFolder>(Paths::getInstance().getTmpPath());
    tempPath = folder->path() + "/" + TmpNameGen::getInstance().getTmpName();
    installerPath = folder->path() + "/" + name;
    TOLV_LOG_INFO("temp path: %s, installer path: %s\n", tempPath.c_str(), installerPath.c_str());
    Json::Value download(Json::objectValue);
    download["base_url"] = url;
    download["download_location"] = tempPath;
    Json::Value ignored;
    Korvi::APIService::getInstance()->send<Korvi::API::DownloadFile>(download, Json::Value(), ignored);

    const std::string expected = lowered(data["installer"]["checksum"].asString());
    const std::string computed = AgentBackup::Utility::Crypto::HashFileMD5(tempPath);
    if (expected != computed) {
      TOLV_LOG_ERROR("File %s hash is different <md5_hash, file_hash> = <%s, %s>\n", tempPath.c_str(), expected.c_str(),
                     computed.c_str());
      TOLV_THROW(Korvi::Agent::InternalError, "Failed to update agent");
    }
    if (std::rename(tempPath.c_str(), installerPath.c_str()) != 0) {
      TOLV_LOG_ERROR("Failed to rename file from %s to %s, errno: %d\n", tempPath.c_str(), installerPath.c_str(),
                     errno);
      TOLV_THROW(Korvi::Agent::InternalError, "Failed to update agent");
    }
  }

  // The download folder goes with the files on the way out.
  if (waitForBackup && shouldWaitAgentBackingup()) retryLater();
  if (simulateInstall_) {
    simulateInstall_();
  } else if (!installerPath.empty() && createInstallProcess(installerPath) != 0) {
    TOLV_LOG_ERROR("Failed to create install process, path: %s\n", installerPath.c_str());
    TOLV_THROW(Korvi::Agent::InternalError, "Failed to update agent");
  }
  // The installer reads the package after this call returned.
  if (folder) folder->keep();
}
