/*
 * Moves files between the local disk and an object store over HTTP, and lists, inspects and
 * deletes objects there. An operation builds a request from an encoded path and the current token,
 * then passes a closure that sends it to _retryDecorator, which renews the token when due and has
 * checkTransferResponse turn failures into exceptions. Closures that use a local file open it anew
 * for each attempt. The operations share _connection, whose info describes its last request and
 * must be read before the next one, and _swiftInfo, which a renewal overwrites.
 */
#include <tolvkit/transfer_agent/transfer_tolvcloud.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include <json/value.h>

#include <tolvkit/checksum/file_checksum.h>
#include <tolvkit/checksum/hex.h>
#include <tolvkit/compiler/gcc12_false_positive.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/exception/errno_error.h>
#include <tolvkit/exception/exception.h>
#include <tolvkit/fmt/json.h>
#include <tolvkit/log/log.h>
#include <tolvkit/scoped_resource/scoped_temp_file.h>
#include <tolvkit/time/time.h>
#include <tolvkit/transfer_agent/restclient/connection.h>
#include <tolvkit/transfer_agent/retry.h>
#include <tolvkit/transfer_agent/scoped_rate_resource.h>
#include <tolvkit/transfer_agent/transfer_ratelimiter.h>
#include <tolvkit/transfer_agent/transfer_response.h>

#include "object_path.h"

namespace tolvkit {

namespace {

using RestClient::Request;
using RestClient::Response;

// Wall-clock time in microseconds, with the rest cut off: 1 s and 1999 ns give 1000001. The cast
// comes before the multiplication so that the product is computed in 64 bits.
TransferAgentTolvCloud::TimePoint wallNow() {
  const timespec now = getSystemTimestamp();
  return TransferAgentTolvCloud::TimePoint(
      std::chrono::microseconds(static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000));
}

// A stdio stream closed on every path; close() reports a failed close by errno.
class StdioFile {
 public:
  // Throws if the file cannot be opened, so a constructed object holds an open stream until
  // close().
  StdioFile(const Path& path, const char* mode) : path_(path), file_(::fopen(path.posix_str().c_str(), mode)) {
    if (file_ == nullptr) TOLV_THROW_ERRNO(errno, "failed to fopen[%s]", path_.posix_str().c_str());
  }
  ~StdioFile() {
    // Reached with an open stream when an exception skips close(); the result of fclose is
    // dropped, as a destructor has no good way to report it.
    if (file_ != nullptr) ::fclose(file_);
  }
  StdioFile(const StdioFile&) = delete;
  StdioFile& operator=(const StdioFile&) = delete;

  FILE* get() const { return file_; }
  void close() {
    FILE* file = file_;
    // Cleared before fclose, since the stream is gone even if fclose fails and the destructor must
    // not close it a second time. For the same reason close() may be called once at most.
    file_ = nullptr;
    if (::fclose(file) != 0) TOLV_THROW_ERRNO(errno, "failed to fclose[%s]", path_.posix_str().c_str());
  }

