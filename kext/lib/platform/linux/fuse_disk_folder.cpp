#include <korvi-kext/platform/fuse_disk_folder.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace korvi::kext {
namespace {

constexpr uint64_t kRootNode = FUSE_ROOT_ID;
// The kernel needs room for a write's headers beside its largest payload.
constexpr size_t kRequestBufferBytes = FuseDiskFolder::kMaxTransferBytes + 64 * 1024;

template <class T>
T bodyAs(const uint8_t* body, size_t length) {
  T value{};
  std::memcpy(&value, body, std::min(length, sizeof value));
  return value;
}

fuse_attr attrOf(uint64_t node, uint64_t size, bool directory, bool readOnly) {
  fuse_attr attr{};
  attr.ino = node;
  attr.size = size;
  attr.blocks = (size + 511) / 512;
  attr.mode = directory ? (S_IFDIR | 0755) : (S_IFREG | (readOnly ? 0400 : 0600));
  attr.nlink = directory ? 2 : 1;
  attr.blksize = 4096;
  return attr;
}

}  // namespace

std::unique_ptr<FuseDiskFolder> FuseDiskFolder::mount(const std::string& folder, int threads, std::string* error) {
  const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *error = std::string("cannot open /dev/fuse: ") + std::strerror(errno);
    return nullptr;
  }
  const std::string options = "fd=" + std::to_string(fd) +
                              ",rootmode=40000,user_id=0,group_id=0,allow_other,default_permissions,max_read=" +
                              std::to_string(kMaxTransferBytes);
  if (::mount("korvi-kexthost", folder.c_str(), "fuse", MS_NOSUID | MS_NODEV | MS_NOEXEC, options.c_str()) != 0) {
    *error = "cannot mount a FUSE folder at " + folder + ": " + std::strerror(errno);
    ::close(fd);
    return nullptr;
  }
  std::unique_ptr<FuseDiskFolder> result(new FuseDiskFolder(folder, fd));
  result->stopFd_ = ::eventfd(0, EFD_CLOEXEC);
  for (int i = 0; i < std::max(threads, 1); ++i)
    result->threads_.emplace_back([self = result.get()] { self->serve(); });
  return result;
}

FuseDiskFolder::FuseDiskFolder(std::string folder, int fd) : folder_(std::move(folder)), fd_(fd) {}

FuseDiskFolder::~FuseDiskFolder() {
  stopping_ = true;
  const uint64_t one = 1;
  if (stopFd_ >= 0 && ::write(stopFd_, &one, sizeof one) < 0) {}
  for (auto& thread : threads_) thread.join();
  ::umount2(folder_.c_str(), MNT_DETACH);
  // The last descriptor of the connection aborts it: whatever the kernel still waits for fails.
  ::close(fd_);
  if (stopFd_ >= 0) ::close(stopFd_);
}

bool FuseDiskFolder::addFile(const std::string& name, uint64_t size, bool readOnly, std::shared_ptr<DiskFileIo> io) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return false;
  }
  std::lock_guard lock(mutex_);
  for (const auto& [node, file] : byNode_) {
    if (file->name == name) return false;
  }
  auto file = std::make_shared<File>();
  file->node = nextNode_++;
  file->name = name;
  file->size = size;
  file->readOnly = readOnly;
  file->io = std::move(io);
  byNode_[file->node] = std::move(file);
  return true;
}

void FuseDiskFolder::removeFile(const std::string& name) {
  std::lock_guard lock(mutex_);
  for (auto it = byNode_.begin(); it != byNode_.end(); ++it) {
    if (it->second->name == name) {
      byNode_.erase(it);
      return;
    }
  }
}

std::shared_ptr<const FuseDiskFolder::File> FuseDiskFolder::fileByNode(uint64_t node) const {
  std::lock_guard lock(mutex_);
  auto it = byNode_.find(node);
  return it == byNode_.end() ? nullptr : it->second;
}

std::shared_ptr<const FuseDiskFolder::File> FuseDiskFolder::fileByName(const std::string& name) const {
  std::lock_guard lock(mutex_);
  for (const auto& [node, file] : byNode_) {
    if (file->name == name) return file;
  }
  return nullptr;
}

std::vector<std::shared_ptr<const FuseDiskFolder::File>> FuseDiskFolder::files() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<const File>> result;
  for (const auto& [node, file] : byNode_) result.push_back(file);
  return result;
}

void FuseDiskFolder::serve() {
  std::vector<uint8_t> buffer(kRequestBufferBytes);
  while (!stopping_) {
    pollfd waits[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0 && errno != EINTR) return;
    if (stopping_) return;
    const ssize_t got = ::read(fd_, buffer.data(), buffer.size());
    if (got < 0) {
      // EAGAIN: another thread took the request; ENOENT: it was interrupted before we read it.
      if (errno == EAGAIN || errno == EINTR || errno == ENOENT) continue;
      return;  // ENODEV: unmounted
    }
    handle(buffer.data(), static_cast<size_t>(got));
  }
}

