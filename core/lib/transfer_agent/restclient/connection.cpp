// korvi-build: own-unit (Connection::Transfer holds a type from this file's anonymous namespace)
#include <tolvkit/transfer_agent/restclient/connection.h>

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <sstream>
#include <vector>

#include <korvi-crypto-utils/crypto_utils.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/exception/exception.h>
#include <tolvkit/time/time.h>

#include "helpers.h"

namespace RestClient {

namespace {

using tolvkit::exception::Exception;
using tolvkit::exception::InvalidArgument;

constexpr int kDefaultLowSpeedTime = 120;

// The user's progress function behind libcurl's transfer-information callback.
struct ProgressCursor : Helpers::Cursor {
  Connection::ProgressCallback callback = nullptr;
  void* data = nullptr;
};

int progressTrampoline(void* user, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t ulTotal,
                       curl_off_t ulNow) noexcept {
  auto* cursor = static_cast<ProgressCursor*>(user);
  try {
    return cursor->callback(cursor->data, static_cast<double>(dlTotal), static_cast<double>(dlNow),
                            static_cast<double>(ulTotal), static_cast<double>(ulNow));
  } catch (...) {
    cursor->error = std::current_exception();
    return 1;
  }
}

// Line breaks or NUL would let a value start a header of its own.
void checkFieldText(const char* kind, const std::string& name, const std::string& value) {
  const auto bad = [](const std::string& s) { return s.find_first_of(std::string("\r\n\0", 3)) != std::string::npos; };
  if (bad(name) || bad(value)) {
    TOLV_THROW(InvalidArgument, "%s [%s] holds a line break or NUL", kind, name.c_str());
  }
}

std::string queryText(const QueryParams& query) {
  std::string text;
  for (const auto& [key, value] : query) {
    text += text.empty() ? "?" : "&";
    text += urlEncode(key) + "=" + urlEncode(value);
  }
  return text;
}

// Netscape cookie-file lines: domain, subdomains, path, secure, expiry, name, value.
std::map<std::string, std::string> parseCookie(curl_slist* list) {
  std::map<std::string, std::string> cookies;
  for (curl_slist* entry = list; entry != nullptr; entry = entry->next) {
    std::istringstream words(entry->data);
    std::vector<std::string> fields;
    for (std::string word; words >> word;) fields.push_back(word);
    if (fields.size() >= 6) cookies[fields[5]] = fields.size() >= 7 ? fields[6] : "";
  }
  return cookies;
}

}  // namespace

struct Connection::Transfer {
  Response response;
  Helpers::ResponseSink sink;
  std::function<void(CURL*)> prepare;               // the method's own options
  Helpers::Cursor* body = nullptr;                  // upload or download cursor
  Helpers::FileDownloadObject* download = nullptr;  // set for the file download
  ProgressCursor progress;
};

Connection::Connection(const std::string& baseUrl) : curlHandle_(curl_easy_init()), baseUrl_(baseUrl) {
  if (curlHandle_ == nullptr) TOLV_THROW(Exception, "Couldn't initialize curl handle");
}

Connection::~Connection() {
  if (curlHandle_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(curlHandle_));
}

Connection::Info Connection::GetInfo() const {
  Info info;
  info.baseUrl = baseUrl_;
  info.timeout = timeout_;
  info.followRedirects = followRedirects_;
  info.maxRedirects = maxRedirects_;
  info.noSignal = noSignal_;
  info.fileProgressCallback = fileProgressCallback_;
  info.fileProgressCallbackData = fileProgressCallbackData_;
  info.basicAuth = basicAuth_;
  info.certPath = certPath_;
  info.certType = certType_;
  info.keyPath = keyPath_;
  info.keyPassword = keyPassword_;
  info.userAgent = userAgent_;
  info.proxy = proxy_;
  info.unixSocketPath = unixSocketPath_;
  info.lastRequest = lastRequest_;
  return info;
}

void Connection::FollowRedirects(bool follow, int maxRedirects) {
  followRedirects_ = follow;
  maxRedirects_ = maxRedirects;
}
void Connection::SetUserAgent(const std::string& userAgent) { userAgent_ = userAgent; }
void Connection::SetCAInfoFilePath(const std::string& path) { caInfoFilePath_ = path; }
void Connection::SetTimeout(int seconds) { timeout_ = seconds; }
void Connection::SetLowSpeedTime(int seconds) { lowSpeedTime_ = seconds; }
void Connection::SetNoSignal(bool noSignal) { noSignal_ = noSignal; }
void Connection::SetFileProgressCallback(ProgressCallback callback) { fileProgressCallback_ = callback; }
void Connection::SetFileProgressCallbackData(void* data) { fileProgressCallbackData_ = data; }
void Connection::SetBasicAuth(const std::string& username, const std::string& password) {
  basicAuth_ = BasicAuth{username, password};
}
void Connection::SetCertPath(const std::string& path) { certPath_ = path; }
void Connection::SetCertType(const std::string& type) { certType_ = type; }
void Connection::SetKeyPath(const std::string& path) { keyPath_ = path; }
void Connection::SetKeyPassword(const std::string& password) { keyPassword_ = password; }
void Connection::SetUnixSocketPath(const std::string& path) { unixSocketPath_ = path; }
void Connection::SetKorviPrivateKey(const std::string& key) { korviPrivateKey_ = key; }

void Connection::SetProxy(const std::string& proxy) {
  std::string upper = proxy;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  proxy_ = (!proxy.empty() && upper.rfind("HTTP", 0) != 0) ? "http://" + proxy : proxy;
}

std::string Connection::GetUserAgent() const {
  return (userAgent_.empty() ? std::string() : userAgent_ + " ") + "restclient-cpp/0.5.2";
}

std::map<std::string, std::string> Connection::korviSignHeader(
    const std::string& pathWithQuery, const std::string& method,
    const std::map<std::string, std::string>& headers) const {
  std::map<std::string, std::string> result = headers;
  if (korviPrivateKey_.empty()) return result;

  const timespec now = tolvkit::getSystemTimestamp();
  const long long millis = static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
  result["X-Korvi-Date"] = std::to_string(millis);

  KorviTolvern::Crypto::Message message;
  message.method = method;
  message.host = baseUrl_.find("https://") != std::string::npos ? baseUrl_.substr(8) : baseUrl_;
  message.path = pathWithQuery;
  message.headers = headers;  // the caller's headers: the date above is not signed
  message.headers.erase("Cookie");
  message.headers.erase("User-Agent");
  auto [signedHeaders, signature] = KorviTolvern::Crypto::SignMessage(korviPrivateKey_, message);
  result["X-Korvi-Sign-Headers"] = std::move(signedHeaders);
  result["X-Korvi-Signature"] = std::move(signature);
  return result;
}

Response Connection::perform(const Request& request, const char* method, Transfer& transfer) {
  CURL* handle = static_cast<CURL*>(curlHandle_);
  if (handle == nullptr) TOLV_THROW(Exception, "Couldn't initialize curl handle");

  // Options of this request never carry over to the next one, however it ends.
  curl_slist* headerList = nullptr;
  struct Reset {
    CURL* handle;
    curl_slist*& list;
    ~Reset() {
      curl_slist_free_all(list);
      curl_easy_reset(handle);
    }
  } reset{handle, headerList};

  transfer.sink.response = &transfer.response;
  if (transfer.prepare) transfer.prepare(handle);
  if (transfer.download != nullptr) {
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, Helpers::guarded_write_fp);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, transfer.download);
  } else {
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, Helpers::guarded_write);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer.sink);
  }

  const std::string pathWithQuery = request.pathPrefix + request.path + queryText(request.query);
  const std::string url = baseUrl_ + pathWithQuery;
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, Helpers::guarded_header);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer.sink);

  // Always verify the peer and its host name.
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  if (caInfoFilePath_.empty()) {
    curl_easy_setopt(handle, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
  } else {
    curl_easy_setopt(handle, CURLOPT_CAINFO, caInfoFilePath_.c_str());
  }

  for (const auto& [name, value] : request.headers) checkFieldText("header", name, value);
  for (const auto& [name, value] : request.cookies) checkFieldText("cookie", name, value);
  for (const auto& [name, value] : korviSignHeader(pathWithQuery, method, request.headers)) {
    // "Name;" is libcurl's way to send a header with an empty value ("Name:" removes it).
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* extended = curl_slist_append(headerList, line.c_str());
    if (extended == nullptr) TOLV_THROW(Exception, "curl_slist_append failed");
    headerList = extended;
  }
  if (headerList != nullptr) curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headerList);

  std::string cookieText;
  for (const auto& [name, value] : request.cookies) cookieText += name + "=" + value + ";";
  // An empty cookie text would still send an empty "Cookie:" header.
  if (!cookieText.empty()) curl_easy_setopt(handle, CURLOPT_COOKIE, cookieText.c_str());

  if (!basicAuth_.username.empty()) {
    const std::string credentials = basicAuth_.username + ":" + basicAuth_.password;
    curl_easy_setopt(handle, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(handle, CURLOPT_USERPWD, credentials.c_str());
  }

  errorBuffer_[0] = '\0';
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorBuffer_);
  const std::string userAgent = GetUserAgent();
  curl_easy_setopt(handle, CURLOPT_USERAGENT, userAgent.c_str());

  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME,
                   static_cast<long>(lowSpeedTime_ != 0 ? lowSpeedTime_ : kDefaultLowSpeedTime));
  if (timeout_ != 0) {
    curl_easy_setopt(handle, CURLOPT_TIMEOUT, static_cast<long>(timeout_));
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  }
  if (followRedirects_) {
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, static_cast<long>(maxRedirects_));
  }
  if (noSignal_) curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  if (fileProgressCallback_ != nullptr) {
    transfer.progress.callback = fileProgressCallback_;
    transfer.progress.data = fileProgressCallbackData_ != nullptr ? fileProgressCallbackData_ : this;
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, progressTrampoline);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer.progress);
  }
  if (!certPath_.empty()) curl_easy_setopt(handle, CURLOPT_SSLCERT, certPath_.c_str());
  if (!certType_.empty()) curl_easy_setopt(handle, CURLOPT_SSLCERTTYPE, certType_.c_str());
  if (!keyPath_.empty()) curl_easy_setopt(handle, CURLOPT_SSLKEY, keyPath_.c_str());
  if (!keyPassword_.empty()) curl_easy_setopt(handle, CURLOPT_KEYPASSWD, keyPassword_.c_str());
  if (!proxy_.empty()) {
    curl_easy_setopt(handle, CURLOPT_PROXY, proxy_.c_str());
    curl_easy_setopt(handle, CURLOPT_HTTPPROXYTUNNEL, 1L);
  }
  if (!unixSocketPath_.empty()) curl_easy_setopt(handle, CURLOPT_UNIX_SOCKET_PATH, unixSocketPath_.c_str());

  const CURLcode result = curl_easy_perform(handle);

  // What a callback raised leaves now, with lastRequest untouched.
  for (Helpers::Cursor* cursor : {static_cast<Helpers::Cursor*>(&transfer.sink), transfer.body,
                                  static_cast<Helpers::Cursor*>(&transfer.progress)}) {
    if (cursor != nullptr && cursor->error) std::rethrow_exception(cursor->error);
  }

  Response& response = transfer.response;
  lastRequest_.curlCode = result;
  if (result != CURLE_OK) {
    response.code = result <= 99 ? static_cast<int>(result) : -1;
    response.body = curl_easy_strerror(result);
  } else {
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    response.code = static_cast<int>(status);
    curl_slist* cookies = nullptr;
    curl_easy_getinfo(handle, CURLINFO_COOKIELIST, &cookies);
    response.cookies = parseCookie(cookies);
    curl_slist_free_all(cookies);
  }

  lastRequest_.secrets = request.secrets;
  lastRequest_.url = request.secrets.url(url);
  lastRequest_.curlError = request.secrets.text(errorBuffer_);
  curl_easy_getinfo(handle, CURLINFO_TOTAL_TIME, &lastRequest_.totalTime);
  curl_easy_getinfo(handle, CURLINFO_NAMELOOKUP_TIME, &lastRequest_.nameLookupTime);
  curl_easy_getinfo(handle, CURLINFO_CONNECT_TIME, &lastRequest_.connectTime);
  curl_easy_getinfo(handle, CURLINFO_APPCONNECT_TIME, &lastRequest_.appConnectTime);
  curl_easy_getinfo(handle, CURLINFO_PRETRANSFER_TIME, &lastRequest_.preTransferTime);
  curl_easy_getinfo(handle, CURLINFO_STARTTRANSFER_TIME, &lastRequest_.startTransferTime);
  curl_easy_getinfo(handle, CURLINFO_REDIRECT_TIME, &lastRequest_.redirectTime);
  long redirects = 0;
  curl_easy_getinfo(handle, CURLINFO_REDIRECT_COUNT, &redirects);
  lastRequest_.redirectCount = redirects;
  curl_off_t uploadSpeed = 0;
  curl_easy_getinfo(handle, CURLINFO_SPEED_UPLOAD_T, &uploadSpeed);
  lastRequest_.uploadSpeed = uploadSpeed;
  return std::move(response);
}

