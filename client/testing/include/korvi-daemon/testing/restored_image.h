// Test helper: checks a stored disk image as a user would after restoring it. restoreToSparseFile brings the newest
// committed version of an image back through the engine's Restorer into a sparse file (data written where the
// engine delivers data, holes where it delivers zeros); compareExtents compares two sparse files over their data
// extents (SEEK_DATA/SEEK_HOLE), never reading through holes both share; MountedImage attaches an image file
// read-only to a loop device and mounts it read-only; treeDifference runs `diff -r`; overlayExtents lays one sparse
// file's data over another (a disk's earlier content with its later writes).
//
// Images of one file system (a published disk, its host's mirror and a restored copy) carry one file-system UUID:
// mount one at a time. MountedImage makes the kernel forget stale devices (`btrfs device scan --forget`) before it
// mounts and after it detaches, so that a later mount of a twin finds only its own device.
//
// Needs root, loop devices and btrfs (mountingUnavailable says which is missing). Tests that include it link the
// engine. Free functions and one RAII class; no shared state; failures come back as text ("" for none), never as
// exceptions, except the Restorer's own errors, which restoreToSparseFile passes on.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <tolvkit/path/path.h>
#include <tolvkit/platform/loop_device.h>
#include <tolvkit/process/sub_process.h>
#include <tolvkit/testing/machine_needs.h>

#include <tolvdedup-engine/restore/restore_stream.h>
#include <tolvdedup-engine/restore/restorer.h>