namespace {

void reply(int fd, uint64_t unique, int error, const iovec* parts = nullptr, int partCount = 0) {
  fuse_out_header header{};
  header.unique = unique;
  header.error = error == 0 ? 0 : -error;
  iovec all[4];
  all[0] = {&header, sizeof header};
  size_t length = sizeof header;
  for (int i = 0; i < partCount && error == 0; ++i) {
    all[i + 1] = parts[i];
    length += parts[i].iov_len;
  }
  header.len = static_cast<uint32_t>(length);
  // A failed reply means the request was interrupted or the connection went: nobody waits for it.
  if (::writev(fd, all, error == 0 ? partCount + 1 : 1) < 0) {}
}

template <class T>
void replyWith(int fd, uint64_t unique, const T& body) {
  iovec part{const_cast<T*>(&body), sizeof body};
  reply(fd, unique, 0, &part, 1);
}

}  // namespace

void FuseDiskFolder::handle(const uint8_t* request, size_t length) {
  if (length < sizeof(fuse_in_header)) return;
  const auto in = bodyAs<fuse_in_header>(request, length);
  const uint8_t* body = request + sizeof(fuse_in_header);
  const size_t bodyLength = std::min<size_t>(length, in.len) - sizeof(fuse_in_header);
  const uint64_t unique = in.unique;

  switch (in.opcode) {
    case FUSE_INIT: {
      const auto init = bodyAs<fuse_init_in>(body, bodyLength);
      fuse_init_out out{};
      out.major = FUSE_KERNEL_VERSION;
      out.minor = std::min<uint32_t>(init.minor, FUSE_KERNEL_MINOR_VERSION);
      out.max_readahead = init.max_readahead;
      out.flags = init.flags & (FUSE_ASYNC_READ | FUSE_BIG_WRITES | FUSE_MAX_PAGES);
      out.max_background = 64;
      out.congestion_threshold = 48;
      out.max_write = kMaxTransferBytes;
      out.time_gran = 1;
      out.max_pages = kMaxTransferBytes / 4096;
      if (init.major != FUSE_KERNEL_VERSION) {
        reply(fd_, unique, EPROTO);
        return;
      }
      replyWith(fd_, unique, out);
      return;
    }
    case FUSE_FORGET:
    case FUSE_BATCH_FORGET:
    case FUSE_INTERRUPT: return;  // no reply
    case FUSE_DESTROY: reply(fd_, unique, 0); return;
    case FUSE_LOOKUP: {
      if (in.nodeid != kRootNode || bodyLength == 0) {
        reply(fd_, unique, ENOENT);
        return;
      }
      const std::string name(reinterpret_cast<const char*>(body),
                             strnlen(reinterpret_cast<const char*>(body), bodyLength));
      auto file = fileByName(name);
      if (file == nullptr) {
        reply(fd_, unique, ENOENT);
        return;
      }
      fuse_entry_out out{};
      out.nodeid = file->node;
      out.attr = attrOf(file->node, file->size, false, file->readOnly);
      replyWith(fd_, unique, out);
      return;
    }
    case FUSE_GETATTR:
    case FUSE_SETATTR: {
      fuse_attr_out out{};
      if (in.nodeid == kRootNode) {
        out.attr = attrOf(kRootNode, 0, true, false);
      } else {
        auto file = fileByNode(in.nodeid);
        if (file == nullptr) {
          reply(fd_, unique, in.opcode == FUSE_GETATTR ? ENOENT : EIO);
          return;
        }
        if (in.opcode == FUSE_SETATTR) {
          const auto set = bodyAs<fuse_setattr_in>(body, bodyLength);
          // A disk keeps its size.
          if ((set.valid & FATTR_SIZE) != 0 && set.size != file->size) {
            reply(fd_, unique, EPERM);
            return;
          }
        }
        out.attr = attrOf(file->node, file->size, false, file->readOnly);
      }
      replyWith(fd_, unique, out);
      return;
    }
    case FUSE_OPEN: {
      auto file = fileByNode(in.nodeid);
      if (file == nullptr) {
        reply(fd_, unique, ENOENT);
        return;
      }
      const auto open = bodyAs<fuse_open_in>(body, bodyLength);
      if (file->readOnly && (open.flags & O_ACCMODE) != O_RDONLY) {
        reply(fd_, unique, EROFS);
        return;
      }
      fuse_open_out out{};
      out.fh = file->node;
      out.open_flags = FOPEN_DIRECT_IO;
      replyWith(fd_, unique, out);
      return;
    }
    case FUSE_READ: {
      const auto read = bodyAs<fuse_read_in>(body, bodyLength);
      auto file = fileByNode(in.nodeid);
      if (file == nullptr) {
        reply(fd_, unique, EIO);
        return;
      }
      const uint64_t end =
          std::min<uint64_t>(file->size, read.offset + std::min<uint64_t>(read.size, kMaxTransferBytes));
      const uint64_t count = read.offset < end ? end - read.offset : 0;
      std::vector<uint8_t> data(count);
      const int error = count == 0 ? 0 : file->io->read(read.offset, data.data(), count);
      iovec part{data.data(), data.size()};
      reply(fd_, unique, error, &part, 1);
      return;
    }
    case FUSE_WRITE: {
      const auto write = bodyAs<fuse_write_in>(body, bodyLength);
      auto file = fileByNode(in.nodeid);
      if (file == nullptr) {
        reply(fd_, unique, EIO);
        return;
      }
      if (file->readOnly) {
        reply(fd_, unique, EROFS);
        return;
      }
      const size_t header = sizeof(fuse_write_in);
      if (bodyLength < header || bodyLength - header < write.size) {
        reply(fd_, unique, EINVAL);
        return;
      }
      if (write.offset > file->size || write.size > file->size - write.offset) {
        reply(fd_, unique, ENOSPC);
        return;
      }
      const int error = write.size == 0 ? 0 : file->io->write(write.offset, body + header, write.size);
      fuse_write_out out{};
      out.size = write.size;
      if (error != 0) {
        reply(fd_, unique, error);
        return;
      }
      replyWith(fd_, unique, out);
      return;
    }
    case FUSE_FLUSH:
    case FUSE_FSYNC: {
      auto file = fileByNode(in.nodeid);
      reply(fd_, unique, file == nullptr ? EIO : file->io->synchronize());
      return;
    }
    case FUSE_FALLOCATE: {
      const auto allocate = bodyAs<fuse_fallocate_in>(body, bodyLength);
      auto file = fileByNode(in.nodeid);
      if (file == nullptr) {
        reply(fd_, unique, EIO);
        return;
      }
      constexpr uint32_t kPunch = 0x02 | 0x01;  // FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE
      if (allocate.mode == kPunch && !file->readOnly) {
        const uint64_t end = std::min<uint64_t>(file->size, allocate.offset + allocate.length);
        reply(fd_, unique, allocate.offset < end ? file->io->discard(allocate.offset, end - allocate.offset) : 0);
      } else if (allocate.mode == 0 && allocate.offset + allocate.length <= file->size) {
        reply(fd_, unique, 0);  // a disk's every byte is there already
      } else {
        reply(fd_, unique, EOPNOTSUPP);
      }
      return;
    }
    case FUSE_RELEASE:
    case FUSE_RELEASEDIR:
    case FUSE_ACCESS: reply(fd_, unique, 0); return;
    case FUSE_OPENDIR: {
      if (in.nodeid != kRootNode) {
        reply(fd_, unique, ENOTDIR);
        return;
      }
      fuse_open_out out{};
      replyWith(fd_, unique, out);
      return;
    }
    case FUSE_READDIR: {
      const auto read = bodyAs<fuse_read_in>(body, bodyLength);
      struct Entry {
        uint64_t node;
        std::string name;
        uint32_t type;
      };
      std::vector<Entry> entries = {{kRootNode, ".", DT_DIR}, {kRootNode, "..", DT_DIR}};
      for (const auto& file : files()) entries.push_back({file->node, file->name, DT_REG});
      std::vector<uint8_t> out;
      for (uint64_t i = read.offset; i < entries.size(); ++i) {
        const size_t record = FUSE_DIRENT_ALIGN(FUSE_NAME_OFFSET + entries[i].name.size());
        if (out.size() + record > read.size) break;
        const size_t at = out.size();
        out.resize(at + record, 0);
        fuse_dirent dirent{};
        dirent.ino = entries[i].node;
        dirent.off = i + 1;
        dirent.namelen = static_cast<uint32_t>(entries[i].name.size());
        dirent.type = entries[i].type;
        std::memcpy(out.data() + at, &dirent, FUSE_NAME_OFFSET);
        std::memcpy(out.data() + at + FUSE_NAME_OFFSET, entries[i].name.data(), entries[i].name.size());
      }
      iovec part{out.data(), out.size()};
      reply(fd_, unique, 0, &part, 1);
      return;
    }
    case FUSE_STATFS: {
      fuse_statfs_out out{};
      out.st.bsize = 512;
      out.st.frsize = 512;
      out.st.namelen = 255;
      replyWith(fd_, unique, out);
      return;
    }
    default: reply(fd_, unique, ENOSYS); return;
  }
}

}  // namespace korvi::kext
