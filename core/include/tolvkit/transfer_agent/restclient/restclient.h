// The REST client's request and response records and its process-wide set-up.
#pragma once

#include <map>
#include <string>

#include <tolvkit/fmt/secret_mask.h>
#include <tolvkit/transfer_agent/restclient/auth_info.h>

namespace RestClient {

// libcurl's global set-up (all features): 0 on success, 1 when libcurl fails. Run once
// before the first connection, while no other thread uses libcurl.
int init();
// libcurl's global clean-up.
void disable();

// Percent-encodes every byte but letters, digits and "-", ".", "_", "~" (upper-case
// hex). Raises tolvkit::exception::Exception when libcurl fails.
std::string urlEncode(const std::string& text);

// `url` with the value of every token-like query parameter (tolvkit::fmt::isSecretName)
// masked (tolvkit::fmt::maskSecret). For a URL whose secret values are known, use the
// request's SecretMask, which also catches secrets under other names.
std::string redactUrl(const std::string& url);

// Query parameters: sent in key order; a key may repeat (emplace adds one more value,
// in insertion order), while operator[] reads or sets the first value like a map.
class QueryParams : public std::multimap<std::string, std::string> {
 public:
  using std::multimap<std::string, std::string>::multimap;

  std::string& operator[](const std::string& key) {
    auto it = find(key);
    if (it == end()) it = emplace(key, std::string());
    return it->second;
  }
};

// What to send. Query parameters, headers and cookies go out in key order.
struct Request {
  std::string pathPrefix;  // put before `path` (the service agents use "/scope")
  std::string path;
  std::string body;  // POST, PUT, PATCH and DELETE
  QueryParams query;
  std::map<std::string, std::string> headers;
  std::map<std::string, std::string> cookies;
  // The secrets this request carries: the connection masks them in the URL and the texts
  // it records, whatever the parameter or header that holds them.
  tolvkit::fmt::SecretMask secrets;

  // Sends the account's session credential: the header "x-korvi-authorization" when
  // its flags have bit 8, else the cookie "id" (replacing an entry of that name), and
  // registers it with `secrets`.
  void setAuth(const tolvkit::AuthInfo& auth);
};

// What came back. `code` is the HTTP status of a completed exchange; for a failed
// transfer it is libcurl's result code (-1 when above 99) and `body` libcurl's text.
struct Response {
  int code = 0;
  std::string body;
  // Reply headers as they arrived (the status line is a key with the value "present");
  // a later header of the same name in any letter case replaces an earlier one.
  std::map<std::string, std::string> headers;
  std::map<std::string, std::string> cookies;

  // The value of header `name` in any letter case; nullptr when there is none.
  const std::string* findHeader(const std::string& name) const;
  // The same; a missing header raises tolvkit::exception::NetworkError
  // "reply has no header [<name>]".
  const std::string& header(const std::string& name) const;
};

}  // namespace RestClient
