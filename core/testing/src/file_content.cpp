#include <tolvkit/testing/file_content.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace tolvkit::testing {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  // Buffer to buffer: a character at a time costs seconds for a large log in an unoptimised,
  // sanitized build, and tests poll logs that way.
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return std::move(bytes).str();
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
}

const std::string& GrowingFile::text() {
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    text_.clear();
    device_ = 0;
    inode_ = 0;
    return text_;
  }
  struct stat status = {};
  if (::fstat(fd, &status) != 0 || status.st_dev != device_ || status.st_ino != inode_ ||
      static_cast<size_t>(status.st_size) < text_.size()) {
    text_.clear();
    device_ = status.st_dev;
    inode_ = status.st_ino;
  }
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = ::pread(fd, buffer, sizeof(buffer), static_cast<off_t>(text_.size()));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text_.append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  return text_;
}

}  // namespace tolvkit::testing