Response Connection::get(const Request& request) {
  Transfer transfer;
  return perform(request, "GET", transfer);
}

Response Connection::post(const Request& request) {
  Transfer transfer;
  transfer.prepare = [&request](CURL* handle) {
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  };
  return perform(request, "POST", transfer);
}

// PUT, PATCH and DELETE send the request body through the read function.
Response Connection::sendBody(const Request& request, const char* method, const char* customMethod) {
  Helpers::UploadObject upload;
  upload.data = request.body.data();
  upload.length = request.body.size();
  Transfer transfer;
  transfer.body = &upload;
  transfer.prepare = [&upload, customMethod](CURL* handle) {
    if (customMethod != nullptr) curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, customMethod);
    curl_easy_setopt(handle, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(handle, CURLOPT_READFUNCTION, Helpers::guarded_read);
    curl_easy_setopt(handle, CURLOPT_READDATA, &upload);
    curl_easy_setopt(handle, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(upload.length));
  };
  return perform(request, method, transfer);
}

Response Connection::put(const Request& request) { return sendBody(request, "PUT", nullptr); }

Response Connection::patch(const Request& request) { return sendBody(request, "PATCH", "PATCH"); }

Response Connection::del(const Request& request) { return sendBody(request, "DELETE", "DELETE"); }

