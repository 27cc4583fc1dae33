/*
 * Binds files to loop devices, reads back what a device is bound to, and unbinds it. A LoopBinding
 * carries the device number, the backing file's device and inode, and the disk sequence number.
 * Attaching fills it in; detaching compares it through sameAttachment with a fresh reading, before
 * the request and after it, so a device found bound to something else is not touched. A disk
 * sequence of 0 stands for unknown.
 */
#include <tolvkit/platform/loop_device.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <tolvkit/exception/errno_error.h>
#include <tolvkit/exception/exception.h>

namespace tolvkit::platform {

namespace {

// Closes a descriptor at the end of its scope.
struct Fd {
  int fd;
  explicit Fd(int value) : fd(value) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// Kernels without this ioctl make it fail; the callers then store 0, which sameAttachment takes as
// unknown.
std::optional<unsigned long long> diskSeqOf(int device) {
  __u64 seq = 0;
  if (::ioctl(device, BLKGETDISKSEQ, &seq) != 0) return std::nullopt;
  return seq;
}

// One LOOP_CONFIGURE sets the backing file, sector size and flags together, so the device is never
// bound with half its settings. Returns the result of ioctl and leaves errno for the caller.
int configure(int device, int backing, const LoopOptions& options, bool direct) {
  loop_config config{};
  config.fd = static_cast<__u32>(backing);
  config.block_size = options.sectorSize;
  if (options.readOnly) config.info.lo_flags |= LO_FLAGS_READ_ONLY;
  if (direct) config.info.lo_flags |= LO_FLAGS_DIRECT_IO;
  return ::ioctl(device, LOOP_CONFIGURE, &config);
}

}  // namespace

std::string loopDeviceNode(unsigned minor) { return "/dev/loop" + std::to_string(minor); }

// A binding recorded in beforeAttach has diskSeq 0, so once the device numbers and the file agree,
// the result is backingKnown. With sequences 7 and 9 the same file was attached anew, and the
// answer is false.
bool sameAttachment(const LoopBinding& recorded, const LoopBinding& now) {
  if (recorded.major != now.major || recorded.minor != now.minor) return false;
  // The sequence number names an attachment of this boot alone, never the file: both are asked where both are known.
  if (now.backingKnown && (recorded.backingDevice != now.backingDevice || recorded.backingInode != now.backingInode)) {
    return false;
  }
  if (recorded.diskSeq != 0 && now.diskSeq != 0) return recorded.diskSeq == now.diskSeq;
  return now.backingKnown;
}

LoopBinding attachLoopDevice(const std::string& file, const LoopOptions& options,
                             const std::function<void(const LoopBinding&)>& beforeAttach) {
  const Fd backing(::open(file.c_str(), (options.readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC));
  if (backing.fd < 0) TOLV_THROW_ERRNO(errno, "cannot open %s for a loop device", file.c_str());
  struct stat info {};
  if (::fstat(backing.fd, &info) != 0) TOLV_THROW_ERRNO(errno, "cannot read %s", file.c_str());
  const Fd control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
  if (control.fd < 0) TOLV_THROW_ERRNO(errno, "cannot open /dev/loop-control");
  // Another program may take the free device between the question and the binding: ask again.
  int error = EBUSY;
  for (int attempt = 0; attempt < 20 && error == EBUSY; ++attempt) {
    const int number = ::ioctl(control.fd, LOOP_CTL_GET_FREE);
    if (number < 0) TOLV_THROW_ERRNO(errno, "no free loop device for %s", file.c_str());
    const std::string node = loopDeviceNode(static_cast<unsigned>(number));
    const Fd device(::open(node.c_str(), O_RDWR | O_CLOEXEC));
    if (device.fd < 0) {
      // A node that is missing or gone counts as a lost race and is tried again; another error
      // ends the loop, which repeats only on EBUSY.
      error = errno == ENOENT || errno == ENXIO ? EBUSY : errno;
      continue;
    }
    struct stat deviceInfo {};
    if (::fstat(device.fd, &deviceInfo) != 0) TOLV_THROW_ERRNO(errno, "cannot read %s", node.c_str());
    LoopBinding binding;
    binding.major = ::major(deviceInfo.st_rdev);
    binding.minor = ::minor(deviceInfo.st_rdev);
    binding.backingDevice = static_cast<unsigned long long>(info.st_dev);
    binding.backingInode = static_cast<unsigned long long>(info.st_ino);
    // Runs before the device is bound, so a caller can record the binding first. It runs again for
    // each attempt that gets this far, possibly with another minor, and diskSeq is still 0.
    if (beforeAttach) beforeAttach(binding);
    int result = configure(device.fd, backing.fd, options, options.directIo);
    // EINVAL may come from direct I/O that the backing file cannot do, so the same device is tried
    // once more without it.
    if (result != 0 && errno == EINVAL && options.directIo) result = configure(device.fd, backing.fd, options, false);
    if (result == 0) {
      binding.diskSeq = diskSeqOf(device.fd).value_or(0);
      return binding;
    }
    error = errno;
  }
  TOLV_THROW_ERRNO(error, "cannot attach %s to a loop device", file.c_str());
}

std::optional<LoopBinding> loopBindingOf(unsigned minor) {
  const Fd device(::open(loopDeviceNode(minor).c_str(), O_RDONLY | O_CLOEXEC));
  if (device.fd < 0) return std::nullopt;
  struct stat deviceInfo {};
  if (::fstat(device.fd, &deviceInfo) != 0) return std::nullopt;
  LoopBinding binding;
  binding.major = ::major(deviceInfo.st_rdev);
  binding.minor = ::minor(deviceInfo.st_rdev);
  loop_info64 info{};
  // The kernel asks the backing file for its identity: one whose FUSE host is gone, or that it unlisted, fails so.
  if (::ioctl(device.fd, LOOP_GET_STATUS64, &info) != 0) {
    // ENXIO means nothing is bound. Other failures still return a binding, with backingKnown
    // false.
    if (errno == ENXIO) return std::nullopt;
    binding.backingKnown = false;
  } else {
    binding.backingDevice = static_cast<unsigned long long>(info.lo_device);
    binding.backingInode = static_cast<unsigned long long>(info.lo_inode);
  }
  binding.diskSeq = diskSeqOf(device.fd).value_or(0);
  return binding;
}

LoopDetachResult detachLoopDevice(const LoopBinding& binding, std::chrono::milliseconds bound) {
  const std::string node = loopDeviceNode(binding.minor);
  const std::optional<LoopBinding> now = loopBindingOf(binding.minor);
  if (!now || !sameAttachment(binding, *now)) return {LoopDetached::kNotBound, ""};
  {
    // The scope closes this descriptor before the wait below; held open, it would itself keep the
    // device bound.
    const Fd device(::open(node.c_str(), O_RDONLY | O_CLOEXEC));
    // A device still open elsewhere takes the request as one to clear at its last close.
    if (device.fd < 0 || ::ioctl(device.fd, LOOP_CLR_FD, 0) != 0) {
      const std::string why = std::strerror(errno);
      // The request may fail because the device was released or bound anew meanwhile, so its
      // present state decides and not the error.
      const std::optional<LoopBinding> after = loopBindingOf(binding.minor);
      if (!after || !sameAttachment(binding, *after)) return {LoopDetached::kDetached, ""};
      return {LoopDetached::kRefused, node + " was not detached (" + why + "): losetup -d " + node};
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    // Looked at before the deadline is tested, so a bound of 0 still gets one look.
    const std::optional<LoopBinding> after = loopBindingOf(binding.minor);
    if (!after || !sameAttachment(binding, *after)) return {LoopDetached::kDetached, ""};
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return {LoopDetached::kStillBound,
          node + " is still bound after " + std::to_string(bound.count()) +
              " ms: something keeps it open (a file system on it, perhaps in another mount namespace)"};
}

}  // namespace tolvkit::platform
