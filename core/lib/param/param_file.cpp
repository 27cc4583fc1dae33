/*
 * Passes a JSON value through a private file that is read once. pushParam writes the text under a
 * fresh name and returns the path with the text's CRC; pullParam needs both, and removes the file
 * whether or not the read succeeds. Both sides check the folder with openOwnedDir before they open
 * a file in it.
 */
#include <tolvkit/param/param_file.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include <tolvkit/checksum/crc32.h>
#include <tolvkit/checksum/hex.h>
#include <tolvkit/checksum/random.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/exception/errno_error.h>
#include <tolvkit/fmt/json.h>
#include <tolvkit/path/same_path.h>
#include <tolvkit/scoped_resource/owned_dir.h>
#include <tolvkit/scoped_resource/scoped_fd.h>

namespace tolvkit {

namespace {

constexpr uint64_t kMaxParamSize = 64ULL * 1024 * 1024;

// Removes the file when the scope ends, whatever the outcome.
class UnlinkAtEnd {
 public:
  explicit UnlinkAtEnd(std::string path) : path_(std::move(path)) {}
  ~UnlinkAtEnd() { ::unlink(path_.c_str()); }
  UnlinkAtEnd(const UnlinkAtEnd&) = delete;
  UnlinkAtEnd& operator=(const UnlinkAtEnd&) = delete;

 private:
  std::string path_;
};

// Only a plain name directly inside `base`: no "." or ".." anywhere, so that a
// caller's path cannot reach (or delete) anything outside the folder.
bool isInside(const Path& path, const Path& base) {
  const Path name = path.basename();
  // A path that ends in "/" has an empty basename and so names no file.
  if (name.posix_str().empty()) return false;
  const std::string text = path.posix_str();
  size_t start = 0;
  // With "<=" the empty part after a closing "/" is visited too. For "a/b" the parts start at 0
  // and 2, then start becomes 4, past the size of 3, and the loop ends.
  while (start <= text.size()) {
    size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view part(text.data() + start, end - start);
    if (part == "." || part == "..") return false;
    start = end + 1;
  }
  return isSamePath(path.dirname(), base);
}

}  // namespace

std::pair<Path, uint32_t> pushParam(const Json::Value& value, const Path& base) {
  const std::string text = fmt::to_string(value);
  if (text.size() > kMaxParamSize) TOLV_THROW(exception::InvalidArgument, "param size too large[%zu]", text.size());
  if (::mkdir(base.posix_str().c_str(), 0700) != 0 && errno != EEXIST) {
    TOLV_THROW_ERRNO(errno, "failed to create param base folder[%s]", base.posix_str().c_str());
  }
  // mkdir reports EEXIST for a file or a link of that name as well, so what stands there is
  // checked here.
  openOwnedDir(base);
  const uint32_t crc = crc32(0, text.data(), text.size());
  Path path = base;
  path.join(std::to_string(::getpid()) + "_" + blobToHex(randomBlob(4)));
  // O_EXCL turns a name clash into an error, so a file already waiting to be pulled is not
  // overwritten.
  ScopedFd fd(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  fd.write(text.data(), text.size());
  return {path, crc};
}

Json::Value pullParam(const Path& path, uint32_t crc, const Path& base) {
  if (!isInside(path, base)) {
    TOLV_THROW(exception::InvalidArgument, "param path not in param folder[%s]", path.posix_str().c_str());
  }
  openOwnedDir(base);
  // Placed after the name check, so a refused path is not deleted, and before the open, so a
  // failed open, size check, CRC or parse still consumes the file.
  UnlinkAtEnd consume(path.posix_str());
  ScopedFd fd(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  const uint64_t size = static_cast<uint64_t>(fd.getSize());
  if (size > kMaxParamSize) {
    TOLV_THROW(exception::InvalidArgument, "param size too large[%llu]", static_cast<unsigned long long>(size));
  }
  std::string buffer(size, '\0');
  const size_t got = fd.read(buffer.data(), buffer.size());
  // A short read leaves the zero fill at the end of the buffer; comparing the byte count catches
  // this even if the CRC happens to agree.
  if (crc32(0, buffer.data(), buffer.size()) != crc || got != size) {
    TOLV_THROW(exception::InvalidArgument, "param crc not match");
  }
  return fmt::to_json(buffer);
}

}  // namespace tolvkit
