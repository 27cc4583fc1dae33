// The root of every error the libraries raise, and the macros that raise them.
//
// Every message starts with "[<pid>]<source path>:<line> " (TOLV_THROW and friends
// supply it); errno-based raises go through TOLV_THROW_ERRNO, whose prefix is
// "<source path>:<line>(<pid>) " and whose class follows errno.
#pragma once

#include <unistd.h>

#include <cstdarg>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include <json/value.h>

namespace tolvkit::exception {

// printf into a string; an unformattable format gives an empty string. The formatting
// helpers (tolvkit::fmt) raise these classes, so the printf every message needs lives here.
std::string sprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string vsprintf(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

class Exception : public std::exception {
 public:
  template <class... Args>
  explicit Exception(const char* format, Args&&... args) {
    init(format, std::forward<Args>(args)...);
  }
  template <class... Args>
  Exception(int errorCode, const char* format, Args&&... args) : error_code_(errorCode) {
    init(format, std::forward<Args>(args)...);
  }
  template <class... Args>
  Exception(int errorCode, int networkCode, const char* format, Args&&... args)
      : error_code_(errorCode), network_code_(networkCode) {
    init(format, std::forward<Args>(args)...);
  }
  template <class... Args>
  Exception(int errorCode, const Json::Value& params, const char* format, Args&&... args)
      : error_code_(errorCode), error_params_(params) {
    init(format, std::forward<Args>(args)...);
  }
  template <class... Args>
  Exception(const Json::Value& params, const char* format, Args&&... args) : error_params_(params) {
    init(format, std::forward<Args>(args)...);
  }
  template <class... Args>
  Exception(int errorCode, int networkCode, const Json::Value& params, const char* format, Args&&... args)
      : error_code_(errorCode), network_code_(networkCode), error_params_(params) {
    init(format, std::forward<Args>(args)...);
  }

  Exception(const Exception&) = default;
  Exception(Exception&&) = default;
  Exception& operator=(const Exception&) = default;
  Exception& operator=(Exception&&) = default;
  ~Exception() override;

  const char* what() const noexcept override;

  // The stack where the exception was made, one line per frame, innermost first:
  // "#<index> (<pid>) <module>(<function>+<offset>) [<address>]". Only the frames' addresses are
  // captured with the exception; they are named here, so a raise that is caught and never shown
  // pays no symbol lookups. Thread-safe on a shared const exception.
  std::vector<std::string> getBacktrace() const;
  int getErrorCode() const { return error_code_; }
  void _setErrorCode(int code) { error_code_ = code; }
  int getNetworkCode() const { return network_code_; }
  void _setNetworkCode(int code) { network_code_ = code; }
  Json::Value getErrorParams() const { return error_params_; }
  void _setErrorParams(const Json::Value& params) { error_params_ = params; }
  void updateErrParam(const std::string& key, const Json::Value& value);
  void updateWhat(const std::string& what) { what_ = what; }
  void updateWhat(std::string&& what) { what_ = std::move(what); }

  // Demangled name of the dynamic class, e.g. "tolvkit::exception::NotFound".
  std::string getExceptionName() const;
  // Captures the calling thread's stack (at most 64 frames), innermost first, in place of the one
  // captured before.
  void _setBacktrace();
  // Writes class, message and back-trace to standard error.
  void dump() const;
  // {"name", "error_code", "error_params", "error_msg"}.
  Json::Value toJson() const;

 private:
  template <class... Args>
  void init(const char* format, Args&&... args) {
    _setBacktrace();
    if constexpr (sizeof...(Args) == 0) {
      updateWhat(sprintf("%s", format));
    } else {
      updateWhat(sprintf(format, std::forward<Args>(args)...));
    }
  }

  std::string what_;
  std::vector<void*> frames_;
  unsigned frames_pid_ = 0;
  int error_code_ = 0;
  int network_code_ = 0;
  Json::Value error_params_{Json::objectValue};
};

namespace detail {
// Never defined: lets the compiler check raise-site formats against their arguments.
int checkFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));
}  // namespace detail

}  // namespace tolvkit::exception

#define TOLV_FORMAT_CHECK(...) ((void)sizeof(::tolvkit::exception::detail::checkFormat(__VA_ARGS__)))

// Builds an exception of class Cls whose message carries the raise-site prefix.
#define TOLV_EXCEPTION(Cls, fmt, ...)                                         \
  (TOLV_FORMAT_CHECK("[%u]%s:%d " fmt, 0u, "", 0 __VA_OPT__(, ) __VA_ARGS__), \
   Cls("[%u]%s:%d " fmt, static_cast<unsigned>(::getpid()), __FILE__, __LINE__ __VA_OPT__(, ) __VA_ARGS__))

#define TOLV_THROW(Cls, fmt, ...) throw TOLV_EXCEPTION(Cls, fmt __VA_OPT__(, ) __VA_ARGS__)

// The same with an error code as the leading constructor argument.
#define TOLV_THROW_CODE(Cls, code, fmt, ...)                                     \
  throw(                                                                         \
      TOLV_FORMAT_CHECK("[%u]%s:%d " fmt, 0u, "", 0 __VA_OPT__(, ) __VA_ARGS__), \
      Cls((code), "[%u]%s:%d " fmt, static_cast<unsigned>(::getpid()), __FILE__, __LINE__ __VA_OPT__(, ) __VA_ARGS__))

// Raises the class that errno value `err` maps to (see errno_error.h).
#define TOLV_THROW_ERRNO(err, fmt, ...)                                               \
  (TOLV_FORMAT_CHECK("%s:%d(%u) " fmt, "", 0, 0u __VA_OPT__(, ) __VA_ARGS__),         \
   ::tolvkit::exception::throwErrnoError((err), "%s:%d(%u) " fmt, __FILE__, __LINE__, \
                                         static_cast<unsigned>(::getpid()) __VA_OPT__(, ) __VA_ARGS__))