 private:
  Path path_;
  FILE* file_;
};

// The same test as checkTransferResponse, but without a throw. It reads the connection's last
// request, so call it right after the exchange that gave the reply.
bool isExchangeOk(const RestClient::Connection& connection, const Response& reply) {
  return connection.GetInfo().lastRequest.curlCode == 0 && reply.code >= 200 && reply.code <= 299;
}

// "a/b" element by element; "" elements (as in "a//b") stay empty.
std::string encodeElements(const std::string& text) {
  std::string encoded;
  size_t start = 0;
  for (;;) {
    const size_t slash = text.find('/', start);
    // Encoding each element by itself keeps the slashes as separators: "a b/c" becomes the encoded
    // "a b", a plain slash, then "c".
    encoded +=
        RestClient::urlEncode(text.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) return encoded;
    encoded += '/';
    start = slash + 1;
  }
}

// Keeps a path that is empty or not plainly relative from being joined to the container in a URL.
void checkObjectPath(const Path& rpath) {
  if (rpath.posix_str().empty() || !transfer_detail::isPlainRelativePath(rpath)) {
    TOLV_THROW(exception::InvalidArgument, "invalid object path [%s]", rpath.posix_str().c_str());
  }
}

// Takes the whole text as one decimal number or throws NetworkError: "12" gives 12, while "12x"
// stops at the x and is refused.
uint64_t parseContentLength(const std::string& text) {
  const char* start = text.c_str();
  char* end = nullptr;
  // strtoull sets errno on overflow but does not reset it on success, so an old ERANGE would make
  // a good number look too large.
  errno = 0;
  const unsigned long long value = std::strtoull(start, &end, 10);
  // strtoull accepts a minus sign and wraps the value around, so "-1" would come back as the
  // largest number if it were not refused here.
  if (text.empty() || text[0] == '-' || end == start || *end != '\0' || errno == ERANGE) {
    TOLV_THROW(exception::NetworkError, "invalid Content-Length [%s]", text.c_str());
  }
  return value;
}

}  // namespace

TransferAgentTolvCloud::TransferAgentTolvCloud(const AuthInfo& authInfo) : _authInfo(authInfo) {
  if (_authInfo.accountId.empty()) TOLV_THROW(exception::InvalidArgument, "account id is empty");
  // Obtains the storage URL and token, so constructing an agent this way can fail with whatever
  // getSwiftInfo throws.
  _swiftInfo = getSwiftInfo(_authInfo);
  _connection = std::make_unique<RestClient::Connection>(_swiftInfo.storage_url);
  // The token is new at this point, so the first renewal has to wait for a full interval.
  _lastReauthTime = wallNow();
}

// Uses the given storage details without asking for new ones. The interval counts from
// construction, not from when the token was issued.
TransferAgentTolvCloud::TransferAgentTolvCloud(const AuthInfo& authInfo, const SwiftInfo& swiftInfo)
    : _authInfo(authInfo), _swiftInfo(swiftInfo) {
  if (_authInfo.accountId.empty()) TOLV_THROW(exception::InvalidArgument, "account id is empty");
  _connection = std::make_unique<RestClient::Connection>(_swiftInfo.storage_url);
  _lastReauthTime = wallNow();
}

// Destroying the unique_ptr needs the complete Connection type, which the includes above provide.
TransferAgentTolvCloud::~TransferAgentTolvCloud() = default;

// The least time between two token renewals. 0 lets every 401 or 502 trigger one.
void TransferAgentTolvCloud::setReauthInverval(int64_t seconds) {
  if (seconds < 0) TOLV_THROW(exception::InvalidArgument, "negative reauth interval [%lld]", (long long)seconds);
  _reauthInterval = seconds;
}

TransferAgentTolvCloud::TimePoint TransferAgentTolvCloud::getLastReauthTime() const { return _lastReauthTime; }

void TransferAgentTolvCloud::setSwiftInfo(const SwiftInfo& swiftInfo) { _swiftInfo = swiftInfo; }

bool TransferAgentTolvCloud::isValid() const { return _connection != nullptr; }

// Built for each request and not stored, so that a request made after a renewal carries the new
// token.
std::map<std::string, std::string> TransferAgentTolvCloud::_getDefaultHeader() const {
  return {{"X-Auth-Token", _swiftInfo.token}};
}

// GCC 12's false -Wstringop-overflow on a literal joined to a temporary string.
TOLVKIT_GCC12_FALSE_POSITIVE_BEGIN("-Wstringop-overflow")
std::string TransferAgentTolvCloud::_getSwiftURI(const Path& rpath) const {
  // Checked before any text is built, so a bad path fails without a request. For container "c" and
  // path "a/b" the result is "/c/a/b".
  checkObjectPath(rpath);
  return "/" + RestClient::urlEncode(_swiftInfo.container) + "/" + encodeElements(rpath.posix_str());
}
TOLVKIT_GCC12_FALSE_POSITIVE_END

bool TransferAgentTolvCloud::_checkReauth(Request& request, const Response& reply) {
  const TimePoint now = wallNow();
  // At most one renewal per interval: with 60 seconds, a 401 that comes 59 seconds after the last
  // renewal is left to checkTransferResponse as an ordinary failure.
  if (now - _lastReauthTime < std::chrono::seconds(_reauthInterval)) return false;
  // A failed transfer carries a curl number or -1 in its code, so it cannot be mistaken for one of
  // these statuses.
  if (reply.code != 401 && reply.code != 502) return false;
  // If this throws, the old details and the old renewal time both stay, and a later attempt may
  // try again.
  const SwiftInfo fresh = getSwiftInfo(_authInfo);
  _swiftInfo.storage_url = fresh.storage_url;
  _swiftInfo.container = fresh.container;
  _swiftInfo.token = fresh.token;
  // The request was built with the old token. It is the caller's own object, so later retries send
  // the new token as well.
  request.headers["X-Auth-Token"] = _swiftInfo.token;
  _lastReauthTime = wallNow();
  return true;
}

// Runs one operation until it succeeds or the retries are used up. The attempt must be repeatable
// from the start, since it may run several times, even twice within one round.
Response TransferAgentTolvCloud::_retryDecorator(const Attempt& attempt, Request& request) {
  Response reply;
  transferRetryDecorator(
      [&](int) {
        reply = attempt(request);
        // The repeat after a renewal follows at once and in the same round, so it does not use up
        // a retry.
        if (_checkReauth(request, reply)) reply = attempt(request);
        // Has to be the last step: its exception is how a round reports failure, and it must judge
        // the final reply, not the one that led to the renewal.
        checkTransferResponse(_connection->GetInfo(), reply);
      },
      _authInfo.maxRetry);
  return reply;
}

FileInfo TransferAgentTolvCloud::sendFile(const Path& localPath, const Path& remoteRPath,
                                          const std::shared_ptr<RateLimiter>& limiter) {
  if (!isValid()) TOLV_THROW(exception::InvalidArgument, "invalid");
  return _sendFile(localPath, remoteRPath, limiter);
}

FileInfo TransferAgentTolvCloud::_sendFile(const Path& localPath, const Path& remoteRPath,
                                           const std::shared_ptr<RateLimiter>& limiter) {
  if (localPath.posix_str().empty()) TOLV_THROW(exception::InvalidArgument, "localPath is empty");
  if (remoteRPath.posix_str().empty()) TOLV_THROW(exception::InvalidArgument, "remoteRPath is empty");
  struct stat status = {};
  // lstat looks at the path itself, so a link is recognized here before the size is taken.
  if (::lstat(localPath.posix_str().c_str(), &status) != 0) {
    TOLV_THROW_ERRNO(errno, "lstat failed. path=[%s]", localPath.posix_str().c_str());
  }
  // A link is sent as its target, so the length must be the target's too.
  if (S_ISLNK(status.st_mode) && ::stat(localPath.posix_str().c_str(), &status) != 0) {
    TOLV_THROW_ERRNO(errno, "stat failed. path=[%s]", localPath.posix_str().c_str());
  }
  // Taken once for all attempts; the returned information reports this size, not one from the
  // reply.
  const auto size = static_cast<uint64_t>(status.st_size);
  TOLV_LOG_INFO("sendFile local[%s], remote[%s], size[%zu]", localPath.posix_str().c_str(),
                remoteRPath.posix_str().c_str(), static_cast<size_t>(size));
  // Tested after the link is resolved, so a link to a directory is refused as well.
  if (S_ISDIR(status.st_mode)) {
    TOLV_THROW(exception::FileNotExist, "[%s] is folder", localPath.posix_str().c_str());
  }

  Request request;
  request.path = _getSwiftURI(remoteRPath);
  request.headers = _getDefaultHeader();
  const Response reply = _retryDecorator(
      [&](const Request& sent) {
        // Lives for one attempt, so the share of the rate is not held while waiting for the next.
        ScopedRateResource share(limiter);
        const int64_t granted = share.getRateInfo().acquiredRate;
        // Opened inside the attempt so that a retry sends from the first byte and not from where
        // the last one stopped.
        StdioFile file(localPath, "rb");
        // The limiter and the connection each have their own value for "no limit", so one is
        // translated to the other; a real rate is passed on as the cap.
        const int64_t cap = granted == RateLimiter::UNLIMIT_RATE ? RestClient::Connection::NO_SPEED_CAP : granted;
        Response put = _connection->put(sent, file.get(), size, cap);
        file.close();
        // Only a completed upload measures the link; a failed one leaves the estimate alone.
        if (isExchangeOk(*_connection, put)) {
          const int64_t speed = _connection->GetInfo().lastRequest.uploadSpeed;
          share._actualRate = speed;
          TOLV_LOG_DEBUG("sendFile currentRate[%ld], lastUploadRate[%ld]", static_cast<long>(granted),
                         static_cast<long>(speed));
        }
        return put;
      },
      request);

  FileInfo info(remoteRPath);
  info.setRegType();
  info.setSize(static_cast<int64_t>(size));
  // The time and the ETag come from the store's reply, so they describe the stored object and not
  // the local file.
  info.setMtime(convert_GMT_time_str(reply.header("Last-Modified")));
  info.setETag(reply.header("Etag"));
  return info;
}

FileInfo TransferAgentTolvCloud::sendFileWithChecksum(const Path& localPath, const Path& remoteRPath,
                                                      const std::shared_ptr<RateLimiter>& limiter, bool checksum) {
  if (!isValid()) TOLV_THROW(exception::InvalidArgument, "invalid");
  // checksum=false skips verification only for other files: a ".buk" file is verified whatever the
  // caller asked for.
  if (!checksum && localPath.extension() != ".buk") return _sendFile(localPath, remoteRPath, limiter);
  // The whole file's digest, which the service's ETag must equal, comes from the same read that checks the stored
  // digests.
  const std::optional<std::string> md5 = FileChecksumReader(localPath).verifiedCompleteMd5();
  // No digest means that the file does not match its stored digests, so it is refused before
  // anything is sent.
  if (!md5) {
    TOLV_THROW(exception::DataCorrupt, "File corruption detected by MD5 checksum: path=%s",
               localPath.posix_str().c_str());
  }
  FileInfo info = _sendFile(localPath, remoteRPath, limiter);
  // The digest is raw bytes and the ETag is hex text, hence the conversion. A reply without an
  // ETag leaves nothing to compare and is accepted.
  if (info.hasETag() && info.getETag() != blobToHex(*md5)) {
    TOLV_THROW(exception::DataCorrupt, "File corruption detected by MD5 checksum respond by server: path=%s",
               localPath.posix_str().c_str());
  }
  return info;
}

// Downloads into a temporary file and renames it over localPath at the end, so a failed download
// leaves the existing file as it was.
FileInfo TransferAgentTolvCloud::recvFileRange(const Path& remoteRPath, const Path& localPath, uint64_t offset,
                                               uint64_t length) {
  if (!isValid()) TOLV_THROW(exception::InvalidArgument, "invalid");
  // A range of no bytes cannot be written in the header below, where the end would fall before the
  // start.
  if (length == 0) TOLV_THROW(exception::InvalidArgument, "length is 0");
  Request request;
  request.path = _getSwiftURI(remoteRPath);
  request.headers = _getDefaultHeader();
  // Both ends of an HTTP range are included, hence the -1: offset 100 and length 50 give
  // "bytes=100-149".
  request.headers["Range"] = "bytes=" + std::to_string(offset) + "-" + std::to_string(offset + length - 1);

  ScopedTempFile temp(localPath, true);
  const Path tempPath = temp.getPath();
  const Response reply = _retryDecorator(
      [&](const Request& sent) {
        // The mode empties the file on opening, so bytes from a failed attempt do not end up in
        // front of those of the next.
        StdioFile file(tempPath, "wb+");
        // length also limits what is written: a store that ignores the range and sends more makes
        // the transfer fail.
        Response got = _connection->get(sent, file.get(), length);
        // Flushes what stdio still buffers, which the size check below relies on, and reports a
        // write that fails this late.
        file.close();
        return got;
      },
      request);

  // A short range must never replace the local file: the temporary goes with `temp`.
  struct stat status = {};
  if (::stat(tempPath.posix_str().c_str(), &status) != 0) {
    TOLV_THROW_ERRNO(errno, "stat failed. path=[%s]", tempPath.posix_str().c_str());
  }
  const auto actual = static_cast<uint64_t>(status.st_size);
  if (actual != length) {
    TOLV_THROW(exception::DataCorrupt,
               "download remote path[%s] to local path[%s], expect size[%lu], actual size[%lu], offset[%lu]",
               remoteRPath.posix_str().c_str(), localPath.posix_str().c_str(), static_cast<unsigned long>(length),
               static_cast<unsigned long>(actual), static_cast<unsigned long>(offset));
  }
  temp.rename(localPath);
  // The size comes from this reply's Content-Length, so for a partial reply it is the length of
  // the range and not of the object.
  return get_finfo_from_response(remoteRPath, reply);
}

FileInfo TransferAgentTolvCloud::recvFile(const Path& remoteRPath, const Path& localPath) {
  // The size is needed first, both to ask for the full range and because recvFileRange refuses a
  // length of 0.
  FileInfo info = stat(remoteRPath);
  if (info.getSize() != 0) return recvFileRange(remoteRPath, localPath, 0, static_cast<uint64_t>(info.getSize()));
  // An empty object leaves an empty file, whatever was there before.
  const int fd = ::open(localPath.posix_str().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) TOLV_THROW_ERRNO(errno, "failed to open[%s]", localPath.posix_str().c_str());
  if (::close(fd) != 0) TOLV_THROW_ERRNO(errno, "failed to close[%s]", localPath.posix_str().c_str());
  return info;
}

// Deleting an object that is not there is an error here: a plain 404 surfaces as NotFound.
void TransferAgentTolvCloud::removeFile(const Path& remoteRPath) {
  if (!isValid()) TOLV_THROW(exception::InvalidArgument, "invalid");
  Request request;
  request.path = _getSwiftURI(remoteRPath);
  request.headers = _getDefaultHeader();
  _retryDecorator([&](const Request& sent) { return _connection->del(sent); }, request);
}

// Treats NotFound alone as success; a refused token or a failed transfer still reaches the caller.
void TransferAgentTolvCloud::removeFileIfExist(const Path& remoteRPath) {
  try {
    removeFile(remoteRPath);
  } catch (const exception::NotFound&) {}
}

FileInfo TransferAgentTolvCloud::stat(const Path& remoteRPath) {
  if (!isValid()) TOLV_THROW(exception::InvalidArgument, "invalid");
  TOLV_LOG_DEBUG("stat [%s]", remoteRPath.posix_str().c_str());
  Request request;
  request.path = _getSwiftURI(remoteRPath);
  request.headers = _getDefaultHeader();
  // A HEAD request brings the headers without the content, and they hold all that the result
  // needs.
  const Response reply = _retryDecorator([&](const Request& sent) { return _connection->head(sent); }, request);
  return get_finfo_from_response(remoteRPath, reply);
}

// GCC 12's false -Wstringop-overflow on a literal joined to a temporary string.
TOLVKIT_GCC12_FALSE_POSITIVE_BEGIN("-Wstringop-overflow")
std::list<FileInfo> TransferAgentTolvCloud::listDir(const Path& remoteDir) {
  if (!isValid()) TOLV_THROW(exception::InvalidArgument, "invalid");
  TOLV_LOG_DEBUG("listDir [%s]", remoteDir.posix_str().c_str());
  std::string prefix = remoteDir.posix_str();
  // The slash keeps siblings out: listing "a/b" must not match "a/bc". An empty directory means
  // the top of the container and takes no prefix.
  if (!prefix.empty()) prefix += "/";

  std::list<FileInfo> entries;
  // A reply holds one page; the next starts after the last name seen, until a page is empty.
  std::string marker;
  for (;;) {
    // Built again for each page, so a token renewed during one page is used for the next.
    Request request;
    request.path = "/" + RestClient::urlEncode(_swiftInfo.container) + "/";
    request.headers = _getDefaultHeader();
    // The delimiter folds deeper names into one entry: with prefix "a/", the objects "a/x/1" and
    // "a/x/2" come back as the single subdir "a/x/".
    request.query = {{"format", "json"}, {"delimiter", "/"}, {"prefix", prefix}};
    if (!marker.empty()) request.query["marker"] = marker;
    const Response reply = _retryDecorator([&](const Request& sent) { return _connection->get(sent); }, request);
    const Json::Value page = fmt::to_json(reply.body);
    if (!page.isArray() || page.empty()) break;

    std::string last;
    for (const Json::Value& element : page) {
      FileInfo info;
      std::string name;
      if (fmt::is_member(element, "name")) {
        name = fmt::as_string(element, "name");
        // Noted before any entry is skipped, so that names left out of the result still move the
        // marker on.
        last = name;
        info.setRegType();
        info.setSize(static_cast<int64_t>(fmt::as_uint64(element, "bytes")));
        info.setMtime(fmt::as_string(element, "last_modified"), "%Y-%m-%dT%H:%M:%S");
      } else if (fmt::is_member(element, "subdir")) {
        name = fmt::as_string(element, "subdir");
        // The marker keeps the trailing slash, as that is the name the store sorts by, while the
        // entry loses it: "a/x/" is the marker and "x" the path in the result.
        last = name;
        while (!name.empty() && name.back() == '/') name.pop_back();
        info.setDirType();
      } else {
        continue;
      }
      // Guards the substr below: a name that does not start with the prefix cannot be made
      // relative to the directory. A subdir equal to the prefix also ends here, as it is shorter
      // without its slash.
      if (name.size() < prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
      info.setRpath(name.substr(prefix.size()));
      entries.push_back(info);
    }
    // Names come sorted; a store that does not move past the marker would page for ever.
    if (last.empty() || (!marker.empty() && last <= marker)) {
      TOLV_THROW(exception::NetworkError, "listing of [%s] did not advance past marker [%s]",
                 remoteDir.posix_str().c_str(), marker.c_str());
    }
    marker = last;
  }
  return entries;
}
TOLVKIT_GCC12_FALSE_POSITIVE_END

int64_t convert_GMT_time_str(const std::string& text) {
  // Zeroed first, because strptime sets just the fields its format names and timegm reads others
  // too.
  struct tm fields = {};
  ::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S %Z", &fields);
  // timegm takes the fields as UTC, where mktime would shift them by the machine's own zone: "Thu,
  // 01 Jan 1970 00:01:00 GMT" gives 60 everywhere.
  return static_cast<int64_t>(::timegm(&fields));
}

// Builds the information from headers alone, so it serves HEAD replies and downloads alike. A
// Content-Length that is not a plain number throws NetworkError.
FileInfo get_finfo_from_response(const Path& rpath, const RestClient::Response& reply) {
  FileInfo info(rpath);
  info.setRegType();
  info.setSize(static_cast<int64_t>(parseContentLength(reply.header("Content-Length"))));
  info.setMtime(convert_GMT_time_str(reply.header("Last-Modified")));
  info.setETag(reply.header("Etag"));
  return info;
}

}  // namespace tolvkit
