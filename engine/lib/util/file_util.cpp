/*
 * Wraps LZ4, POSIX file calls and small text, number and parity helpers, and reports failed calls
 * mostly as typed exceptions. In the paired functions the "safe" form raises on a missing file or
 * an existing target, while the "force" form replaces the target or accepts that a file is absent.
 * The central path is renameWrite: it fills a temporary file through the caller's writer, syncs
 * it, moves it over the target with forceRename and then makes the new name durable with
 * syncDirectory. Disk usage is summed by a recursive walk that raises only for its starting
 * directory and logs later problems.
 */
#include <tolvdedup-engine/util/file_util.h>

#include <fcntl.h>
#include <lz4.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include <tolvkit/env/env.h>
#include <tolvkit/exception/errno_error.h>
#include <tolvkit/log/log.h>
#include <tolvkit/os/file_io.h>
#include <tolvkit/scoped_resource/scoped_fd.h>
#include <tolvkit/time/time.h>
#include <tolvkit/transfer_agent/restclient/auth_info.h>

#include <tolvdedup-engine/util/exception.h>

namespace DedupEngine {

namespace ex = tolvkit::exception;
namespace fs = std::filesystem;

// The buffer returned has the worst-case size, and only its first `second` bytes are compressed
// data, so the length has to travel with it. For 4096 input bytes the bound is 4096 + 4096/255 +
// 16 = 4128.
std::pair<std::unique_ptr<char[]>, size_t> lz4Compress(const char* data, size_t length) {
  if (data == nullptr || length == 0) TOLV_THROW(ex::InvalidArgument, "empty chunk to compress");
  // LZ4 counts in int; a larger input has no bound and is refused like any failure.
  const int bound = length <= static_cast<size_t>(LZ4_MAX_INPUT_SIZE) ? LZ4_compressBound(static_cast<int>(length)) : 0;
  if (bound <= 0) TOLV_THROW(ex::DedupEngine::DedupException, "failed to lz4 compress chunk");
  auto buffer = std::make_unique<char[]>(static_cast<size_t>(bound));
  const int compressed = LZ4_compress_default(data, buffer.get(), static_cast<int>(length), bound);
  if (compressed <= 0) TOLV_THROW(ex::DedupEngine::DedupException, "failed to lz4 compress chunk");
  return {std::move(buffer), static_cast<size_t>(compressed)};
}

// `destination` must have room for `expectedLength` bytes. The output has to match that length
// exactly: LZ4 returns a negative number for a malformed or too large block and a smaller count
// for a short one, and both raise DataCorrupt. The INT_MAX tests run first, so the casts to int
// cannot change a length.
size_t lz4Decompress(const char* source, size_t sourceLength, size_t expectedLength, char* destination) {
  if (source == nullptr || sourceLength == 0) TOLV_THROW(ex::InvalidArgument, "empty chunk to compress");
  if (sourceLength > INT_MAX || expectedLength > INT_MAX ||
      LZ4_decompress_safe(source, destination, static_cast<int>(sourceLength), static_cast<int>(expectedLength)) !=
          static_cast<int>(expectedLength)) {
    TOLV_THROW(ex::DataCorrupt, "failed to lz4 compress chunk");
  }
  return expectedLength;
}

void safeUnlink(const tolvkit::Path& path) {
  if (::unlink(path.posix_str().c_str()) != 0) TOLV_THROW_ERRNO(errno, "unlink path[%s]", path.posix_str().c_str());
}

// An absent file counts as success, so cleanup code can call this without knowing whether the file
// was ever made.
void forceUnlink(const tolvkit::Path& path) {
  if (::unlink(path.posix_str().c_str()) != 0 && errno != ENOENT) {
    TOLV_THROW_ERRNO(errno, "unlink path[%s]", path.posix_str().c_str());
  }
}

// rename(2) replaces an existing target silently, hence the probe before it. Only ENOENT from the
// probe lets the rename go ahead; another error, such as ENOTDIR for a target below a plain file,
// is raised as it is.
void safeRename(const tolvkit::Path& source, const tolvkit::Path& target) {
  const int ret = ::access(target.posix_str().c_str(), F_OK);
  if (ret == 0 || errno != ENOENT) {
    // An existing target has no errno of its own: report it as "file exists".
    TOLV_THROW_ERRNO(ret == 0 ? EEXIST : errno, "file should not exist [%s], ret[%d]", target.posix_str().c_str(), ret);
  }
  if (::rename(source.posix_str().c_str(), target.posix_str().c_str()) != 0) {
    TOLV_THROW_ERRNO(errno, "rename src[%s], dst[%s]", source.posix_str().c_str(), target.posix_str().c_str());
  }
}

// Replaces an existing target in one step, so readers see either the old file or the new one.
// Source and target must lie on the same file system, or rename(2) fails with EXDEV.
void forceRename(const tolvkit::Path& source, const tolvkit::Path& target) {
  if (::rename(source.posix_str().c_str(), target.posix_str().c_str()) != 0) {
    TOLV_THROW_ERRNO(errno, "failed to force rename file [%s] to [%s]", source.posix_str().c_str(),
                     target.posix_str().c_str());
  }
}

// False when either file is missing; other open or stat errors are raised. Two empty files are
// equal, because the loop has nothing to read.
bool sameFileContent(const tolvkit::Path& first, const tolvkit::Path& second) {
  std::optional<tolvkit::ScopedFd> one;
  std::optional<tolvkit::ScopedFd> two;
  try {
    one.emplace(first, O_RDONLY | O_CLOEXEC);
    two.emplace(second, O_RDONLY | O_CLOEXEC);
  } catch (const ex::FileNotExist&) {
    return false;
  }
  struct stat st1 {};
  struct stat st2 {};
  if (::fstat(one->getFd(), &st1) != 0) TOLV_THROW_ERRNO(errno, "stat [%s]", first.posix_str().c_str());
  if (::fstat(two->getFd(), &st2) != 0) TOLV_THROW_ERRNO(errno, "stat [%s]", second.posix_str().c_str());
  if (st1.st_size != st2.st_size) return false;
  std::string a(VERIFY_PIECE, '\0');
  std::string b(VERIFY_PIECE, '\0');
  const auto size = static_cast<uint64_t>(st1.st_size);
  for (uint64_t offset = 0; offset < size;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(VERIFY_PIECE, size - offset));
    // A short read means a file shrank after its size was taken, which counts as a difference.
    if (one->pread(a.data(), want, offset) != want || two->pread(b.data(), want, offset) != want) return false;
    if (std::memcmp(a.data(), b.data(), want) != 0) return false;
    offset += want;
  }
  return true;
}

