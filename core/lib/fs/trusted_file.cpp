/*
 * Opens a file relative to its folder's descriptor, then judges what was opened rather than the
 * path, so a later swap of the name cannot change the verdict. The descriptor goes to the caller
 * only while `why` stays empty. Each refusal returns -1 with its reason in `why`.
 */
#include <tolvkit/fs/trusted_file.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <tolvkit/fs/change_rights.h>

namespace tolvkit {

namespace {

struct Closer {
  int fd;
  ~Closer() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

int openTrustedFile(const std::string& path, int flags, mode_t mode, std::string& why) {
  // "/x" splits into "/" and "x", "a/b" into "a" and "b", and a bare "x" into "." and "x".
  const size_t slash = path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const Closer dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd < 0) {
    why = "cannot open its folder: " + std::string(std::strerror(errno));
    return -1;
  }
  // O_NOFOLLOW refuses a link at the last name only; links leading to the folder are followed.
  Closer file{::openat(dir.fd, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode)};
  if (file.fd < 0) {
    why = std::strerror(errno);
    return -1;
  }
  // "" when only root and the effective user may change the node open at `fd`, else why not, after `what`.
  const auto judge = [](int fd, struct stat& st, const char* what) -> std::string {
    if (::fstat(fd, &st) != 0) return std::strerror(errno);
    const ChangeRights rights = changeRights(fd, st);
    if (rights.who == Changers::kOwnerOnly) return "";
    errno = EPERM;
    return what + rights.why;
  };
  struct stat st {};
  why = judge(file.fd, st, "another user may have written it: ");
  if (why.empty() && !S_ISREG(st.st_mode)) {
    why = "not a regular file";
    errno = EINVAL;
  }
  if (why.empty() && st.st_nlink > 1) {
    struct stat folderSt {};
    why = judge(dir.fd, folderSt, "it has a second name, and another user may add names to its folder: ");
  }
  if (!why.empty()) return -1;
  const int fd = file.fd;
  // -1 makes Closer skip the close, as the caller now owns the descriptor.
  file.fd = -1;
  return fd;
}

}  // namespace tolvkit
