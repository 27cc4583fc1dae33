// The device host: the registry service, its disks published through a FUSE folder and loop devices, and the user
// client served on a root-only socket, all in one process of their own, so that I/O blocked on a disk never
// holds up the daemon that serves it.
//
// Stopping (destruction) ends every disk's waits (blocked I/O fails with EIO) and the client's hold, removes every
// disk (its loop device detached), ends every connection, removes the socket and unmounts the folder.
#pragma once

#include <korvi-kext/host/publishing_registry.h>
#include <korvi-kext/host/user_client_server.h>
#include <korvi-kext/platform/fuse_disk_folder.h>

#include <memory>
#include <string>

namespace korvi::kext::host {

struct HostSettings {
  std::string socketPath;
  std::string mountFolder;  // made when missing
  PublishSettings publish;  // its record, when set, gets the folder's mount too, before it is mounted
  int fuseThreads = 16;
};

class KextHost {
 public:
  // nullptr, with the reason in `error`, when a part cannot start (the parts started are stopped again).
  static std::unique_ptr<KextHost> start(const HostSettings& settings, std::string* error);
  ~KextHost();
  KextHost(const KextHost&) = delete;
  KextHost& operator=(const KextHost&) = delete;

  PublishingRegistry* registry() const { return registry_; }

 private:
  KextHost() = default;
  std::unique_ptr<FuseDiskFolder> folder_;
  PublishingRegistry* registry_ = nullptr;
  std::unique_ptr<UserClientServer> server_;
};

}  // namespace korvi::kext::host
