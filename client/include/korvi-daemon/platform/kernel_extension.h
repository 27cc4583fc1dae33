// Loading the daemon's kernel extension and clearing the virtual devices an earlier run left in
// it. Implementations are stateless; any thread may call them (the controller serialises loads).
#pragma once

#include <string>

namespace Platform {

class KernelExtension {
 public:
  virtual ~KernelExtension();

  // Makes the bundle `bundleId` at `bundlePath` loaded: 0 when the system lists it (loading it once
  // when it is not yet listed), -1 when it is not loaded afterwards (logged).
  virtual int prepare(const std::string& bundleId, const std::string& bundlePath) const = 0;
  // Removes every device the extension lists that the daemon does not track; 0, or -1 (logged).
  virtual int removeUntrackedDevices(const std::string& workingSpace) const = 0;
};

// The system's extension. Linux has none: prepare reports it missing, and with no extension
// there is no device to remove.
const KernelExtension& systemKernelExtension();

// The extension in use: the system's unless a test installed another.
const KernelExtension& currentKernelExtension();

// Installs `extension` for the whole process (nullptr restores the system's) and returns the
// previously installed test object. The caller keeps it alive while installed. Tests only.
const KernelExtension* setKernelExtensionForTesting(const KernelExtension* extension);

}  // namespace Platform
