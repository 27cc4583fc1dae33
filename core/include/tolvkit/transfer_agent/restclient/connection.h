// The HTTP client: one libcurl handle bound to one base URL.
//
// A request operation never throws for a failed transfer or an error status: it leaves
// libcurl's result in GetInfo().lastRequest.curlCode and the status (or libcurl's code)
// in the Response; tolvkit::checkTransferResponse turns both into exceptions. It does
// throw when the connection has no handle, when a header or cookie holds a line break
// or NUL (InvalidArgument, nothing is sent), when signing fails, and when reading the
// upload file or writing the download file fails (the errno-mapped class); such an
// exception leaves lastRequest as it was.
//
// TLS peers are always verified (certificate and host name), against the CA file of
// SetCAInfoFilePath when one is set, else against the system's CA store.
//
// One request at a time, from one thread at a time.
#pragma once

#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <string>

#include <tolvkit/transfer_agent/restclient/restclient.h>

namespace RestClient {

class Connection {
 public:
  // libcurl's progress function: (user data, download total, downloaded, upload total,
  // uploaded); a non-zero return aborts the transfer.
  using ProgressCallback = int (*)(void*, double, double, double, double);

  struct BasicAuth {
    std::string username;
    std::string password;
  };

  // What happened in the most recent request; times in seconds as libcurl reports them.
  struct RequestInfo {
    double totalTime = 0;
    double nameLookupTime = 0;
    double connectTime = 0;
    double appConnectTime = 0;
    double preTransferTime = 0;
    double startTransferTime = 0;
    double redirectTime = 0;
    int64_t redirectCount = 0;
    int curlCode = 0;                  // 0 for a completed exchange, whatever its status
    std::string url;                   // the URL sent, masked by the request's secrets
    std::string curlError;             // libcurl's detail text, masked the same way
    int64_t uploadSpeed = 0;           // average, bytes per second
    tolvkit::fmt::SecretMask secrets;  // the request's, for texts built from its reply
  };

  struct Info {
    std::string baseUrl;
    int timeout = 0;
    bool followRedirects = false;
    int maxRedirects = -1;
    bool noSignal = false;
    ProgressCallback fileProgressCallback = nullptr;
    void* fileProgressCallbackData = nullptr;
    BasicAuth basicAuth;
    std::string certPath;
    std::string certType;
    std::string keyPath;
    std::string keyPassword;
    std::string userAgent;
    std::string proxy;
    std::string unixSocketPath;
    RequestInfo lastRequest;
  };

  // No cap on the send speed of a file upload.
  static constexpr int64_t NO_SPEED_CAP = std::numeric_limits<int64_t>::min();

  // `baseUrl` includes the scheme, e.g. "https://host:443". Raises
  // tolvkit::exception::Exception "Couldn't initialize curl handle" when libcurl fails.
  explicit Connection(const std::string& baseUrl);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Info GetInfo() const;

  void FollowRedirects(bool follow, int maxRedirects = -1);
  // First word of the User-Agent ("mac-agent" by default).
  void SetUserAgent(const std::string& userAgent);
  // CA bundle to verify the server against instead of the system's store.
  void SetCAInfoFilePath(const std::string& path);
  // Whole-request limit in seconds; 0: none.
  void SetTimeout(int seconds);
  // How long a transfer may stay below 1 byte per second; 0 means 120 s.
  void SetLowSpeedTime(int seconds);
  void SetNoSignal(bool noSignal);
  void SetFileProgressCallback(ProgressCallback callback);
  // First argument of the progress function; unset means this connection.
  void SetFileProgressCallbackData(void* data);
  void SetBasicAuth(const std::string& username, const std::string& password);
  void SetCertPath(const std::string& path);
  void SetCertType(const std::string& type);
  void SetKeyPath(const std::string& path);
  void SetKeyPassword(const std::string& password);
  // A value without a scheme gets "http://" in front; empty switches the proxy off.
  void SetProxy(const std::string& proxy);
  void SetUnixSocketPath(const std::string& path);
  // The account's private key that signs every later request; empty: unsigned requests.
  void SetKorviPrivateKey(const std::string& key);

  // userAgent, a blank (both only when userAgent is not empty), "restclient-cpp/0.5.2".
  std::string GetUserAgent() const;

  Response get(const Request& request);
  Response post(const Request& request);
  Response put(const Request& request);
  Response patch(const Request& request);
  Response del(const Request& request);
  Response head(const Request& request);
  Response options(const Request& request);
  // Streams a 200/206 reply body into `file`, at most `size` bytes (more ends the
  // transfer with libcurl's write error, 23); the body of any other status is
  // returned in the Response instead.
  Response get(const Request& request, FILE* file, uint64_t size);
  // Uploads `size` bytes read from `file`, at most `maxSendSpeed` bytes per second
  // unless it is NO_SPEED_CAP.
  Response put(const Request& request, FILE* file, uint64_t size, int64_t maxSendSpeed = NO_SPEED_CAP);

  // The headers a request is sent with: `headers`, plus, when a private key is set,
  // "X-Korvi-Date" (milliseconds since the epoch) and the "X-Korvi-Sign-Headers" and
  // "X-Korvi-Signature" that KorviTolvern::Crypto::SignMessage makes over the method,
  // the host (baseUrl without "https://"), `pathWithQuery` and `headers` without
  // "Cookie" and "User-Agent".
  std::map<std::string, std::string> korviSignHeader(const std::string& pathWithQuery, const std::string& method,
                                                     const std::map<std::string, std::string>& headers) const;

 private:
  struct Transfer;  // one request's callbacks and cursors (connection.cpp)
  Response perform(const Request& request, const char* method, Transfer& transfer);
  Response sendBody(const Request& request, const char* method, const char* customMethod);

  void* curlHandle_ = nullptr;
  std::string baseUrl_;
  int timeout_ = 0;
  int lowSpeedTime_ = 0;
  bool followRedirects_ = false;
  int maxRedirects_ = -1;
  bool noSignal_ = false;
  ProgressCallback fileProgressCallback_ = nullptr;
  void* fileProgressCallbackData_ = nullptr;
  BasicAuth basicAuth_;
  std::string userAgent_ = "mac-agent";
  std::string caInfoFilePath_;
  RequestInfo lastRequest_;
  std::string certPath_;
  std::string certType_;
  std::string keyPath_;
  std::string keyPassword_;
  std::string proxy_;
  std::string unixSocketPath_;
  std::string korviPrivateKey_;
  char errorBuffer_[256] = {};
};

}  // namespace RestClient
