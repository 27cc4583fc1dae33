#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <curl/curl.h>
#include <json/reader.h>
#include <json/writer.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iostream>
#include <type_traits>

#include <korvi-daemon/protocol/http_sender.h>
#include <tolvkit/fmt/secret_mask.h>
#include <tolvkit/time/time.h>

namespace Korvi::Http {

static_assert(std::is_same_v<curl_off_t, int64_t> || sizeof(curl_off_t) == sizeof(int64_t),
              "the progress callback's byte counts are libcurl's curl_off_t");

namespace {

constexpr int kMaxRedirects = 5;

bool keptInQuery(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == ':' || c == '/';
}

void appendQueryComponent(const std::string& text, std::string& out) {
  static const char kHex[] = "0123456789ABCDEF";
  for (const unsigned char c : text) {
    if (keptInQuery(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
}

// Where the body of the reply goes. The body of a redirect that is followed is dropped.
struct BodySink {
  std::string memory;
  FILE* file = nullptr;
  bool failed = false;

  void reset() {
    memory.clear();
    if (file != nullptr) {
      std::fflush(file);
      if (ftruncate(fileno(file), 0) != 0) failed = true;
      std::rewind(file);
    }
  }
};

size_t writeBody(char* data, size_t size, size_t count, void* userdata) noexcept {
  auto* sink = static_cast<BodySink*>(userdata);
  const size_t bytes = size * count;
  if (sink->file != nullptr) return std::fwrite(data, 1, bytes, sink->file);
  try {
    sink->memory.append(data, bytes);
  } catch (...) {
    sink->failed = true;
    return 0;  // libcurl ends the transfer with a write error
  }
  return bytes;
}

size_t writeHeaders(char* data, size_t size, size_t count, void* userdata) noexcept {
  try {
    static_cast<std::string*>(userdata)->append(data, size * count);
  } catch (...) {
    return 0;
  }
  return size * count;
}

struct UploadSource {
  FILE* file = nullptr;
  int64_t size = 0;
  int64_t remaining = 0;
};

size_t readUpload(char* buffer, size_t size, size_t count, void* userdata) noexcept {
  auto* source = static_cast<UploadSource*>(userdata);
  const size_t wanted = std::min<int64_t>(static_cast<int64_t>(size * count), source->remaining);
  const size_t got = std::fread(buffer, 1, wanted, source->file);
  // A read error, or a file that shrank, leaves bytes of the announced size unsent: libcurl would
  // take 0 for the end and wait for a reply the server never gives until the time-out.
  if (std::ferror(source->file) || (got == 0 && wanted > 0)) return CURL_READFUNC_ABORT;
  source->remaining -= static_cast<int64_t>(got);
  return got;
}

// Calls the sender's progress callback (with a null opaque pointer) so that nothing it throws
// unwinds through libcurl; a throw aborts the transfer. libcurl's own meter is never asked for:
// it would be drawn on the daemon's standard error.
int reportProgress(void* callback, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                   curl_off_t ulnow) noexcept {
  try {
    const int verdict = reinterpret_cast<ProgressCallback>(callback)(nullptr, dltotal, dlnow, ultotal, ulnow);
    return verdict == CURL_PROGRESSFUNC_CONTINUE ? 0 : verdict;
  } catch (...) {
    return 1;
  }
}

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

struct EasyCleanup {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistCleanup {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlCleanup {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistCleanup>;

// Opens the download file for writing without following a symbolic link at its last component;
// a file it creates is readable by its owner only.
FILE* openDownload(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  FILE* file = ::fdopen(fd, "wb");
  if (file == nullptr) ::close(fd);
  return file;
}

bool sameLetters(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Headers that carry the account's or the device's credentials; they stay with the host they were
// meant for.
bool isCredentialHeader(const std::string& name) {
  for (const char* secret :
       {"XAgentToken", "x-korvi-authorization", "Cookie", "x-korvi-sign-headers", "x-korvi-signature"}) {
    if (sameLetters(name, secret)) return true;
  }
  return false;
}

SlistPtr headerList(const Headers& headers, bool withCredentials) {
  curl_slist* list = nullptr;
  auto add = [&list](const std::string& line) {
    curl_slist* grown = curl_slist_append(list, line.c_str());
    if (grown != nullptr) list = grown;
  };
  add("Accept: application/json");
  add("Content-Type: application/json");
  add("charsets: utf-8");
  for (const auto& [name, value] : headers) {
    if (!withCredentials && isCredentialHeader(name)) continue;
    // libcurl drops "Name: " with nothing after the colon; "Name;" is its form for an empty value,
    // which a signature over the headers still counts.
    add(value.empty() ? name + ";" : name + ": " + value);
  }
  return SlistPtr(list);
}

struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  bool valid = false;
};

Origin originOf(const std::string& url) {
  Origin origin;
  std::unique_ptr<CURLU, UrlCleanup> parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return origin;
  auto part = [&parsed](CURLUPart which, unsigned flags, std::string& out) {
    char* text = nullptr;
    if (curl_url_get(parsed.get(), which, &text, flags) != CURLUE_OK) return false;
    out = text;
    curl_free(text);
    return true;
  };
  origin.valid = part(CURLUPART_SCHEME, 0, origin.scheme) && part(CURLUPART_HOST, 0, origin.host) &&
                 part(CURLUPART_PORT, CURLU_DEFAULT_PORT, origin.port);
  for (char& c : origin.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (char& c : origin.host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return origin;
}

void setError(std::string* error_message, const std::string& text) {
  if (error_message != nullptr) *error_message = text;
}

// The text reaches logs: token-like query values are masked.
std::string performFailure(const char* detail, int code, const std::string& url) {
  return "curl easy perform failed: " + std::string(detail) + "(" + std::to_string(code) + ") with url " +
         tolvkit::fmt::SecretMask().url(url);
}

void parseHeaders(const std::string& text, std::map<std::string, std::string>& headers) {
  headers.clear();
  size_t start = 0;
  for (size_t end = text.find("\r\n"); end != std::string::npos; start = end + 2, end = text.find("\r\n", start)) {
    const std::string line = text.substr(start, end - start);
    const size_t colon = line.find(": ");
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    headers[name] = line.substr(colon + 2);
  }
}

void readCookies(CURL* handle, std::vector<std::string>& cookies) {
  curl_slist* list = nullptr;
  cookies.clear();
  if (curl_easy_getinfo(handle, CURLINFO_COOKIELIST, &list) != CURLE_OK) return;
  SlistPtr owned(list);
  for (curl_slist* item = list; item != nullptr; item = item->next) cookies.emplace_back(item->data);
}

// What one hop sends; redirects change it.
struct Hop {
  std::string url;
  Method method;
  bool withBody;
  bool withCredentials = true;
};

// The exchange of one request; holds every resource of it, released on every path.
class Exchange {
 public:
  Exchange(const Request& request, const std::string& caPath, ProgressCallback progress,
           std::chrono::milliseconds timeout, const std::vector<std::string>& connectTo)
      : request_(request), caPath_(caPath), progress_(progress), timeout_(timeout), connectTo_(connectTo) {}

  int run(Response& response, std::string* error_message);

 private:
  int prepareFiles(std::string* error_message);
  void configure(const Hop& hop);
  int finish(Response& response, std::string* error_message);

  const Request& request_;
  const std::string& caPath_;
  ProgressCallback progress_;
  std::chrono::milliseconds timeout_;
  const std::vector<std::string>& connectTo_;

  std::unique_ptr<CURL, EasyCleanup> handle_;
  SlistPtr headers_;
  SlistPtr connectToList_;
  FilePtr download_;
  FilePtr upload_;
  UploadSource uploadSource_;
  BodySink body_;
  std::string headerText_;
  std::string postBody_;
  std::string proxy_;
  std::string proxyAuth_;
  std::string cookieText_;
  char errorBuffer_[CURL_ERROR_SIZE] = {};
};

int Exchange::prepareFiles(std::string* error_message) {
  if (!request_.download_location.empty()) {
    download_.reset(openDownload(request_.download_location));
    if (!download_) {
      setError(error_message, "Failed to open file, path: " + request_.download_location);
      return -1;
    }
    body_.file = download_.get();
  }
  if (!request_.upload_file.empty()) {
    struct stat st {};
    if (::stat(request_.upload_file.c_str(), &st) != 0) {
      setError(error_message, "failed to stat " + request_.upload_file);
      return -1;
    }
    upload_.reset(std::fopen(request_.upload_file.c_str(), "rb"));
    if (!upload_) {
      setError(error_message, "failed to open: " + request_.upload_file);
      return -1;
    }
    uploadSource_.file = upload_.get();
    uploadSource_.size = st.st_size;
  }
  return 0;
}

void Exchange::configure(const Hop& hop) {
  CURL* h = handle_.get();
  headers_ = headerList(request_.headers, hop.withCredentials);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers_.get());
  curl_easy_setopt(h, CURLOPT_COOKIE, hop.withCredentials && !cookieText_.empty() ? cookieText_.c_str() : nullptr);
  curl_easy_setopt(h, CURLOPT_URL, hop.url.c_str());
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);

  curl_easy_setopt(h, CURLOPT_UPLOAD, 0L);
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  if (hop.withBody && upload_) {
    std::rewind(upload_.get());
    uploadSource_.remaining = uploadSource_.size;
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(uploadSource_.size));
    curl_easy_setopt(h, CURLOPT_READFUNCTION, readUpload);
    curl_easy_setopt(h, CURLOPT_READDATA, &uploadSource_);
  } else if (hop.withBody) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(postBody_.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, postBody_.c_str());
  }
  // Upload mode alone would say PUT; the request's own method goes out with the file as body.
  if ((hop.withBody && upload_) || (hop.method != Method::GET && hop.method != Method::POST)) {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, getHttpMethodString(hop.method).c_str());
  }
}

int Exchange::run(Response& response, std::string* error_message) {
  handle_.reset(curl_easy_init());
  if (!handle_) {
    setError(error_message, "Failed to initialize curl instance");
    return -1;
  }
  CURL* h = handle_.get();
  for (const auto& [name, value] : request_.cookies) cookieText_ += name + "=" + value + ";";
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer_);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  if (progress_ != nullptr) {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, reportProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, reinterpret_cast<void*>(progress_));
  }
  if (prepareFiles(error_message) != 0) return -1;
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, writeBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body_);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, writeHeaders);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &headerText_);
  curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");
  if (request_.proxy.use_proxy) {
    proxy_ = request_.proxy.url + ":" + std::to_string(request_.proxy.port);
    curl_easy_setopt(h, CURLOPT_PROXY, proxy_.c_str());
    if (request_.proxy.active_auth) {
      proxyAuth_ = request_.proxy.username + ":" + request_.proxy.password;
      curl_easy_setopt(h, CURLOPT_PROXYUSERPWD, proxyAuth_.c_str());
    }
  }
  if (!caPath_.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, caPath_.c_str());
  if (!connectTo_.empty()) {
    curl_slist* list = nullptr;
    for (const std::string& entry : connectTo_) {
      curl_slist* grown = curl_slist_append(list, entry.c_str());
      if (grown != nullptr) list = grown;
    }
    connectToList_.reset(list);
    curl_easy_setopt(h, CURLOPT_CONNECT_TO, list);
  }
  if (request_.method != Method::GET && !upload_) {
    postBody_ = request_.raw_body.empty() ? payloadText(request_.payload) : request_.raw_body;
  }