Response Connection::head(const Request& request) {
  Transfer transfer;
  transfer.prepare = [](CURL* handle) {
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, "HEAD");
    curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
  };
  return perform(request, "HEAD", transfer);
}

Response Connection::options(const Request& request) {
  Transfer transfer;
  transfer.prepare = [](CURL* handle) {
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, "OPTIONS");
    curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
    // A server may answer OPTIONS with a body that is never read: never reuse that
    // connection, or the next reply would start with those bytes.
    curl_easy_setopt(handle, CURLOPT_FORBID_REUSE, 1L);
  };
  return perform(request, "OPTIONS", transfer);
}

Response Connection::get(const Request& request, FILE* file, uint64_t size) {
  Helpers::FileDownloadObject download;
  download.file = file;
  download.remaining = size;
  download.handle = static_cast<CURL*>(curlHandle_);
  Transfer transfer;
  transfer.body = &download;
  transfer.download = &download;
  Response response = perform(request, "GET", transfer);
  response.body = std::move(download.errorBody);
  return response;
}

Response Connection::put(const Request& request, FILE* file, uint64_t size, int64_t maxSendSpeed) {
  Helpers::FileUploadObject upload;
  upload.file = file;
  upload.remaining = size;
  Transfer transfer;
  transfer.body = &upload;
  transfer.prepare = [&upload, size, maxSendSpeed](CURL* handle) {
    curl_easy_setopt(handle, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(handle, CURLOPT_READFUNCTION, Helpers::guarded_read_fp);
    curl_easy_setopt(handle, CURLOPT_READDATA, &upload);
    curl_easy_setopt(handle, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
    if (maxSendSpeed != NO_SPEED_CAP) {
      curl_easy_setopt(handle, CURLOPT_MAX_SEND_SPEED_LARGE, static_cast<curl_off_t>(maxSendSpeed));
    }
  };
  return perform(request, "PUT", transfer);
}

}  // namespace RestClient
