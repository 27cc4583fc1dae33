#include <tolvkit/os/json_file.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include <json/reader.h>

#include <tolvkit/exception/classes.h>
#include <tolvkit/exception/errno_error.h>
#include <tolvkit/fmt/json.h>
#include <tolvkit/fs/fd_io.h>
#include <tolvkit/scoped_resource/scoped_temp_file.h>

namespace tolvkit::os {

void jsonDump(int fd, const Json::Value& value) {
  if (fd == -1) TOLV_THROW(exception::InvalidArgument, "fd invalid.");
  const std::string text = fmt::to_string(value);
  try {
    writeAdv(fd, text.data(), text.size());
  } catch (const exception::Exception& e) {
    // The size, not the text: these files may hold keys and tokens, and the
    // message travels to logs and peers.
    TOLV_THROW_ERRNO(e.getErrorCode(), "json dump failed [%zu bytes]", text.size());
  }
}

void jsonDump(const Path& path, const Json::Value& value) {
  ScopedTempFile temp(path);
  const int fd = temp.getFileDescripter();
  jsonDump(fd, value);
  if (::fsync(fd) != 0) TOLV_THROW_ERRNO(errno, "failed to fsync[%s]", temp.getPath().posix_str().c_str());
  temp.rename(path);
}

Json::Value jsonLoad(const Path& path) {
  const std::string name = path.posix_str();
  // Whether the file opened, not a leftover errno, tells a missing file from a
  // corrupt one: callers treat FileNotExist as "absent" and may write a new file.
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) TOLV_THROW_ERRNO(errno, "json load failed [%s] err[%s]", name.c_str(), "cannot open the file");
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  std::string text;
  char buffer[65536];
  while (const size_t got = readAdv(fd, buffer, sizeof(buffer))) text.append(buffer, got);

  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) {
    TOLV_THROW(exception::InvalidArgument, "failed to load json[%s][%s]", name.c_str(), errors.c_str());
  }
  return value;
}

}  // namespace tolvkit::os
