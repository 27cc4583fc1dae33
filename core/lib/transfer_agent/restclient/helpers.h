// libcurl callbacks of the REST connection and the transfer cursors they work on.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>

#include <tolvkit/transfer_agent/restclient/restclient.h>

namespace RestClient::Helpers {

// An exception raised inside a callback is parked here rather than unwinding through
// libcurl's C frames; the request operation rethrows it after curl_easy_perform.
struct Cursor {
  std::exception_ptr error;
};

struct ResponseSink : Cursor {
  Response* response = nullptr;
};

// Bytes of a PUT, PATCH or DELETE body still to send.
struct UploadObject : Cursor {
  const char* data = nullptr;
  uint64_t length = 0;
};

struct FileUploadObject : Cursor {
  FILE* file = nullptr;
  uint64_t remaining = 0;
};

struct FileDownloadObject : Cursor {
  FILE* file = nullptr;
  uint64_t remaining = 0;  // bytes the file may still take
  CURL* handle = nullptr;  // to read the status of the reply being received
  std::string errorBody;   // the body of a reply other than 200 or 206
};

// The callbacks proper, with libcurl's (data, size, count, user pointer) shape. They
// throw (Exception "reinterpret_cast failed" for a missing user pointer, the
// errno-mapped class for a failed file read or write).
size_t write_callback(void* data, size_t size, size_t count, void* sink);
size_t header_callback(void* data, size_t size, size_t count, void* sink);
size_t read_callback(void* data, size_t size, size_t count, void* upload);
size_t read_fp_callback(void* data, size_t size, size_t count, void* fileUpload);
size_t write_fp_callback(void* data, size_t size, size_t count, void* fileDownload);

// What libcurl is given: the callback above, with any exception parked in the cursor
// and the transfer aborted.
size_t guarded_write(char* data, size_t size, size_t count, void* sink) noexcept;
size_t guarded_header(char* data, size_t size, size_t count, void* sink) noexcept;
size_t guarded_read(char* data, size_t size, size_t count, void* upload) noexcept;
size_t guarded_read_fp(char* data, size_t size, size_t count, void* fileUpload) noexcept;
size_t guarded_write_fp(char* data, size_t size, size_t count, void* fileDownload) noexcept;

// Strips C-locale white space from both ends, in place.
void trim(std::string& text);

}  // namespace RestClient::Helpers