  const bool plainAllowed = request_.base_url.compare(0, 7, "http://") == 0;
  Hop hop{requestUrl(request_), request_.method, request_.method != Method::GET || upload_ != nullptr};
  const Origin first = originOf(hop.url);
  for (int redirects = 0;; ++redirects) {
    configure(hop);
    errorBuffer_[0] = '\0';
    const CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) {
      const char* detail = errorBuffer_[0] != '\0' ? errorBuffer_ : curl_easy_strerror(rc);
      setError(error_message, performFailure(detail, rc, hop.url));
      return rc == CURLE_OPERATION_TIMEDOUT ? -3 : rc == CURLE_PEER_FAILED_VERIFICATION ? -2 : -1;
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    char* location = nullptr;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
    if (status < 300 || status > 399 || location == nullptr) break;

    const std::string next = location;
    const Origin to = originOf(next);
    if (!to.valid || !(to.scheme == "https" || (to.scheme == "http" && plainAllowed))) {
      setError(error_message, performFailure("redirect to a refused protocol", CURLE_UNSUPPORTED_PROTOCOL, next));
      return -1;
    }
    if (redirects == kMaxRedirects) {
      setError(error_message, performFailure("Maximum (5) redirects followed", CURLE_TOO_MANY_REDIRECTS, hop.url));
      return -1;
    }
    // As browsers do: 303 always, and 301/302 after a POST, turn into a GET without body.
    if (status == 303 || ((status == 301 || status == 302) && hop.method == Method::POST)) {
      hop.method = Method::GET;
      hop.withBody = false;
    }
    hop.withCredentials = hop.withCredentials && to.host == first.host && to.port == first.port;
    hop.url = next;
    body_.reset();
  }
  return finish(response, error_message);
}

