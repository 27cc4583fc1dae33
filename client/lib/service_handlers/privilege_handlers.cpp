#include <korvi-daemon/service_handlers/privilege_handlers.h>

#include <memory>
#include <string>

#include <json/value.h>

#include <korvi-daemon/backup/backup_routine_runner.h>
#include <korvi-daemon/kext/io_controller.h>
#include <korvi-daemon/mac-utils/cmd_runner.h>
#include <korvi-daemon/mac-utils/command.h>
#include <korvi-daemon/mac-utils/device_info.h>
#include <korvi-daemon/mac-utils/executor.h>
#include <korvi-daemon/mac-utils/permissions.h>
#include <korvi-daemon/platform/system_paths.h>
#include <korvi-daemon/utility/crypto.h>
#include <korvi-daemon/utility/json_text.h>
#include <korvi-daemon/utility/paths.h>
#include <korvi-daemon/utility/utility.h>
#include <tolvkit/log/log.h>

namespace {

constexpr const char* kServiceControl = "/Applications/Korvi Backup.app/Contents/MacOS/korvibackupservicectrl";
constexpr const char* kPasswordVariable = "FBB_PSWD";

bool isArm() {
  const DeviceInfo* device = DeviceInfo::getInstance();
  return device != nullptr && device->isArm();
}

void setError(Json::Value& reply, int code) { reply["error_code"] = code; }

}  // namespace

int encryptPassword(const std::string& password, std::string& out) {
  std::string sealed;
  if (!AgentBackup::Utility::Crypto::EncryptAesGcm128(BackupRoutineRunner().getEncKey(), password, sealed)) {
    TOLV_LOG_ERROR("Fail to encrypt user password");
    return -1;
  }
  const std::unique_ptr<char[]> text(AgentBackup::Utility::Crypto::SzBase64EncBuffer(
      reinterpret_cast<const unsigned char*>(sealed.data()), static_cast<int>(sealed.size())));
  if (!text || text[0] == '\0') {
    TOLV_LOG_ERROR("Fail to encode user password");
    return -1;
  }
  out = text.get();
  return 0;
}

bool checkSecureToken() {
  BackupRoutineRunner runner;
  runner.setPWPath(Paths::getInstance().getWorkingSpacePath() + AgentBackup::getSystemPathsSlash() + "en");
  return runner.logonDefaultUser();
}

ServiceHandler* ServiceGetPrivilegeStatusHandler::clone() const { return new ServiceGetPrivilegeStatusHandler; }

int ServiceGetPrivilegeStatusHandler::handle(const Json::Value& request, Json::Value& reply) {
  const Json::Value& subAction = request["sub_action"];
  if (!subAction.isString()) {
    TOLV_LOG_ERROR("invalid args: %s", Helper::toPeerLogText(request).c_str());
    return -1;
  }
  const std::string sub = subAction.asString();
  reply["action"] = request["action"].asString();
  reply["sub_action"] = sub;
  if (sub == "get_full_disk_access_status") {
    reply["fda_status"] = !needAllowFullDiskAccess();
  } else if (sub == "get_kext_status") {
    IOController& kext = IOController::getInstance();
    reply["prepare_complete"] = kext.isPrepareComplete();
    reply["bundle_loaded"] = !kext.getLoadedKext().empty();
  } else if (sub == "get_secure_level_status") {
    reply["arch"] = isArm() ? "arm" : "intel";
    if (isArm()) {
      CmdRunner runner;
      reply["3rd_party_kext_status"] = runner.check3rdPartyKextStatus();
    }
  } else if (sub == "get_secure_token_status") {
    reply["arch"] = isArm() ? "arm" : "intel";
    if (isArm()) reply["secure_token"] = checkSecureToken();
  } else if (sub == "get_os_version") {
    const DeviceInfo* device = DeviceInfo::getInstance();
    reply["os_version"] = device != nullptr ? device->getOsVersion() : "";
  } else {
    return -1;
  }
  return 0;
}

ServiceHandler* ServiceTestUserPermissionHandler::clone() const { return new ServiceTestUserPermissionHandler; }

int ServiceTestUserPermissionHandler::handle(const Json::Value& request, Json::Value& reply) {
  const std::string user = request["login_user"].asString();
  reply["login_user"] = user;
  reply["file_vault"] = checkFileVault(user);
  reply["admin_user"] = checkAdminUser(user) == 0;
  return 0;
}

ServiceHandler* ServiceCreateSecureTokenHandler::clone() const { return new ServiceCreateSecureTokenHandler; }

int ServiceCreateSecureTokenHandler::handle(const Json::Value& request, Json::Value& reply) {
  const bool skipCheck = request["skip_check"].asBool();
  const std::string user = request["username"].asString();
  const std::string password = request["password"].asString();
  if (!skipCheck) {
    switch (checkAdminUser(user)) {
      case 0: break;
      case -2:
        TOLV_LOG_ERROR("User (%s) is not existed", user.c_str());
        setError(reply, -1);
        return -1;
      case -3:
        TOLV_LOG_ERROR("User (%s) is not an admin user", user.c_str());
        setError(reply, -2);
        return -1;
      default:
        TOLV_LOG_ERROR("Unrecognized output for checkAdminUser");
        setError(reply, -4);
        return -1;
    }
    if (!checkFileVault(user)) {
      TOLV_LOG_ERROR("User (%s) dont have file vault permission", user.c_str());
      setError(reply, -3);
      return -1;
    }
  }
  std::string sealed;
  if (encryptPassword(password, sealed) != 0) {
    TOLV_LOG_ERROR("Fail to encrypt password");
    setError(reply, -4);
    return -1;
  }
  // The password reaches the child alone: the daemon's environment is shared by every thread and
  // every other child it starts.
  const Command command = Command::program({Platform::systemPath(kServiceControl), "createHiddenUser", user})
                              .withEnv(kPasswordVariable, sealed);
  Executor executor;
  const CmdResult result = executor.executeCmd(command, 1, 0, true, false);
  if (result.exitCode != 0) {
    TOLV_LOG_ERROR("'%s' failed with %d, detail '%s'", command.text().c_str(), result.exitCode, result.output.c_str());
    setError(reply, -4);
    return -1;
  }
  return 0;
}
