/*
 * Moves bytes between libcurl and the cursor passed as its user pointer: replies into a Response
 * or a file, request bodies out of memory or a file. Each guarded function wraps one throwing
 * callback, stores its exception in the cursor and returns a value that makes libcurl abort. The
 * cursors count down what is left, so a callback can be called any number of times and resumes
 * where it stopped. A cursor must outlive the transfer, and its exact type must match the
 * callback.
 */
#include "helpers.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include <tolvkit/exception/errno_error.h>
#include <tolvkit/exception/exception.h>

namespace RestClient::Helpers {

namespace {

using tolvkit::exception::Exception;

template <class T>
T* cursorOf(void* user) {
  // A void pointer carries no type, so null is the only mistake this can detect.
  if (user == nullptr) TOLV_THROW(Exception, "reinterpret_cast failed");
  return static_cast<T*>(user);
}

// The callback is a template argument, so each wrapper needs no state beyond libcurl's own user
// pointer.
template <class T, size_t (*callback)(void*, size_t, size_t, void*)>
size_t guarded(char* data, size_t size, size_t count, void* user, size_t abortValue) noexcept {
  try {
    return callback(data, size, count, user);
  } catch (...) {
    // With a null user pointer there is nowhere to keep the exception, so the abort value is the
    // only sign of failure.
    if (user != nullptr) static_cast<T*>(user)->error = std::current_exception();
    return abortValue;
  }
}

}  // namespace

void trim(std::string& text) {
  // std::isspace is undefined for negative values, which a plain char above 127 may be.
  const auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  text.erase(text.begin(), std::find_if_not(text.begin(), text.end(), isSpace));
  // base() points just past the last non-space character. Text of white space alone is already
  // empty here, so nothing more is erased.
  text.erase(std::find_if_not(text.rbegin(), text.rend(), isSpace).base(), text.end());
}

size_t write_callback(void* data, size_t size, size_t count, void* sink) {
  Response* response = cursorOf<ResponseSink>(sink)->response;
  if (response == nullptr) TOLV_THROW(Exception, "reinterpret_cast failed");
  response->body.append(static_cast<const char*>(data), size * count);
  return size * count;
}

size_t header_callback(void* data, size_t size, size_t count, void* sink) {
  Response* response = cursorOf<ResponseSink>(sink)->response;
  if (response == nullptr) TOLV_THROW(Exception, "reinterpret_cast failed");
  std::string line(static_cast<const char*>(data), size * count);
  std::string key;
  std::string value;
  // Splits at the first colon only, so "X-Time: 10:20:30" keeps "10:20:30" as its value.
  const size_t colon = line.find(':');
  if (colon == std::string::npos) {
    trim(line);
    if (line.empty()) return size * count;  // the blank line that ends a header block
    key = line;
    value = "present";
  } else {
    key = line.substr(0, colon);
    value = line.substr(colon + 1);
    trim(key);
    trim(value);
  }
  // Names are case-insensitive: the latest arrival wins, in the case it arrived in.
  auto& headers = response->headers;
  for (auto it = headers.begin(); it != headers.end();) {
    // Erasing invalidates the iterator, so the loop goes on from the one erase returns.
    it = ::strcasecmp(it->first.c_str(), key.c_str()) == 0 ? headers.erase(it) : std::next(it);
  }
  headers[key] = value;
  return size * count;
}

size_t read_callback(void* data, size_t size, size_t count, void* upload) {
  auto* cursor = cursorOf<UploadObject>(upload);
  const size_t n = static_cast<size_t>(std::min<uint64_t>(size * count, cursor->length));
  if (n > 0) {
    std::copy_n(cursor->data, n, static_cast<char*>(data));
    cursor->data += n;
    cursor->length -= n;
  }
  // Returning 0 once length is used up tells libcurl that the body is complete.
  return n;
}

size_t read_fp_callback(void* data, size_t size, size_t count, void* fileUpload) {
  auto* cursor = cursorOf<FileUploadObject>(fileUpload);
  const size_t n = static_cast<size_t>(std::min<uint64_t>(size * count, cursor->remaining));
  // Must come before fread: reading zero bytes returns 0 blocks, which the check below would take
  // for a failure.
  if (n == 0) return 0;
  errno = 0;
  // One block of n bytes, so fread returns 1 only if all of them were read. A file that ends early
  // therefore throws.
  const size_t blocks = std::fread(data, n, 1, cursor->file);
  if (blocks != 1 || std::ferror(cursor->file) != 0) {
    TOLV_THROW_ERRNO(errno, "fread [%zu] copy_size[%zu] failed", blocks, n);
  }
  cursor->remaining -= n;
  return n;
}

size_t write_fp_callback(void* data, size_t size, size_t count, void* fileDownload) {
  auto* cursor = cursorOf<FileDownloadObject>(fileDownload);
  long status = 0;
  curl_easy_getinfo(cursor->handle, CURLINFO_RESPONSE_CODE, &status);
  // Headers come before the body, so the status is known here. Error text is kept out of the file.
  if (status != 200 && status != 206) {
    cursor->errorBody.append(static_cast<const char*>(data), size * count);
    return size * count;
  }
  // A short count makes libcurl end the transfer with its write error (23).
  const size_t n = static_cast<size_t>(std::min<uint64_t>(size * count, cursor->remaining));
  // n is 0 when the file is already full; returning it for a non-empty piece also stops the
  // transfer.
  if (n > 0) {
    errno = 0;
    const size_t written = std::fwrite(data, 1, n, cursor->file);
    if (written != n || std::ferror(cursor->file) != 0) {
      TOLV_THROW_ERRNO(errno, "fwrite [%zu] of [%zu] bytes to the download file failed", written, n);
    }
    cursor->remaining -= n;
  }
  return n;
}

size_t guarded_write(char* data, size_t size, size_t count, void* sink) noexcept {
  return guarded<ResponseSink, write_callback>(data, size, count, sink, CURL_WRITEFUNC_ERROR);
}

size_t guarded_header(char* data, size_t size, size_t count, void* sink) noexcept {
  return guarded<ResponseSink, header_callback>(data, size, count, sink, CURL_WRITEFUNC_ERROR);
}

size_t guarded_read(char* data, size_t size, size_t count, void* upload) noexcept {
  // Reading needs its own abort value, because 0 would mean a normal end of the body.
  return guarded<UploadObject, read_callback>(data, size, count, upload, CURL_READFUNC_ABORT);
}

size_t guarded_read_fp(char* data, size_t size, size_t count, void* fileUpload) noexcept {
  return guarded<FileUploadObject, read_fp_callback>(data, size, count, fileUpload, CURL_READFUNC_ABORT);
}

size_t guarded_write_fp(char* data, size_t size, size_t count, void* fileDownload) noexcept {
  return guarded<FileDownloadObject, write_fp_callback>(data, size, count, fileDownload, CURL_WRITEFUNC_ERROR);
}

}  // namespace RestClient::Helpers