int Exchange::finish(Response& response, std::string* error_message) {
  CURL* h = handle_.get();
  if (body_.failed || (download_ && std::fflush(download_.get()) != 0)) {
    setError(error_message, "Failed to write the reply body of " + requestUrl(request_));
    return -1;
  }
  long status = 0;
  double total = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(h, CURLINFO_TOTAL_TIME, &total);
  response.code = status;
  response.total_time = total;
  readCookies(h, response.cookies);
  parseHeaders(headerText_, response.headers);
  if (body_.memory.empty()) return 0;

  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  const char* begin = body_.memory.data();
  if (reader->parse(begin, begin + body_.memory.size(), &response.data, &errors)) return 0;
  setError(error_message, "Failed to parse server response: '" + body_.memory + "', err: " + errors);
  return -4;
}

}  // namespace

std::string requestUrl(const Request& request) {
  std::string url = request.base_url + request.path;
  char separator = '?';
  for (const auto& [name, value] : request.queries) {
    url += separator;
    appendQueryComponent(name, url);
    url += '=';
    appendQueryComponent(value, url);
    separator = '&';
  }
  return url;
}

std::string payloadText(const Json::Value& payload) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, payload);
}

Sender::~Sender() = default;

CurlSender::CurlSender(int attempts, std::vector<Code> accepted_codes)
    : attempts(attempts), accepted_codes(std::move(accepted_codes)) {}