// A `count` of 0 means "up to the end of the source", not "nothing".
void copyFd(const tolvkit::ScopedFd& source, const tolvkit::ScopedFd& target, uint64_t count) {
  tolvkit::os::sendfile(source.getFd(), count == 0 ? UINT64_MAX : count, target.getFd());
}

// O_EXCL makes the open itself refuse an existing target. The source is opened first, so a missing
// source leaves no empty target behind.
void safeCopy(const tolvkit::Path& source, const tolvkit::Path& target) {
  const tolvkit::ScopedFd from(source, O_RDONLY);
  const tolvkit::ScopedFd to(target, O_WRONLY | O_CREAT | O_EXCL);
  copyFd(from, to, 0);
}

void forceCopy(const tolvkit::Path& source, const tolvkit::Path& target) {
  const tolvkit::ScopedFd from(source, O_RDONLY);
  // Without O_TRUNC a longer old target would keep its tail after the new text. A missing source
  // has already raised here, with the target untouched.
  const tolvkit::ScopedFd to(target, O_WRONLY | O_CREAT | O_TRUNC);
  copyFd(from, to, 0);
}

// Allocated space, not length: st_blocks counts units of 512 bytes whatever the file system's
// block size, so 24 blocks give 12288. lstat measures a symbolic link itself, not the file it
// leads to.
uint64_t safeGetFileBlockSize(const tolvkit::Path& path) {
  struct stat st {};
  if (::lstat(path.posix_str().c_str(), &st) != 0) {
    TOLV_THROW_ERRNO(errno, "lstat path [%s] failed", path.posix_str().c_str());
  }
  return static_cast<uint64_t>(st.st_blocks) * 512;
}

uint64_t forceGetFileBlockSize(const tolvkit::Path& path) {
  try {
    return safeGetFileBlockSize(path);
  } catch (const ex::FileNotExist&) {
    return 0;
  }
}

