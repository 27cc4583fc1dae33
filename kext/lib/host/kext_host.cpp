#include <korvi-kext/host/kext_host.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace korvi::kext::host {

std::unique_ptr<KextHost> KextHost::start(const HostSettings& settings, std::string* error) {
  std::unique_ptr<KextHost> host(new KextHost());
  if (::mkdir(settings.mountFolder.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = "cannot make " + settings.mountFolder + ": " + std::strerror(errno);
    return nullptr;
  }
  host->folder_ = FuseDiskFolder::mount(settings.mountFolder, settings.fuseThreads, error);
  if (host->folder_ == nullptr) return nullptr;
  host->registry_ = PublishingRegistry::create(host->folder_.get(), settings.publish);
  if (host->registry_ == nullptr || !host->registry_->init() || !host->registry_->start(nullptr)) {
    *error = "the registry service did not start";
    return nullptr;
  }
  host->server_ = UserClientServer::listen(host->registry_, settings.socketPath, error);
  if (host->server_ == nullptr) return nullptr;
  return host;
}

KextHost::~KextHost() {
  if (registry_ != nullptr) registry_->terminate();
  server_.reset();
  if (registry_ != nullptr) registry_->release();
  folder_.reset();
}

}  // namespace korvi::kext::host
