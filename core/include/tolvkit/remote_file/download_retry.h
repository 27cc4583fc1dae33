// The retry loop of every download of the remote-file cache.
#pragma once

#include <functional>
#include <optional>
#include <utility>

#include <tolvkit/path/path.h>

namespace tolvkit {

namespace remote_file_detail {
// Runs attempt(0), attempt(1), ... until one returns, at most `retries` times.
// RemoteFile::SequenceIdCacheMiss, RemoteFileNotExist and WaitFileFail (and
// InvaildFileSize when `retryInvalidSize`) are logged and followed by the back-off pause
// (exponential_retry_seconds of the attempt, also after the last one); anything else
// passes at once. Tries used up, or `retries` below 1: FileNotExist "no such file
// path[<path>]".
void runDownloadRetries(const std::function<void(int attempt)>& attempt, const Path& path, int retries,
                        bool retryInvalidSize);
}  // namespace remote_file_detail

// The result of the first attempt that succeeds, under the rules of runDownloadRetries.
template <class T>
T download_retry_decorator(const std::function<T(int attempt)>& attempt, const Path& path, int retries,
                           bool retryInvalidSize) {
  std::optional<T> result;
  remote_file_detail::runDownloadRetries([&](int n) { result.emplace(attempt(n)); }, path, retries, retryInvalidSize);
  return std::move(*result);
}

}  // namespace tolvkit
