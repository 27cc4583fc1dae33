#include <tolvkit/scoped_resource/io_retry.h>

#include <tolvkit/exception/classes.h>
#include <tolvkit/log/log.h>
#include <tolvkit/time/time.h>

namespace tolvkit {

namespace {
constexpr int kMaxAttempts = 11;
}

void IORetryDecorator(const std::function<void()>& operation, const Path& path) {
  for (int attempt = 1;; ++attempt) {
    try {
      operation();
      return;
    } catch (const exception::IOError&) {
      if (attempt == kMaxAttempts) throw;
    }
    TOLV_LOG_ERROR("IOError retry [%d], path [%s]", attempt, path.posix_str().c_str());
    tolvkit::sleep(1);
  }
}

}  // namespace tolvkit
