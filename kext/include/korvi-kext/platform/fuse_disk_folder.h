// A folder of disk files served by this process through the kernel's FUSE device, so that a loop device can
// publish each disk as a block device. Every file is opened for direct I/O (no page cache between the block
// device and the disk) and takes transfers of up to 1 MiB. Entries and attributes are never cached by the
// kernel, so a removed file disappears at once; I/O on a handle of a removed file fails with EIO.
//
// Requests are served on a pool of threads, any number at once, so one blocked read never holds the others up;
// a DiskFileIo is called from all of them. Mounting needs root. Destroying the folder unmounts it and aborts its
// connection, which fails whatever the kernel still waits for with an error; it waits for the pool's threads,
// so every call into a DiskFileIo must end by itself first (the caller ends the disks' waits before).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvi::kext {

// What a disk file does with the I/O it receives. Every call answers 0 or an errno value.
class DiskFileIo {
 public:
  virtual ~DiskFileIo() = default;
  virtual int read(uint64_t offset, uint8_t* bytes, uint64_t length) = 0;
  virtual int write(uint64_t offset, const uint8_t* bytes, uint64_t length) = 0;
  virtual int synchronize() = 0;
  virtual int discard(uint64_t offset, uint64_t length) = 0;
};

class FuseDiskFolder {
 public:
  static constexpr uint32_t kMaxTransferBytes = 1024 * 1024;

  // Mounts an empty folder of disk files at `folder` served by `threads` threads; nullptr, with the reason in
  // `error`, when the kernel refuses.
  static std::unique_ptr<FuseDiskFolder> mount(const std::string& folder, int threads, std::string* error);
  ~FuseDiskFolder();
  FuseDiskFolder(const FuseDiskFolder&) = delete;
  FuseDiskFolder& operator=(const FuseDiskFolder&) = delete;

  // Lists a file `name` (one path component) of `size` bytes; a read-only file refuses writes with EROFS. False
  // when the name is taken or not a plain component.
  bool addFile(const std::string& name, uint64_t size, bool readOnly, std::shared_ptr<DiskFileIo> io);
  // Unlists the file; later I/O on its open handles fails with EIO. Calls already running finish.
  void removeFile(const std::string& name);
  std::string pathOf(const std::string& name) const { return folder_ + "/" + name; }
  const std::string& folder() const { return folder_; }

 private:
  struct File {
    uint64_t node = 0;
    std::string name;
    uint64_t size = 0;
    bool readOnly = false;
    std::shared_ptr<DiskFileIo> io;
  };
  FuseDiskFolder(std::string folder, int fd);
  void serve();
  void handle(const uint8_t* request, size_t length);
  std::shared_ptr<const File> fileByNode(uint64_t node) const;
  std::shared_ptr<const File> fileByName(const std::string& name) const;
  std::vector<std::shared_ptr<const File>> files() const;

  std::string folder_;
  int fd_;
  int stopFd_ = -1;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::map<uint64_t, std::shared_ptr<const File>> byNode_;
  uint64_t nextNode_ = 2;
  std::vector<std::thread> threads_;
};

}  // namespace korvi::kext
