/*
 * Reads and writes whole files as strings for tests, and follows a file that grows. readGzipFile
 * unpacks in memory what readFile returns, so a file that cannot be opened and an empty one both
 * give nullopt. GrowingFile keeps the text read so far together with the device and inode it came
 * from, and each call to text() reads just the bytes added since the last one.
 */
#include <tolvkit/testing/file_content.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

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
  // Closing flushes the buffered bytes, so a write that fails this late is still seen by the check
  // below.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::optional<std::string> readGzipFile(const std::string& path) {
  std::string packed = readFile(path);
  if (packed.empty()) return std::nullopt;
  z_stream stream{};
  // 15 window bits with 16 added: a gzip header and trailer, nothing else.
  if (inflateInit2(&stream, 15 + 16) != Z_OK) return std::nullopt;
  stream.next_in = reinterpret_cast<Bytef*>(packed.data());
  stream.avail_in = static_cast<uInt>(packed.size());
  std::string out;
  char block[65536];
  int rc = Z_OK;
  while (rc == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(block);
    stream.avail_out = sizeof(block);
    rc = inflate(&stream, Z_NO_FLUSH);
    out.append(block, sizeof(block) - stream.avail_out);
  }
  // A truncated file ends the loop with an error code instead of Z_STREAM_END; bytes after the
  // trailer, such as a second gzip member, leave avail_in above 0. Both give nullopt.
  const bool whole = rc == Z_STREAM_END && stream.avail_in == 0;
  inflateEnd(&stream);
  if (!whole) return std::nullopt;
  return out;
}

const std::string& GrowingFile::text() {
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    text_.clear();
    device_ = 0;
    inode_ = 0;
    return text_;
  }
  // Another inode at the path, or a file shorter than the text held, means that the text no longer
  // belongs to this file, so reading starts again at 0.
  struct stat status = {};
  if (::fstat(fd, &status) != 0 || status.st_dev != device_ || status.st_ino != inode_ ||
      static_cast<size_t>(status.st_size) < text_.size()) {
    text_.clear();
    device_ = status.st_dev;
    inode_ = status.st_ino;
  }
  char buffer[1 << 16];
  for (;;) {
    // The length of the text is also the file offset: with 100 bytes held, the read begins at byte
    // 100.
    const ssize_t got = ::pread(fd, buffer, sizeof(buffer), static_cast<off_t>(text_.size()));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text_.append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  return text_;
}

}  // namespace tolvkit::testing
