// Closing a forked child's inherited descriptors on Linux: the open ones are read from the
// listing folder with getdents64 (opendir would allocate), else closed by close_range.
#include <tolvkit/platform/process_table.h>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>

namespace tolvkit::platform {

namespace {

void closeRange(unsigned lo, unsigned hi, int maxFd) {
  if (lo > hi) return;
  if (::syscall(SYS_close_range, lo, hi, 0) == 0) return;
  const unsigned last = std::min<unsigned>(hi, static_cast<unsigned>(maxFd));
  for (unsigned fd = lo; fd <= last; ++fd) ::close(static_cast<int>(fd));
}

}  // namespace

void closeDescriptorsForExec(const char* listingDir, const int* keep, size_t keepCount, int maxFd) {
  const int* const keepEnd = keep + keepCount;
  const int dir = listingDir[0] == '\0' ? -1 : ::open(listingDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    // Closing while reading is safe: the listing advances by descriptor number.
    alignas(8) char buffer[4096];
    for (;;) {
      const long n = ::syscall(SYS_getdents64, dir, buffer, sizeof(buffer));
      if (n <= 0) break;
      for (long off = 0; off < n;) {
        struct Entry {
          uint64_t ino;
          int64_t off;
          unsigned short reclen;
          unsigned char type;
          char name[1];
        };
        const Entry* e = reinterpret_cast<const Entry*>(buffer + off);
        off += e->reclen;
        if (e->name[0] == '.' || e->name[0] == '\0') continue;
        int fd = 0;
        bool digits = true;
        for (const char* c = e->name; *c; ++c) {
          if (*c < '0' || *c > '9' || fd > (INT_MAX - 9) / 10) {
            digits = false;
            break;
          }
          fd = fd * 10 + (*c - '0');
        }
        if (!digits || fd <= 2 || fd == dir || std::binary_search(keep, keepEnd, fd)) continue;
        ::close(fd);
      }
    }
    ::close(dir);
    return;
  }
  // No descriptor listing: close everything between the kept ones.
  unsigned lo = 3;
  for (const int* k = keep; k != keepEnd; ++k) {
    if (*k < 3) continue;
    if (static_cast<unsigned>(*k) > lo) closeRange(lo, static_cast<unsigned>(*k) - 1, maxFd);
    lo = static_cast<unsigned>(*k) + 1;
  }
  closeRange(lo, UINT_MAX, maxFd);
}

}  // namespace tolvkit::platform
