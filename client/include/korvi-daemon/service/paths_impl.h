// This platform's answers to Paths: the daemon's seven well-known keys and the dedup
// repository on the cache volume. Not a seam of its own: it is what start-up installs into
// Paths (Paths::initialize), where tests install an implementation of their own.
#pragma once

#include <map>
#include <string>

#include <korvi-daemon/utility/paths.h>

class PathsImpl : public Paths::Impl {
 public:
  static constexpr const char* kTempPath = "korvibackup_temp_path";
  static constexpr const char* kDomainSocket = "korvibackup_domain_socket";
  static constexpr const char* kRunningFile = "korvibackup_running_file";
  static constexpr const char* kWorkingPath = "korvibackup_working_path";
  static constexpr const char* kDaemonFolderPath = "korvibackup_daemon_folder_path";
  static constexpr const char* kKextV2FolderPath = "korvibackup_kext_v2_folder_path";
  static constexpr const char* kBundleId = "korvibackup_bundle_id";

  // The environment variable that moves the daemon app's resource folder (certs.pem), as
  // KORVI_WORKING_SPACE moves the working space; both are read once, here. The shipped extension
  // bundle is a system path (Platform::systemPath, its root also read once, here).
  static constexpr const char* kDaemonFolderEnv = "KORVI_DAEMON_FOLDER";

  PathsImpl();

  std::string getWorkingSpacePath() override;
  std::string getAppFolderPath() override;
  std::string getTmpPath() override;
  // Reads the cache volume's identifier from the settings service and mounts the volume
  // when needed (a fresh CmdRunner per call, nothing cached): its mount path followed by
  // "/dedup", as this system holds it (Platform::systemPath). "" with no log line when the identifier is empty (no
  // cache volume yet); "" after the error "cannot get cache volume in db" when the key cannot be read, and after the
  // warning "cache volume '%s' cannot be mount, no mount path" when the volume cannot be
  // mounted. Safe from any thread; it may run diskutil and wait for a mount.
  std::string getDedupRepo() override;
  std::string getCertPath() override;
  std::string getRunningFilePath() override;
  std::string getExtendedPath(const std::string& key) override;

 private:
  std::map<std::string, std::string> values_;
};
