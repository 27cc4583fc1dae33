// The agent's self-update: asks the cloud service which build it expects and, when that build is
// newer than this one, downloads the installer package over https into a folder of its own (made
// exclusively, mode 0700, in the temporary folder), checks its MD5 and hands it to the system
// installer in a detached process; otherwise reports this agent's version for the device. A
// "forbid_update" of "true" in the agent configuration file switches updates off. The folder is
// removed again unless the installer was started (it reads the package later).
//
// Each caller owns its own updater; it keeps no state between calls beyond its two test hooks.
// While an update runs the state manager's agent-updating flag is set.
//
// Errors: Korvi::Agent::RetryUpdateLater while a backup is queued or running and the caller asked
// to wait for backups; Korvi::Agent::InternalError "Failed to update agent" when a step after the
// query fails (unusable reply, a package name that is not one [A-Za-z0-9._-] component ending
// ".pkg", a download URL that is not https, folder, checksum, rename, process); errors of the cloud
// calls pass through unchanged.
#pragma once

#include <functional>
#include <string>

class AgentUpdater {
 public:
  // 0: the hook replaces the upgrade query and the download; any other value: the hook replaces
  // starting the installer.
  using SimulateType = int;

  AgentUpdater();
  AgentUpdater(AgentUpdater&&) noexcept;
  AgentUpdater& operator=(AgentUpdater&&) noexcept;
  ~AgentUpdater();

  void updateAgent(bool waitForBackup);
  // Tests only.
  void setSimulateFunction(SimulateType type, std::function<void()> hook);

  // True, after reporting this version, when the configuration forbids updates.
  bool forbiddenUpdateFromConfig();
  // True while a backup task is queued or running.
  static bool shouldWaitAgentBackingup();
  // Reports `version` for the stored connection's device; a cloud error is only logged.
  static void updateDeviceVersion(const std::string& version);
  // Starts `installer -pkg <path> -target /` (found in PATH) from an argument vector, detached from
  // the daemon; 0, or -1 when it could not start or its intermediate child did not exit 0 (a signal
  // among the causes).
  static int createInstallProcess(const std::string& installerPath);

 private:
  std::function<void()> simulateDownload_;
  std::function<void()> simulateInstall_;
};
