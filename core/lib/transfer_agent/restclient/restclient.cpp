#include <tolvkit/transfer_agent/restclient/restclient.h>

#include <curl/curl.h>
#include <strings.h>

#include <climits>
#include <memory>

#include <tolvkit/exception/classes.h>
#include <tolvkit/exception/exception.h>

namespace RestClient {

using tolvkit::exception::Exception;

int init() { return curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK ? 0 : 1; }

void disable() { curl_global_cleanup(); }

std::string urlEncode(const std::string& text) {
  if (text.empty()) return text;  // libcurl reads a length of 0 as "up to the first zero byte"
  if (text.size() > static_cast<size_t>(INT_MAX)) {
    TOLV_THROW(tolvkit::exception::InvalidArgument, "text of %zu bytes is too long to escape", text.size());
  }
  std::unique_ptr<CURL, void (*)(CURL*)> handle(curl_easy_init(), curl_easy_cleanup);
  if (!handle) TOLV_THROW(Exception, "Couldn't initialize curl handle");
  std::unique_ptr<char, void (*)(void*)> escaped(
      curl_easy_escape(handle.get(), text.data(), static_cast<int>(text.size())), curl_free);
  if (!escaped) TOLV_THROW(Exception, "Couldn't curl_easy_escape");
  return escaped.get();
}

std::string redactUrl(const std::string& url) { return tolvkit::fmt::SecretMask().url(url); }

void Request::setAuth(const tolvkit::AuthInfo& auth) {
  secrets.add(auth.ssoId);
  if ((auth.flags & tolvkit::AuthInfo::FLAG_NATIVE_LOGIN) != 0) {
    headers["x-korvi-authorization"] = auth.ssoId;
  } else {
    cookies["id"] = auth.ssoId;
  }
}

const std::string* Response::findHeader(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (::strcasecmp(key.c_str(), name.c_str()) == 0) return &value;
  }
  return nullptr;
}

const std::string& Response::header(const std::string& name) const {
  const std::string* value = findHeader(name);
  if (value == nullptr) TOLV_THROW(tolvkit::exception::NetworkError, "reply has no header [%s]", name.c_str());
  return *value;
}

}  // namespace RestClient

namespace tolvkit {

AuthInfo::AuthInfo() : flags(3), maxRetry(20) {}

AuthInfo::AuthInfo(const std::string& accountId, const std::string& privateKey, const std::string& ssoId,
                   const std::string& dedupToken, uint32_t flags, int maxRetry)
    : flags(flags),
      accountId(accountId),
      privateKey(privateKey),
      ssoId(ssoId),
      dedupToken(dedupToken),
      maxRetry(maxRetry) {}

AuthInfo::AuthInfo(const AuthInfo&) = default;
AuthInfo& AuthInfo::operator=(const AuthInfo&) = default;
AuthInfo::~AuthInfo() = default;

bool AuthInfo::operator!=(const AuthInfo& other) const {
  return flags != other.flags || accountId != other.accountId || privateKey != other.privateKey ||
         ssoId != other.ssoId || dedupToken != other.dedupToken;
}

}  // namespace tolvkit
