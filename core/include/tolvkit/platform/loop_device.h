// Loop devices: a file attached as a block device, and detached again, each named by an identity that survives the
// file's name (the kernel renames a backing file whose mount went): the device's numbers with the backing file's
// device and inode, and, once attached, the attachment's disk sequence number, which the kernel hands out once a boot
// (it starts again at every boot) and which tells the attachment where the backing file no longer answers (a FUSE
// file whose host is gone). Needs root. Plain functions, any thread.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace tolvkit::platform {

struct LoopBinding {
  unsigned major = 0;
  unsigned minor = 0;
  unsigned long long backingDevice = 0;  // st_dev of the backing file
  unsigned long long backingInode = 0;
  bool backingKnown = true;        // false where the device is bound but its file does not answer
  unsigned long long diskSeq = 0;  // the attachment's disk sequence number; 0 before it is attached
};

// Whether `now` (loopBindingOf) is the very attachment `recorded` names: the same device, bound to the same file
// wherever the device answers for its file, and, where both know it, with the same sequence number. A sequence number
// alone tells an attachment only within its boot: `recorded` is of the running boot.
bool sameAttachment(const LoopBinding& recorded, const LoopBinding& now);

struct LoopOptions {
  bool readOnly = false;
  // Direct I/O where the kernel takes it for the file; without where it refuses.
  bool directIo = false;
  unsigned sectorSize = 0;  // 0: the kernel's default
};

// "/dev/loop<minor>".
std::string loopDeviceNode(unsigned minor);

// Attaches `file` to a free loop device and returns its binding, its disk sequence number set. `beforeAttach` is
// handed the device chosen and the file's identity before the device is bound (a run records it there; should it
// raise, nothing is attached); it may be called again for another device when another program took the first
// meanwhile. Raises by errno.
LoopBinding attachLoopDevice(const std::string& file, const LoopOptions& options,
                             const std::function<void(const LoopBinding&)>& beforeAttach = {});

// What loop device `minor` is bound to now (backingKnown false where its file does not answer); absent when it is
// unbound or there is no such device.
std::optional<LoopBinding> loopBindingOf(unsigned minor);

enum class LoopDetached {
  kDetached,    // bound to the file when asked, and free within the bound
  kNotBound,    // unbound, or bound to another file: nothing was done
  kStillBound,  // asked to let go, still bound at the bound: something still holds it open (a file system on it)
  kRefused,     // the kernel refused the request
};
struct LoopDetachResult {
  LoopDetached outcome = LoopDetached::kNotBound;
  std::string report;  // for kStillBound and kRefused: what holds and what to do
};

// Detaches the device of `binding` while it is still that attachment (sameAttachment), and waits up to `bound` for the
// kernel to free it (a device still open elsewhere is freed at its last close). Never raises.
LoopDetachResult detachLoopDevice(const LoopBinding& binding, std::chrono::milliseconds bound);

}  // namespace tolvkit::platform