void CurlSender::setTimeouts(std::chrono::milliseconds without_callback, std::chrono::milliseconds with_callback) {
  timeout_without_callback = without_callback;
  timeout_with_callback = with_callback;
}

int CurlSender::send(const Request& request, Response& response, std::string* error_message) {
  try {
    Exchange exchange(request, ca_path, process_callback,
                      process_callback != nullptr ? timeout_with_callback : timeout_without_callback, connect_to);
    return exchange.run(response, error_message);
  } catch (const std::exception& e) {
    setError(error_message, std::string("http exchange failed: ") + e.what());
    return -1;
  } catch (...) {
    setError(error_message, "http exchange failed");
    return -1;
  }
}

int CurlSender::sendRetry(const Request& request, Response& response, std::string* error_message) {
  for (int left = attempts;;) {
    --left;
    const int result = send(request, response, error_message);
    if (result == 0 && std::find(accepted_codes.begin(), accepted_codes.end(), response.code) != accepted_codes.end()) {
      return 0;
    }
    std::cout << "Retry http request: " << request.base_url << request.path << std::endl;
    if (left < 1) return -1;
    tolvkit::sleep(1);
  }
}

std::shared_ptr<Response> CurlSender::sendJson(Method method, const std::string& base_url, const std::string& path,
                                               const std::string& json, const Headers& headers, const Cookies& cookies,
                                               std::string* error_message) {
  Request request;
  request.method = method;
  request.base_url = base_url;
  request.path = path;
  request.headers = headers;
  request.cookies = cookies;
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  if (json.empty() || !reader->parse(json.data(), json.data() + json.size(), &request.payload, nullptr)) {
    return nullptr;
  }
  auto response = std::make_shared<Response>();
  send(request, *response, error_message);
  return response;
}

std::shared_ptr<Response> CurlSender::Post(const std::string& base_url, const std::string& path,
                                           const std::string& json, const Headers& headers, const Cookies& cookies,
                                           std::string* error_message) {
  return sendJson(Method::POST, base_url, path, json, headers, cookies, error_message);
}

std::shared_ptr<Response> CurlSender::Delete(const std::string& base_url, const std::string& path,
                                             const std::string& json, const Headers& headers, const Cookies& cookies,
                                             std::string* error_message) {
  return sendJson(Method::DELETE, base_url, path, json, headers, cookies, error_message);
}

std::shared_ptr<Response> CurlSender::Patch(const std::string& base_url, const std::string& path,
                                            const std::string& json, const Headers& headers, const Cookies& cookies,
                                            std::string* error_message) {
  return sendJson(Method::PATCH, base_url, path, json, headers, cookies, error_message);
}

std::shared_ptr<Response> CurlSender::Put(const std::string& base_url, const std::string& path, const std::string& json,
                                          const Headers& headers, const Cookies& cookies, std::string* error_message) {
  return sendJson(Method::PUT, base_url, path, json, headers, cookies, error_message);
}

std::shared_ptr<Response> CurlSender::Get(const std::string& base_url, const std::string& path, Queries&& queries,
                                          const Headers& headers, const Cookies& cookies, std::string* error_message) {
  Request request;
  request.method = Method::GET;
  request.base_url = base_url;
  request.path = path;
  request.queries = std::move(queries);
  request.headers = headers;
  request.cookies = cookies;
  auto response = std::make_shared<Response>();
  send(request, *response, error_message);
  return response;
}

}  // namespace Korvi::Http
