/*
 * Holds a path as both a filesystem path and its text, and keeps the two in step: constructors set
 * both, and methods that alter path_ call refresh() before they return. Taking paths apart,
 * joining and comparing them is done on the text alone and never looks at the disk. exists, touch
 * and unlink do ask the system and turn errno into exceptions.
 */
#include <tolvkit/path/path.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <tolvkit/exception/classes.h>
#include <tolvkit/exception/errno_error.h>

namespace tolvkit {

namespace fs = std::filesystem;

Path::Path(const std::string& text) : path_(text), text_(text) {}

Path::Path(const char* text) : path_(text), text_(text) {}

Path::Path(const fs::path& path) : path_(path), text_(path.native()) {}

// text_ is read from the member, as the parameter has been moved from by then. This needs path_ to
// be declared before text_, since members are initialised in declaration order.
Path::Path(fs::path&& path) : path_(std::move(path)), text_(path_.native()) {}

namespace {

// The root is the whole leading run of "/": the standard library keeps a run of
// slashes with nothing after it ("//") as it was.
fs::path lexicalNormal(const std::string& text) {
  if (!text.empty() && text.find_first_not_of('/') == std::string::npos) return fs::path("/");
  return fs::path(text).lexically_normal();
}

}  // namespace

Path Path::normalize(const std::string& text) { return Path(lexicalNormal(text)); }

bool Path::isAbsPath() const { return !text_.empty() && text_[0] == '/'; }

Path Path::dirname() const { return Path(path_.parent_path()); }

Path Path::basename() const { return Path(path_.filename()); }

std::string Path::extension() const { return path_.extension().native(); }

Path& Path::removeExtension() {
  // Drops the last suffix only: "a/x.tar.gz" becomes "a/x.tar".
  path_.replace_extension();
  refresh();
  return *this;
}

Path Path::relative(const Path& base) const { return Path(path_.lexically_relative(base.path_)); }

bool Path::contain(const Path& ancestor) const {
  // An empty path contains only another empty one. Returning here also means the lambda gets
  // non-empty text, so back() has a character to read.
  if (text_.empty() || ancestor.text_.empty()) {
    return text_.empty() && ancestor.text_.empty();
  }
  // A closing "/" turns the prefix test into an element-wise one. Forms that
  // already end in "/" ("/", "a/b/") keep theirs: doubling it would make the root
  // and any ancestor written with a trailing "/" contain nothing.
  const auto comparable = [](const std::string& text) {
    std::string form = lexicalNormal(text).native();
    if (form.back() != '/') form += '/';
    return form;
  };
  const std::string inner = comparable(text_);
  const std::string outer = comparable(ancestor.text_);
  // "/a/bc/" does not begin with "/a/b/", so a sibling that shares the first letters is not taken
  // for a child.
  return inner.size() >= outer.size() && inner.compare(0, outer.size(), outer) == 0;
}

std::vector<Path> Path::split() const {
  std::vector<Path> elements;
  for (const fs::path& element : lexicalNormal(text_)) {
    elements.emplace_back(element);
  }
  return elements;
}

Path& Path::join(const Path& other) {
  // An absolute `other` replaces the whole path, and an empty one adds a closing "/": "/repo"
  // becomes "/repo/".
  path_ /= other.path_;
  refresh();
  return *this;
}

Path& Path::join(const std::string& other) { return join(Path(other)); }

Path& Path::concat(const Path& other) { return concat(other.text_); }

Path& Path::concat(const std::string& other) {
  path_ += other;
  refresh();
  return *this;
}

Path Path::cwd() { return Path(fs::current_path()); }

bool Path::exists() const {
  if (::access(text_.c_str(), F_OK) == 0) {
    return true;
  }
  const int err = errno;
  // Only ENOENT means absent. Other errors, such as ENOTDIR below a regular file, leave the
  // question open and are thrown.
  if (err == ENOENT) {
    return false;
  }
  TOLV_THROW_ERRNO(err, "access file failed. path=[%s]", text_.c_str());
}

void Path::touch(bool acceptExisting) const {
  if (!acceptExisting && exists()) {
    TOLV_THROW(exception::InvalidArgument, "touch file is existed.");
  }
  // Without O_TRUNC an existing file keeps its content, and since nothing is written its
  // modification time stays too. The umask narrows 0777 for a new file.
  const int fd = ::open(text_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0777);
  if (fd < 0) {
    const int err = errno;
    // Opening a directory for writing gives EISDIR, which counts as success, so touching a
    // directory is a quiet no-op.
    if (err == EISDIR || err == EINVAL || err == EPERM) {
      return;
    }
    TOLV_THROW_ERRNO(err, "open file failed. path=[%s]", text_.c_str());
  }
  ::close(fd);
}

void Path::unlink() const {
  if (::unlink(text_.c_str()) != 0) {
    TOLV_THROW_ERRNO(errno, "unlink failed. path=[%s]", text_.c_str());
  }
}

}  // namespace tolvkit
