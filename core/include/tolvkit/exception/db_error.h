// Raising by SQLite result code: the one mapping of failed SQLite calls to exception classes.
#pragma once

#include <cerrno>
#include <string>
#include <utility>

#include <tolvkit/exception/exception.h>

namespace tolvkit::exception {

// Raises the class that the primary result code `rc` (and, for I/O, full and can't-open
// results, errno as SQLite left it) maps to, with the text
// "<message>, sqlErr=[<SQLite's fixed wording for rc>]":
//   PERM, READONLY -> NoPerm; IOERR -> NoQuota (EDQUOT), NoSpace (ENOSPC) or IOError;
//   CORRUPT -> DataCorrupt; FULL -> NoQuota (EDQUOT) or NoSpace;
//   CANTOPEN -> NoPerm (EACCES, EPERM), FileNotExist (ENOENT) or DbError;
//   CONSTRAINT -> SqlDuplicate (error code 0); DONE -> SqlNoRec; anything else -> DbError.
// The error code is rc except where noted.
[[noreturn]] void throwDbMessage(int rc, int err, const std::string& message);

template <class... Args>
[[noreturn]] void throwDbError(int rc, const char* format, Args&&... args) {
  const int saved = errno;  // formatting may disturb what SQLite left behind
  std::string message;
  if constexpr (sizeof...(Args) == 0) {
    message = sprintf("%s", format);
  } else {
    message = sprintf(format, std::forward<Args>(args)...);
  }
  throwDbMessage(rc, saved, message);
}

}  // namespace tolvkit::exception

// throwDbError with the raise-site prefix "<source path>:<line>(<pid>) ".
#define TOLV_THROW_DB(rc, fmt, ...)                                               \
  (TOLV_FORMAT_CHECK("%s:%d(%u) " fmt, "", 0, 0u __VA_OPT__(, ) __VA_ARGS__),     \
   ::tolvkit::exception::throwDbError((rc), "%s:%d(%u) " fmt, __FILE__, __LINE__, \
                                      static_cast<unsigned>(::getpid()) __VA_OPT__(, ) __VA_ARGS__))
