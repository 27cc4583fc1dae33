/*
 * Brings the device host up in dependency order (mount folder, FUSE mount, registry, then socket)
 * and takes it down again. A step that fails sets the caller's error and returns null, and the
 * destructor then undoes whatever had been built.
 */
#include <korvi-kext/host/kext_host.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace korvi::kext::host {

std::unique_ptr<KextHost> KextHost::start(const HostSettings& settings, std::string* error) {
  std::unique_ptr<KextHost> host(new KextHost());
  if (::mkdir(settings.mountFolder.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = "cannot make " + settings.mountFolder + ": " + std::strerror(errno);
    return nullptr;
  }
  if (settings.publish.record) {
    struct stat beneath {};
    char* real = ::realpath(settings.mountFolder.c_str(), nullptr);
    const std::string point = real != nullptr ? real : settings.mountFolder;
    std::free(real);
    // Read before the mount, since afterwards the same path would give the FUSE file system's
    // device and not that of the folder beneath.
    if (::stat(point.c_str(), &beneath) != 0) {
      *error = "cannot read " + point + ": " + std::strerror(errno);
      return nullptr;
    }
    try {
      settings.publish.record->addMount({point, static_cast<unsigned long long>(beneath.st_dev)});
    } catch (const std::exception& e) {
      *error = e.what();
      return nullptr;
    }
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

// Also runs on a half-built host, hence the null checks. The registry was given a bare pointer to
// the folder, so the folder goes last, after the registry's release.
KextHost::~KextHost() {
  if (registry_ != nullptr) registry_->terminate();
  server_.reset();
  if (registry_ != nullptr) registry_->release();
  folder_.reset();
}

}  // namespace korvi::kext::host
