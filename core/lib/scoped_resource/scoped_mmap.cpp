/*
 * Maps a byte range of a file into memory and unmaps it on destruction. The path and ScopedFd
 * constructors delegate to the one taking a raw descriptor, which has init_map check the request
 * and call mmap. Since mmap accepts only page-aligned offsets, the mapping may begin before the
 * requested byte; the accessors add that distance back, and the destructor includes it in the
 * length. A null base_ marks an object whose mapping was moved away.
 */
#include <tolvkit/scoped_resource/scoped_mmap.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include <tolvkit/exception/classes.h>
#include <tolvkit/exception/errno_error.h>
#include <tolvkit/log/log.h>

namespace tolvkit {

namespace {

struct Mapping {
  void* base;
  // Bytes between base and the caller's offset; empty when the offset was already aligned.
  std::optional<uint64_t> alignment;
};

Mapping init_map(int fd, long long offset, size_t length, int prot, int flags, bool sync, const char* path,
                 std::optional<unsigned int> pageSize) {
  if (offset < 0 || length == 0) {
    TOLV_THROW(exception::InvalidArgument, "invalid argument for mmap[%lld][%zu]", offset, length);
  }
  if (sync && !(prot & PROT_WRITE)) TOLV_THROW(exception::InvalidArgument, "sync without write[%s]", path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) TOLV_THROW_ERRNO(errno, "failed to fstat [%d]", fd);
  // Pages wholly past the end of a file can be mapped, but touching them raises SIGBUS, so a short
  // file is refused here.
  if (static_cast<unsigned long long>(st.st_size) < static_cast<unsigned long long>(offset) + length) {
    TOLV_THROW(exception::InvalidArgument, "file size not enough for mmap[%s], size[%zd], offset[%lld][%zu]", path,
               static_cast<ssize_t>(st.st_size), offset, length);
  }
  const uint64_t page = pageSize ? *pageSize : static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  if (page == 0) TOLV_THROW(exception::InvalidArgument, "invalid page size[%u]", 0u);
  Mapping m{nullptr, std::nullopt};
  // Offset 4100 with 4096-byte pages gives misalign 4: the mapping starts at 4096 and a length of
  // 8192 becomes 8196, so the last requested byte stays covered.
  const uint64_t misalign = static_cast<uint64_t>(offset) % page;
  if (misalign != 0) {
    offset -= static_cast<long long>(misalign);
    length += misalign;
    m.alignment = misalign;
  }
  void* base = ::mmap(nullptr, length, prot, flags, fd, offset);
  if (base == MAP_FAILED) {
    TOLV_THROW_ERRNO(errno, "failed to mmap[%s], offset[%ld], len[%lu]", path, static_cast<long>(offset),
                     static_cast<unsigned long>(length));
  }
  m.base = base;
  return m;
}

}  // namespace

ScopedMmap::ScopedMmap(int fd, const Path& path, long long offset, size_t length, int prot, int flags, bool syncOnClose,
                       std::optional<unsigned int> pageSize)
    : path_(path), readOnly_(!(prot & PROT_WRITE)), length_(length), sync_(syncOnClose) {
  const Mapping m = init_map(fd, offset, length, prot, flags, syncOnClose, path_.posix_str().c_str(), pageSize);
  base_ = m.base;
  alignment_ = m.alignment;
}

ScopedMmap::ScopedMmap(const ScopedFd& fd, long long offset, size_t length, int prot, int flags, bool syncOnClose,
                       std::optional<unsigned int> pageSize)
    : ScopedMmap(fd.getFd(), fd.getPath(), offset, length, prot, flags, syncOnClose, pageSize) {}

ScopedMmap::ScopedMmap(const Path& path, long long offset, size_t length, int prot, int flags, bool syncOnClose,
                       std::optional<unsigned int> pageSize)
    : ScopedMmap(ScopedFd(path, ((prot & PROT_WRITE) ? O_RDWR : O_RDONLY) | O_CLOEXEC), offset, length, prot, flags,
                 syncOnClose, pageSize) {}

ScopedMmap::ScopedMmap(ScopedMmap&& other) noexcept
    : path_(std::move(other.path_)),
      readOnly_(other.readOnly_),
      length_(other.length_),
      sync_(other.sync_),
      base_(other.base_),
      alignment_(other.alignment_) {
  // With a null base_, the source's destructor returns early and its accessors throw, so the range
  // is unmapped once.
  other.base_ = nullptr;
}

ScopedMmap::~ScopedMmap() {
  if (base_ == nullptr) return;
  // length_ is the caller's length, so the skipped bytes are added back: 8192 + 4 spans three
  // 4096-byte pages, and unmapping only 8192 would leave the third mapped.
  const size_t whole = static_cast<size_t>(length_ + alignment_.value_or(0));
  const bool quiet = std::uncaught_exceptions() > 0;
  if (sync_ && ::msync(base_, whole, MS_SYNC) != 0 && !quiet) {
    TOLV_LOG_ERROR("failed to msync[%s][%zu]%m", path_.posix_str().c_str(), static_cast<size_t>(length_));
  }
  if (::munmap(base_, whole) != 0 && !quiet) {
    TOLV_LOG_ERROR("failed to unmap[%s][%zu]%m", path_.posix_str().c_str(), static_cast<size_t>(length_));
  }
}

void* ScopedMmap::get() const {
  // Checked before the null test, so a moved-from read-only object reports the mode error here.
  if (readOnly_) TOLV_THROW(exception::InvalidArgument, "get memory for write in ReadOnly mode");
  if (base_ == nullptr) TOLV_THROW(exception::InvalidArgument, "invalid mapped address");
  return static_cast<char*>(base_) + alignment_.value_or(0);
}

const void* ScopedMmap::cget() const {
  if (base_ == nullptr) TOLV_THROW(exception::InvalidArgument, "invalid mapped address");
  return static_cast<const char*>(base_) + alignment_.value_or(0);
}

}  // namespace tolvkit
