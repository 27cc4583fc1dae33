// Senders: one HTTP exchange of a Korvi::Http::Request, filling a Korvi::Http::Response.
//
// Results of send, sendRetry and every exchange:
//    0  the exchange completed and the body, if any, was JSON (or went to the download file); the
//       status is in Response::code and is not judged here
//   -1  any other failure: no libcurl handle, a file that cannot be opened or examined, a libcurl
//       error other than the two below, a transfer aborted by the progress callback, a refused
//       redirect; sendRetry also when its attempts are used up
//   -2  the server's certificate could not be verified
//   -3  the transfer timed out
//   -4  the exchange completed but the body was not JSON (Response::data is then unreliable)
// A failure text goes to `error_message` when it is not null. Senders throw nothing and log nothing.
//
// libcurl's global set-up (RestClient::init) runs once per process before the first exchange.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <korvi-daemon/protocol/http_types.h>

namespace Korvi::Http {

using Headers = std::map<std::string, std::string>;
using Cookies = std::map<std::string, std::string>;
using Queries = std::vector<std::pair<std::string, std::string>>;

// libcurl's transfer-information callback: opaque pointer, total and current download bytes,
// total and current upload bytes. A non-zero result aborts the transfer, but for libcurl's
// CURL_PROGRESSFUNC_CONTINUE, which goes on as 0 does (libcurl's own meter is never drawn).
using ProgressCallback = int (*)(void*, int64_t, int64_t, int64_t, int64_t);

// The URL an exchange goes to: base_url, path, then the queries in order ("?" first, "&" after)
// with every byte of names and values outside letters, digits, "-", ".", "_", "~", ":" and "/"
// percent-encoded (upper-case hex). This is the on-wire text that request signatures cover.
std::string requestUrl(const Request& request);

// The JSON body text: compact (no indentation, no spaces), "null" for a null payload. Digests of
// the body are taken over exactly this text.
std::string payloadText(const Json::Value& payload);

// The interface. Settings are set right after construction and not changed while sends run; an
// exchange keeps its state to itself, so one sender may be shared by threads without a lock.
class Sender {
 public:
  virtual ~Sender();

  virtual int send(const Request& request, Response& response, std::string* error_message) = 0;
  virtual int sendRetry(const Request& request, Response& response, std::string* error_message) = 0;
  virtual std::shared_ptr<Response> Post(const std::string& base_url, const std::string& path, const std::string& json,
                                         const Headers& headers, const Cookies& cookies,
                                         std::string* error_message) = 0;
  virtual std::shared_ptr<Response> Get(const std::string& base_url, const std::string& path, Queries&& queries,
                                        const Headers& headers, const Cookies& cookies, std::string* error_message) = 0;
  virtual std::shared_ptr<Response> Delete(const std::string& base_url, const std::string& path,
                                           const std::string& json, const Headers& headers, const Cookies& cookies,
                                           std::string* error_message) = 0;
  virtual std::shared_ptr<Response> Patch(const std::string& base_url, const std::string& path, const std::string& json,
                                          const Headers& headers, const Cookies& cookies,
                                          std::string* error_message) = 0;
  virtual std::shared_ptr<Response> Put(const std::string& base_url, const std::string& path, const std::string& json,
                                        const Headers& headers, const Cookies& cookies, std::string* error_message) = 0;

  // CA bundle that verifies HTTPS peers; empty uses libcurl's default.
  void setCAPath(const std::string& path) { ca_path = path; }
  // Reports transfer progress; set, it also lengthens the time-out (see CurlSender).
  void setProcessCallback(ProgressCallback callback) { process_callback = callback; }

 protected:
  std::string ca_path;
  ProgressCallback process_callback = nullptr;
};

// The real sender over libcurl's easy interface. Every exchange uses its own handle, buffers,
// cookie engine and files. Redirects are followed by hand: at most 5, https only (http also from
// an http base URL); a redirect to another host goes without the session token, agent token,
// signature headers and request cookies.
class CurlSender : public Sender {
 public:
  CurlSender(int attempts, std::vector<Code> accepted_codes);

