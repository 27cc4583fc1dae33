// The object-store agent over the OpenStack Swift API: one whole-file PUT per upload,
// ranged GETs into a temporary file renamed into place, DELETE, HEAD and paged JSON
// container listings. Every request carries the storage token in "X-Auth-Token"; a 401
// or 502 reply makes the agent fetch a new token (at most once per re-auth interval,
// never within the first interval) and send the request again in the same attempt.
//
// Object paths are relative. Each element is percent-encoded on the wire; an empty or
// absolute path, or one with a "." or ".." element, raises InvalidArgument
// "invalid object path [<path>]" before anything is sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>

#include <tolvkit/transfer_agent/transfer.h>

namespace RestClient {
class Connection;
struct Request;
struct Response;
}  // namespace RestClient

namespace tolvkit {

class TransferAgentTolvCloud : public TransferAgent {
 public:
  using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

  static constexpr int64_t DEFAULT_REAUTH_INTERVAL_SECONDS = 180;

  // An empty account id raises InvalidArgument "account id is empty"; the first form
  // fetches the storage access with getSwiftInfo (its exceptions pass).
  explicit TransferAgentTolvCloud(const AuthInfo& authInfo);
  TransferAgentTolvCloud(const AuthInfo& authInfo, const SwiftInfo& swiftInfo);
  ~TransferAgentTolvCloud() override;

  // Minimum age, in seconds, of the last token fetch before another; a negative value
  // raises InvalidArgument "negative reauth interval [<n>]".
  void setReauthInverval(int64_t seconds);
  TimePoint getLastReauthTime() const;
  // Replaces container and token; requests still go to the storage URL known at
  // construction.
  void setSwiftInfo(const SwiftInfo& swiftInfo);

  bool isValid() const override;
  FileInfo sendFile(const Path& localPath, const Path& remoteRPath,
                    const std::shared_ptr<RateLimiter>& limiter) override;
  FileInfo sendFileWithChecksum(const Path& localPath, const Path& remoteRPath,
                                const std::shared_ptr<RateLimiter>& limiter, bool checksum) override;
  FileInfo recvFile(const Path& remoteRPath, const Path& localPath) override;
  FileInfo recvFileRange(const Path& remoteRPath, const Path& localPath, uint64_t offset, uint64_t length) override;
  void removeFile(const Path& remoteRPath) override;
  void removeFileIfExist(const Path& remoteRPath) override;
  FileInfo stat(const Path& remoteRPath) override;
  std::list<FileInfo> listDir(const Path& remoteDir) override;

 private:
  using Attempt = std::function<RestClient::Response(const RestClient::Request&)>;

  std::map<std::string, std::string> _getDefaultHeader() const;
  std::string _getSwiftURI(const Path& rpath) const;
  bool _checkReauth(RestClient::Request& request, const RestClient::Response& reply);
  RestClient::Response _retryDecorator(const Attempt& attempt, RestClient::Request& request);
  FileInfo _sendFile(const Path& localPath, const Path& remoteRPath, const std::shared_ptr<RateLimiter>& limiter);

  std::unique_ptr<RestClient::Connection> _connection;
  AuthInfo _authInfo;
  SwiftInfo _swiftInfo;
  int64_t _reauthInterval = DEFAULT_REAUTH_INTERVAL_SECONDS;
  TimePoint _lastReauthTime;
};

// Unix seconds of an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT"), read as UTC; fields
// the text does not supply stay zero, nothing is raised.
int64_t convert_GMT_time_str(const std::string& text);

// A regular FileInfo of `rpath` from a HEAD or GET reply: "Content-Length", "Last-Modified"
// and "Etag" in any letter case; a missing one raises NetworkError.
FileInfo get_finfo_from_response(const Path& rpath, const RestClient::Response& reply);

}  // namespace tolvkit
