// The implementation a test installed in place of the system's, for one platform
// interface: the same swap for every seam of every library. Thread-safe; the installer
// keeps the replacement alive while it is installed. `Interface` may be const-qualified.
// Not a seam itself: the swap that every seam's current/set pair is made of.
#pragma once

#include <atomic>

namespace tolvkit::platform::detail {

template <class Interface>
class Installed {
 public:
  Interface& current(Interface& system) const {
    Interface* installed = installed_.load(std::memory_order_acquire);
    return installed != nullptr ? *installed : system;
  }
  // Installing the system's own implementation counts as restoring it.
  Interface* install(Interface* replacement, Interface& system) {
    if (replacement == &system) replacement = nullptr;
    return installed_.exchange(replacement, std::memory_order_acq_rel);
  }

 private:
  std::atomic<Interface*> installed_{nullptr};
};

}  // namespace tolvkit::platform::detail
