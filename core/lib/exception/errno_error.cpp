#include <tolvkit/exception/errno_error.h>

#include <cstring>

#include <tolvkit/exception/classes.h>

namespace tolvkit::exception {

namespace {

template <class E>
[[noreturn]] void raise(int err, const std::string& message) {
  // The text names the code raised: the errno left by the last call may be another one, as when
  // a check that succeeded is reported as "file exists".
  throw E(err, "%s, errno=[%d/%s]", message.c_str(), err, std::strerror(err));
}

}  // namespace

void throwErrnoMessage(int err, const std::string& message) {
  switch (err) {
    case EPERM:
    case EACCES: raise<NoPerm>(err, message);
    case ENOENT: raise<FileNotExist>(err, message);
    case EIO: raise<IOError>(err, message);
    case ENXIO: raise<NoSuchAddress>(err, message);
    case ECHILD: raise<NotFound>(err, message);
    case EBUSY: raise<ResourceBusy>(err, message);
    case EEXIST: raise<FileExist>(err, message);
    case ENOTDIR: raise<NotDir>(err, message);
    case ENOSPC: raise<NoSpace>(err, message);
    case EROFS: raise<FsReadonly>(err, message);
    case EPIPE:
    case ECONNRESET:
    case ECONNREFUSED: raise<Disconnect>(err, message);
    case EAGAIN: raise<Locked>(err, message);
    case EDQUOT: raise<NoQuota>(err, message);
    default: raise<Exception>(err, message);
  }
}

}  // namespace tolvkit::exception