  // One exchange.
  int send(const Request& request, Response& response, std::string* error_message) override;
  // Up to `attempts` exchanges (at least one) until one completes with an accepted status; between
  // them prints "Retry http request: <url>" on standard output and pauses one second (time seam).
  int sendRetry(const Request& request, Response& response, std::string* error_message) override;
  // Post, Delete, Patch and Put send the JSON text as the body: null (and nothing sent) when it is
  // empty or not JSON, otherwise the response of one send whatever its result. Get always sends.
  std::shared_ptr<Response> Post(const std::string& base_url, const std::string& path, const std::string& json,
                                 const Headers& headers, const Cookies& cookies, std::string* error_message) override;
  std::shared_ptr<Response> Get(const std::string& base_url, const std::string& path, Queries&& queries,
                                const Headers& headers, const Cookies& cookies, std::string* error_message) override;
  std::shared_ptr<Response> Delete(const std::string& base_url, const std::string& path, const std::string& json,
                                   const Headers& headers, const Cookies& cookies, std::string* error_message) override;
  std::shared_ptr<Response> Patch(const std::string& base_url, const std::string& path, const std::string& json,
                                  const Headers& headers, const Cookies& cookies, std::string* error_message) override;
  std::shared_ptr<Response> Put(const std::string& base_url, const std::string& path, const std::string& json,
                                const Headers& headers, const Cookies& cookies, std::string* error_message) override;

  // Stored only; no exchange reads or writes a cookie jar.
  void setCookiejarPath(const std::string& path) { cookiejar_path = path; }

  // Total time-out of an exchange without a progress callback (60 s) and with one (3600 s).
  void setTimeouts(std::chrono::milliseconds without_callback, std::chrono::milliseconds with_callback);
  // libcurl connect-to entries ("HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT") that send chosen host
  // names elsewhere while TLS still checks those names. Empty in the daemon; for tests.
  void setConnectTo(std::vector<std::string> entries) { connect_to = std::move(entries); }

 private:
  std::shared_ptr<Response> sendJson(Method method, const std::string& base_url, const std::string& path,
                                     const std::string& json, const Headers& headers, const Cookies& cookies,
                                     std::string* error_message);

  std::string cookiejar_path;
  int attempts;
  std::vector<Code> accepted_codes;
  std::chrono::milliseconds timeout_without_callback{std::chrono::seconds(60)};
  std::chrono::milliseconds timeout_with_callback{std::chrono::seconds(3600)};
  std::vector<std::string> connect_to;
};

// A test sender answering from prepared replies. Its statics are not guarded: one thread only.
class MockSender : public Sender {
 public:
  explicit MockSender(std::vector<Code> accepted_codes);

  // Records the request in cache_req, answers with the first of `fakes` (removing it) or a canned
  // reply ({"path": <path>, "base_url": <base URL>}, status 200); 0 when the status is accepted.
  int send(const Request& request, Response& response, std::string* error_message) override;
  int sendRetry(const Request& request, Response& response, std::string* error_message) override;
  // These record nothing and return an empty response with status 204.
  std::shared_ptr<Response> Post(const std::string& base_url, const std::string& path, const std::string& json,
                                 const Headers& headers, const Cookies& cookies, std::string* error_message) override;
  std::shared_ptr<Response> Get(const std::string& base_url, const std::string& path, Queries&& queries,
                                const Headers& headers, const Cookies& cookies, std::string* error_message) override;
  std::shared_ptr<Response> Delete(const std::string& base_url, const std::string& path, const std::string& json,
                                   const Headers& headers, const Cookies& cookies, std::string* error_message) override;
  std::shared_ptr<Response> Patch(const std::string& base_url, const std::string& path, const std::string& json,
                                  const Headers& headers, const Cookies& cookies, std::string* error_message) override;
  std::shared_ptr<Response> Put(const std::string& base_url, const std::string& path, const std::string& json,
                                const Headers& headers, const Cookies& cookies, std::string* error_message) override;

  static std::deque<Response> fakes;
  static std::vector<Request> cache_req;

 private:
  std::vector<Code> accepted_codes;
};

// A MockSender with `accepted_codes` when `mock`, else a CurlSender with `attempts` and them.
std::unique_ptr<Sender> createSender(bool mock, int attempts, std::vector<Code> accepted_codes);

}  // namespace Korvi::Http