namespace korvi::testing {

// [offset, offset + length) ranges that hold data.
using Extents = std::vector<std::pair<uint64_t, uint64_t>>;

// "" when images can be attached and mounted here (root, loop devices, btrfs), else the skip text of the first
// need the machine lacks.
inline std::string mountingUnavailable() {
  using tolvkit::testing::Need;
  return tolvkit::testing::unmetNeeds({Need::kRoot, Need::kLoopDevices, Need::kBtrfs});
}

// Runs `argv`; its exit code (-1 when it did not exit) and what it printed, its standard output then its standard
// error (read after the output: these tools say little on standard error).
inline std::pair<int, std::string> runTool(const std::vector<std::string>& argv) {
  tolvkit::process::SubProcess tool(argv);
  std::string text;
  int status = -1;
  try {
    const auto [out, err] = tool.pipeOutputs();
    char buffer[4096];
    for (const int fd : {out, err}) {
      for (ssize_t n; (n = ::read(fd, buffer, sizeof(buffer))) > 0;) text.append(buffer, static_cast<size_t>(n));
    }
    status = tool.close();
  } catch (const std::exception& e) {
    return {-1, e.what()};
  }
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

// Restores the newest committed version of `path` through `stream` into `file` (created, or cut to nothing first)
// of the image's length. "" when the restore ended with its end record, else what went wrong.
inline std::string restoreToSparseFile(const std::shared_ptr<DedupEngine::API::Restore::Stream>& stream,
                                       const std::string& path, const std::string& file) {
  namespace Restore = DedupEngine::API::Restore;
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return "cannot create " + file + ": " + std::strerror(errno);
  std::string failure;
  bool ended = false;
  uint64_t end = 0;
  {
    Restore::Restorer restorer(
        stream, tolvkit::Path(path),
        [&](const Restore::ReadResult& r) {
          // Write threads deliver at once; pwrite needs no lock, the flags are set by the last call alone.
          if (r.type == Restore::ReadResult::kData) {
            for (uint64_t done = 0; done < r.length;) {
              const ssize_t n = ::pwrite(fd, r.data + done, r.length - done, static_cast<off_t>(r.offset + done));
              if (n <= 0) return;
              done += static_cast<uint64_t>(n);
            }
          } else if (r.type == Restore::ReadResult::kEnd) {
            ended = true;
            end = r.offset;
          }
        },
        {}, nullptr);
    restorer.restore();
  }
  if (!ended) failure = "the restore of " + path + " gave no end record";
  if (failure.empty() && ::ftruncate(fd, static_cast<off_t>(end)) != 0) failure = "cannot size " + file;
  if (::fsync(fd) != 0 && failure.empty()) failure = "cannot sync " + file;
  ::close(fd);
  return failure;
}

// The data extents of `file`, in order; empty for a file that cannot be opened.
inline Extents dataExtents(const std::string& file) {
  Extents extents;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return extents;
  const off_t size = ::lseek(fd, 0, SEEK_END);
  for (off_t at = 0; at < size;) {
    const off_t data = ::lseek(fd, at, SEEK_DATA);
    if (data < 0) break;  // ENXIO: only a hole is left
    off_t hole = ::lseek(fd, data, SEEK_HOLE);
    if (hole < 0) hole = size;
    extents.emplace_back(static_cast<uint64_t>(data), static_cast<uint64_t>(hole - data));
    at = hole;
  }
  ::close(fd);
  return extents;
}

// Writes the data extents of `from` onto `onto` at their offsets (`onto` is made when missing and grows to the
// length of `from` when shorter; its other bytes stay): a disk's earlier content with the writes it took since.
// "" or what failed.
inline std::string overlayExtents(const std::string& from, const std::string& onto) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return "cannot open " + from;
  const int out = ::open(onto.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (out < 0) {
    ::close(in);
    return "cannot open " + onto;
  }
  std::string failure;
  struct stat fromStat {};
  struct stat ontoStat {};
  if (::fstat(in, &fromStat) != 0 || ::fstat(out, &ontoStat) != 0) failure = "cannot read the sizes";
  if (failure.empty() && ontoStat.st_size < fromStat.st_size && ::ftruncate(out, fromStat.st_size) != 0) {
    failure = "cannot size " + onto;
  }
  constexpr uint64_t kPiece = 1 << 20;
  std::vector<char> buffer(kPiece);
  for (const auto& [offset, length] : failure.empty() ? dataExtents(from) : Extents()) {
    for (uint64_t at = offset; failure.empty() && at < offset + length; at += kPiece) {
      const uint64_t n = std::min(kPiece, offset + length - at);
      if (::pread(in, buffer.data(), n, static_cast<off_t>(at)) != static_cast<ssize_t>(n) ||
          ::pwrite(out, buffer.data(), n, static_cast<off_t>(at)) != static_cast<ssize_t>(n)) {
        failure = "cannot copy at " + std::to_string(at);
      }
    }
  }
  ::close(in);
  if (::close(out) != 0 && failure.empty()) failure = "cannot write " + onto;
  return failure;
}

// "" when `a` and `b` have one length and hold the same bytes over the union of their data extents (a hole of one
// facing data of the other must face zeros); else where they first differ. Holes both files share are not read.
inline std::string compareExtents(const std::string& a, const std::string& b) {
  std::error_code error;
  const uintmax_t sizeA = std::filesystem::file_size(a, error);
  if (error) return "cannot read the size of " + a;
  const uintmax_t sizeB = std::filesystem::file_size(b, error);
  if (error) return "cannot read the size of " + b;
  if (sizeA != sizeB) return "lengths differ: " + std::to_string(sizeA) + " and " + std::to_string(sizeB);
  Extents ranges = dataExtents(a);
  const Extents other = dataExtents(b);
  ranges.insert(ranges.end(), other.begin(), other.end());
  std::sort(ranges.begin(), ranges.end());
  Extents merged;
  for (const auto& range : ranges) {
    if (!merged.empty() && range.first <= merged.back().first + merged.back().second) {
      const uint64_t end = std::max(merged.back().first + merged.back().second, range.first + range.second);
      merged.back().second = end - merged.back().first;
    } else {
      merged.push_back(range);
    }
  }
  const int fdA = ::open(a.c_str(), O_RDONLY | O_CLOEXEC);
  const int fdB = ::open(b.c_str(), O_RDONLY | O_CLOEXEC);
  std::string failure;
  if (fdA < 0 || fdB < 0) failure = "cannot open both files";
  constexpr uint64_t kPiece = 1 << 20;
  std::vector<char> bufferA(kPiece);
  std::vector<char> bufferB(kPiece);
  for (const auto& [offset, length] : merged) {
    for (uint64_t at = offset; failure.empty() && at < offset + length; at += kPiece) {
      const uint64_t n = std::min(kPiece, offset + length - at);
      if (::pread(fdA, bufferA.data(), n, static_cast<off_t>(at)) != static_cast<ssize_t>(n) ||
          ::pread(fdB, bufferB.data(), n, static_cast<off_t>(at)) != static_cast<ssize_t>(n)) {
        failure = "cannot read at " + std::to_string(at);
      } else if (std::memcmp(bufferA.data(), bufferB.data(), n) != 0) {
        uint64_t i = 0;
        while (bufferA[i] == bufferB[i]) ++i;
        failure = "bytes differ at " + std::to_string(at + i);
      }
    }
    if (!failure.empty()) break;
  }
  if (fdA >= 0) ::close(fdA);
  if (fdB >= 0) ::close(fdB);
  return failure;
}

// What `diff -r` finds between two folders: "" for none.
inline std::string treeDifference(const std::string& expected, const std::string& actual) {
  const auto [code, text] = runTool({"/usr/bin/diff", "-r", expected, actual});
  return code == 0 ? "" : "diff -r exited " + std::to_string(code) + ":\n" + text;
}

// An image file attached read-only to a loop device and its file system mounted read-only at a new folder, for the
// object's life. ok() tells whether both worked (error() tells why not); the destructor unmounts, detaches and makes
// the kernel forget the device. Not copyable; one thread.
class MountedImage {
 public:
  // `options` are added to "ro" (e.g. "subvol=name"); `mountPoint` is made when missing.
  MountedImage(const std::string& image, const std::string& mountPoint, const std::string& options = "")
      : mountPoint_(mountPoint) {
    forgetStaleDevices();
    std::filesystem::create_directories(mountPoint_);
    tolvkit::platform::LoopOptions readOnly;
    readOnly.readOnly = true;
    try {
      loop_ = tolvkit::platform::attachLoopDevice(image, readOnly);
    } catch (const std::exception& e) {
      error_ = "attaching " + image + " to a loop device failed: " + e.what();
      return;
    }
    const std::string all = options.empty() ? "ro" : "ro," + options;
    const auto [mounted, why] =
        runTool({"/usr/bin/mount", "-o", all, tolvkit::platform::loopDeviceNode(loop_->minor), mountPoint_});
    if (mounted != 0) {
      error_ = "mount of " + image + " failed: " + why;
      return;
    }
    mounted_ = true;
  }
  ~MountedImage() {
    if (mounted_) runTool({"/usr/bin/umount", mountPoint_});
    if (loop_) tolvkit::platform::detachLoopDevice(*loop_, std::chrono::seconds(20));
    forgetStaleDevices();
  }
  MountedImage(const MountedImage&) = delete;
  MountedImage& operator=(const MountedImage&) = delete;

  bool ok() const { return mounted_; }
  const std::string& error() const { return error_; }
  const std::string& path() const { return mountPoint_; }

  // Drops the kernel's record of every btrfs device that is not mounted.
  static void forgetStaleDevices() { runTool({"/usr/bin/btrfs", "device", "scan", "--forget"}); }

 private:
  std::string mountPoint_;
  std::optional<tolvkit::platform::LoopBinding> loop_;
  std::string error_;
  bool mounted_ = false;
};

}  // namespace korvi::testing
