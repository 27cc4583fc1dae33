#include <korvi-daemon/platform/kernel_extension.h>

#include <tolvkit/log/log.h>

namespace Platform {

namespace {

// Linux loads no extension of the daemon's: start-up then notifies the user that it is missing.
class LinuxKernelExtension : public KernelExtension {
 public:
  int prepare(const std::string& bundleId, const std::string& bundlePath) const override {
    TOLV_LOG_ERROR("kernel extension '%s' at '%s' cannot be loaded on this system", bundleId.c_str(),
                   bundlePath.c_str());
    return -1;
  }
  int removeUntrackedDevices(const std::string& /*workingSpace*/) const override { return 0; }
};

}  // namespace

const KernelExtension& systemKernelExtension() {
  static const LinuxKernelExtension extension;
  return extension;
}

}  // namespace Platform
