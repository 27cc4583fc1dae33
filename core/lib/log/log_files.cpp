#include <tolvkit/log/log_files.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include <tolvkit/fs/own_file.h>
#include <tolvkit/fs/same_file.h>

namespace tolvkit::log {

namespace {

constexpr size_t kBlockBytes = 64 * 1024;
// deflateInit2's window bits: 15 with 16 added for a gzip header and trailer rather than zlib's.
constexpr int kGzipWindowBits = 15 + 16;
constexpr int kMemLevel = 8;

// A descriptor closed on every way out, errno kept.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ < 0) return;
    const int err = errno;
    ::close(fd_);
    errno = err;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Whether `path` names the file open at `fd`; EEXIST when it names another.
bool namesOpenFile(const std::string& path, int fd) {
  const NameLeads where = whereNameLeads(AT_FDCWD, path, fd);
  if (where == NameLeads::kElsewhere) errno = EEXIST;
  return where == NameLeads::kToIt;
}

// Removes `path` only while it still names the file open at `fd`: the name is judged by what was opened.
void removeIfOpen(const std::string& path, int fd) {
  const int err = errno;
  if (namesOpenFile(path, fd)) ::unlink(path.c_str());
  errno = err;
}

// The folder that holds `path`'s entry.
std::string folderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool writeAll(int fd, const unsigned char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Deflates everything readable at `in` into `out` as one gzip member.
bool deflateInto(int in, int out) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, kMemLevel, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    errno = ENOMEM;
    return false;
  }
  std::vector<unsigned char> input(kBlockBytes);
  std::vector<unsigned char> output(kBlockBytes);
  bool ok = true;
  for (int flush = Z_NO_FLUSH; ok && flush != Z_FINISH;) {
    const ssize_t got = ::read(in, input.data(), input.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    flush = got == 0 ? Z_FINISH : Z_NO_FLUSH;
    stream.next_in = input.data();
    stream.avail_in = static_cast<uInt>(got);
    do {
      stream.next_out = output.data();
      stream.avail_out = static_cast<uInt>(output.size());
      if (deflate(&stream, flush) == Z_STREAM_ERROR) {
        errno = EINVAL;
        ok = false;
        break;
      }
      ok = writeAll(out, output.data(), output.size() - stream.avail_out);
    } while (ok && stream.avail_out == 0);
  }
  deflateEnd(&stream);
  return ok;
}

}  // namespace

int openLogLock(const std::string& log) { return openOwnFile(log + ".lock", O_RDWR | O_CREAT | O_SYNC, 0600); }

int rotateLogFiles(const std::string& log, int count) {
  auto numbered = [&](int i) { return log + "_" + std::to_string(i); };
  for (int i = count - 2; i >= 0; --i) std::rename(numbered(i).c_str(), numbered(i + 1).c_str());
  if (count >= 1) std::remove(numbered(count - 1).c_str());
  return std::rename(log.c_str(), numbered(0).c_str()) == 0 ? 0 : -1;
}

int compressLogFile(const std::string& log) {
  const Fd in(openOwnFile(log, O_RDONLY, 0));
  if (in.get() < 0) return -1;
  const Fd folder(::open(folderOf(log).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return -1;
  const std::string compressed = log + ".gz";
  // Written in full under another name and only then put at the archive's: a kill at any moment leaves the
  // older archive or the whole new one, never a part.
  const std::string partial = compressed + ".partial";
  const Fd out(openOwnFile(partial, O_WRONLY | O_CREAT | O_TRUNC, 0600));
  if (out.get() < 0) return -1;
  // An older file of ours at the name keeps its mode through O_TRUNC; the log's lines are ours alone.
  if (::fchmod(out.get(), 0600) != 0 || !deflateInto(in.get(), out.get()) || ::fsync(out.get()) != 0 ||
      !namesOpenFile(partial, out.get()) || ::rename(partial.c_str(), compressed.c_str()) != 0) {
    removeIfOpen(partial, out.get());
    return -1;
  }
  // The log goes only once its archive is in place: a kill between the two leaves both, the same lines twice. A
  // crash of the machine keeps the two changes of the folder only in the order they reached its disk: the rename
  // is synced before the removal is made.
  if (::fsync(folder.get()) != 0) return -1;
  removeIfOpen(log, in.get());
  return 0;
}

int carryLinkedLog(int folder, const std::string& name, long long& carried) {
  carried = 0;
  const Fd old(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (old.get() < 0) return errno == ENOENT || errno == ELOOP || errno == ENXIO ? 0 : -1;
  struct stat st {};
  if (::fstat(old.get(), &st) != 0) return -1;
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink <= 1) return 0;
  const std::string copy = name + ".one-name";
  if (::unlinkat(folder, copy.c_str(), 0) != 0 && errno != ENOENT) return -1;
  const Fd out(::openat(folder, copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) return -1;
  std::vector<unsigned char> block(kBlockBytes);
  bool ok = ::fchmod(out.get(), 0600) == 0;
  while (ok) {
    const ssize_t got = ::read(old.get(), block.data(), block.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ok = got == 0;
      break;
    }
    ok = writeAll(out.get(), block.data(), static_cast<size_t>(got));
    carried += got;
  }
  if (ok) ok = ::fsync(out.get()) == 0;
  if (ok) {
    // The name is replaced only while it is still the file judged and copied.
    const NameLeads where = whereNameLeads(folder, name, old.get());
    if (where == NameLeads::kElsewhere) errno = EEXIST;
    ok = where == NameLeads::kToIt && ::renameat(folder, copy.c_str(), folder, name.c_str()) == 0;
  }
  if (!ok) {
    const int err = errno;
    ::unlinkat(folder, copy.c_str(), 0);
    errno = err;
    return -1;
  }
  return 1;
}

}  // namespace tolvkit::log
