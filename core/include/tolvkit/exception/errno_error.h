// Raising by errno: the one mapping of system-call failures to exception classes.
#pragma once

#include <cerrno>
#include <string>
#include <utility>

#include <tolvkit/exception/exception.h>

namespace tolvkit::exception {

// Raises the class errno `err` maps to, with error code `err` and the text
// "<message>, errno=[<err>/<system text of err>]".
[[noreturn]] void throwErrnoMessage(int err, const std::string& message);

template <class... Args>
[[noreturn]] void throwErrnoError(int err, const char* format, Args&&... args) {
  const int saved = errno;
  std::string message;
  if constexpr (sizeof...(Args) == 0) {
    message = sprintf("%s", format);
  } else {
    message = sprintf(format, std::forward<Args>(args)...);
  }
  errno = saved;
  throwErrnoMessage(err, message);
}

}  // namespace tolvkit::exception