// An empty prefix would match every text, so it is refused as a caller's mistake.
bool startswith(const std::string& text, const std::string& prefix) {
  if (prefix.empty()) TOLV_THROW(ex::InvalidArgument, "Invalid prefix[%s]", prefix.c_str());
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool endswith(const std::string& text, const std::string& suffix) {
  if (suffix.empty()) TOLV_THROW(ex::InvalidArgument, "Invalid suffix[%s]", suffix.c_str());
  // The size test must come first: it keeps the subtraction from wrapping when the suffix is
  // longer than the text.
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// ASCII digits only: "0123" passes, "-1" does not. The length is not limited, so true does not
// promise that the value fits an integer type.
bool isNumber(const std::string& text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Refuses ".." only as a whole component: "a/../b" fails, "a..b" passes.
bool isPlainPath(const std::string& text) {
  if (text.empty() || text.find('\0') != std::string::npos) return false;
  for (size_t start = 0; start <= text.size();) {
    // After the last slash find returns npos; min turns that into the text's end, and the next
    // `start` then passes it and ends the loop.
    const size_t end = std::min(text.find('/', start), text.size());
    if (text.compare(start, end - start, "..") == 0) return false;
    start = end + 1;
  }
  return true;
}

// Accepts powers of two from 2 upwards: 4096 gives 12, while 0, 1 and 6 raise.
unsigned getBitShift(uint64_t value) {
  if (value < 2 || !std::has_single_bit(value)) {
    TOLV_THROW(ex::InvalidArgument, "Invalid value[%llu]", static_cast<unsigned long long>(value));
  }
  return static_cast<unsigned>(std::countr_zero(value));
}

tolvkit::Path getSwiftTempBase(const tolvkit::AuthInfo& auth) { return tolvkit::Path(auth.accountId); }

// Adding MB - 1 carries any partial megabyte into the next one, and the mask drops the low 20
// bits: 0x100001 becomes 0x200000, while 0x100000 stays.
uint32_t ceilToMB(uint32_t value) {
  constexpr uint32_t MB = 0x100000;
  return (value + (MB - 1)) & ~(MB - 1);
}

// XORs into what `parity` already holds, so blocks can be folded in one after another, and folding
// the same block in twice cancels it. For 13 bytes the first loop handles 8 and the last one 5.
void calculateParity(const void* data, size_t length, void* parity) {
  const auto* in = static_cast<const uint8_t*>(data);
  auto* out = static_cast<uint8_t*>(parity);
  size_t i = 0;
  for (; i + sizeof(uint64_t) <= length; i += sizeof(uint64_t)) {
    uint64_t a;
    uint64_t b;
    // memcpy instead of a pointer cast lets both buffers start at any alignment.
    std::memcpy(&a, in + i, sizeof(a));
    std::memcpy(&b, out + i, sizeof(b));
    b ^= a;
    std::memcpy(out + i, &b, sizeof(b));
  }
  for (; i < length; ++i) out[i] ^= in[i];
}

namespace {

// Counts the repeats after the first attempt, so a rename is tried six times at most.
constexpr int RENAME_RETRIES = 5;

}  // namespace

// fsync on a file does not cover its directory entry, so a rename needs this to survive a crash.
// An empty path stands for the working directory.
void syncDirectory(const tolvkit::Path& dir) {
  tolvkit::ScopedFd fd(dir.posix_str().empty() ? tolvkit::Path(".") : dir, O_RDONLY | O_DIRECTORY);
  fd.fsync();
}

void renameWrite(const tolvkit::Path& path, int flags, const std::function<void(tolvkit::ScopedFd&)>& writer) {
  const std::string target = path.posix_str();
  // The temporary file is opened with O_CREAT and O_TRUNC in every case, so that open cannot
  // enforce the caller's O_EXCL or missing O_CREAT. Both are checked here against the real target,
  // before anything is created.
  if ((flags & O_EXCL) != 0 || (flags & O_CREAT) == 0) {
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0) {
      if (errno != ENOENT) TOLV_THROW_ERRNO(errno, "failed to lstat[%s]", target.c_str());
      if ((flags & O_CREAT) == 0) TOLV_THROW_ERRNO(ENOENT, "failed to open[%s], file not exists", target.c_str());
    } else if ((flags & O_EXCL) != 0) {
      TOLV_THROW(ex::FileExist, "failed to open[%s], file exists", target.c_str());
    }
  }
  tolvkit::Path temp = path;
  temp.concat(".temp");
  {
    tolvkit::ScopedFd fd(temp, (flags & O_ACCMODE) | O_CREAT | O_TRUNC);
    // A caller that did not ask for truncation expects the present content, so it is copied in
    // first; the seek then undoes the offset the copy left.
    if ((flags & O_TRUNC) == 0) {
      const tolvkit::ScopedFd current(path, O_RDONLY);
      copyFd(current, fd, 0);
      fd.lseek(0, SEEK_SET);
    }
    // An exception from the writer leaves here before the rename, so the target keeps its old
    // content.
    writer(fd);
    // The content must be on disk before the name points at it.
    fd.fsync();
    for (int retry = 0;; ++retry) {
      try {
        forceRename(temp, path);
        break;
      } catch (const ex::NoPerm&) {
        if (retry == RENAME_RETRIES) throw;
        TOLV_LOG_ERROR("failed to rename [%s] to [%s], err: NoPerm, retry[%d]", temp.posix_str().c_str(),
                       target.c_str(), retry);
        tolvkit::sleep(1);
      }
    }
  }
  syncDirectory(path.dirname());
}

// Lets no exception out: a process whose log cannot be set up goes on running. A negative result
// is turned into an exception to share the same handler.
void InitLogger() {
  try {
    const tolvkit::Path levelFile = tolvkit::Path::exePath().dirname().join("dedup-engine.debug");
    const tolvkit::Path logFile = tolvkit::getLogDirPath().join("dedup-engine.log");
    if (Logger::Initialize(Logger::TYPE_FILE, logFile.posix_str(), levelFile.posix_str(), "tolvkit_dedup::", 50,
                           Logger::THREAD_SAFE, Logger::DEFAULT_NAME) < 0) {
      TOLV_THROW(ex::Exception, "failed to Logger::Initialize");
    }
  } catch (const ex::Exception& e) {
    TOLV_LOG_EXCEPTION(Logger::LEVEL_ERROR, "[ERROR]", e);
  } catch (...) {
    TOLV_LOG_ERROR("failed to Logger::Initialize");
  }
}

namespace {

// `total` is shared by the whole recursion. Only the starting directory (`isStart`) raises when it
// cannot be listed; a subdirectory is logged and left out of the sum.
void duDirectory(const fs::path& dir, const std::set<std::string>* excluded, uint64_t& total, bool isStart) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (isStart) TOLV_THROW_ERRNO(ec.value(), "failed to walk [%s]", dir.c_str());
    TOLV_LOG_ERROR("failed to list [%s], skipped: %s", dir.c_str(), ec.message().c_str());
    return;
  }
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) {
      TOLV_LOG_ERROR("failed to list [%s], rest skipped: %s", dir.c_str(), ec.message().c_str());
      return;
    }
    const fs::path& path = it->path();
    // symlink_status does not follow links, so a link to a directory is never entered and cannot
    // send the walk in circles.
    const fs::file_status own = it->symlink_status(ec);
    if (!ec && fs::is_directory(own)) {
      // Compared as plain text with the path the walk built, so an excluded directory must be
      // spelled with the same root as the one given to du. Files are not looked up.
      if (excluded == nullptr || excluded->count(path.string()) == 0) duDirectory(path, excluded, total, false);
      continue;
    }
    // A link counts when it leads to a regular file.
    if (!ec && fs::is_regular_file(it->status(ec)) && !ec) {
      const uintmax_t size = fs::file_size(path, ec);
      if (!ec) {
        total += size;
        continue;
      }
    }
    if (ec) {
      TOLV_LOG_ERROR("file [%s] unreadable, skipped: %s", path.c_str(), ec.message().c_str());
    } else {
      TOLV_LOG_ERROR("file [%s] unknown", path.c_str());
    }
    ec.clear();
  }
}

}  // namespace

// Sums file lengths, not allocated blocks. A null `excluded` leaves nothing out.
uint64_t du(const tolvkit::Path& path, const std::set<std::string>* excluded) {
  uint64_t total = 0;
  duDirectory(path.posix_str(), excluded, total, true);
  return total;
}

}  // namespace DedupEngine
