/*
 * Repeats a download attempt after the few remote-file errors listed here, backing off after each,
 * and lets every other exception through at once.
 */
#include <tolvkit/remote_file/download_retry.h>

#include <tolvkit/exception/classes.h>
#include <tolvkit/log/log.h>
#include <tolvkit/time/time.h>
#include <tolvkit/transfer_agent/retry.h>

namespace tolvkit::remote_file_detail {

namespace ex = tolvkit::exception;

void runDownloadRetries(const std::function<void(int attempt)>& attempt, const Path& path, int retries,
                        bool retryInvalidSize) {
  for (int n = 0; n < retries; ++n) {
    try {
      // With retries 3, the attempt sees 0, 1 and 2 at most.
      attempt(n);
      return;
    } catch (const ex::RemoteFile::SequenceIdCacheMiss& e) {
      TOLV_LOG_ERROR("retry[%d] download because SequenceIdCacheMiss what[%s]", n, e.what());
    } catch (const ex::RemoteFile::RemoteFileNotExist& e) {
      TOLV_LOG_ERROR("retry[%d] download because RemoteFileNotExist what[%s]", n, e.what());
    } catch (const ex::RemoteFile::WaitFileFail& e) {
      TOLV_LOG_ERROR("retry[%d] download becasue WaitFileFail what[%s]", n, e.what());
    } catch (const ex::RemoteFile::InvaildFileSize& e) {
      // Ends the loop without a pause, and the caller gets the original exception.
      if (!retryInvalidSize) throw;
      TOLV_LOG_ERROR("retry[%d] download because InvaildFileSize what[%s]", n, e.what());
    }
    retryBackOff(exponential_retry_seconds(static_cast<unsigned>(n)));
  }
  // Also reached when retries is 0 or less, with no attempt made; the last error's text is only in
  // the log.
  TOLV_THROW(ex::FileNotExist, "no such file path[%s]", path.posix_str().c_str());
}

}  // namespace tolvkit::remote_file_detail
