// The one masker of secrets (tokens, keys, session ids, passwords) on their way into log
// lines and error texts, which leave the process and the machine.
//
// A secret is recognised by what it is: the values registered with a SecretMask (the
// account's token, key and session id that a request carries) are masked wherever they
// appear. Names are a second net: a query parameter, header or JSON member whose name
// marks it as secret (isSecretName) has its value masked whatever the value.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace Json {
class Value;
}

namespace tolvkit::fmt {

// The form in which a secret may be shown: its first characters and its length, as
// "<dedu...(13)>". Fewer than 4 characters are shown of a secret shorter than 8, so that
// half of it at most is revealed; the empty secret is "<...(0)>".
std::string maskSecret(const std::string& secret);

// True when `name` holds "token", "auth", "key", "secret", "passw", "signature",
// "session", "sso", "credential" or "cookie" (a session id travels as one) in any
// letter case.
bool isSecretName(const std::string& name);

// The secrets of one request (or any other unit of work) and the texts made safe from
// them. A value type; const members may run on several threads at once.
class SecretMask {
 public:
  // Registers a value to be masked wherever it appears; the empty value is ignored.
  void add(const std::string& secret);

  // `text` with every registered value replaced by its masked form.
  std::string text(const std::string& text) const;

  // `url` with the value of each query parameter masked whole when its name is secret or
  // its decoded value holds a registered secret; the rest of the URL goes through text().
  std::string url(const std::string& url) const;

  // Each header value masked whole when the header's name is secret or the value holds a
  // registered secret.
  std::map<std::string, std::string> headers(const std::map<std::string, std::string>& headers) const;

  // A copy of `value` in which every string, at any depth, is masked whole when it holds a
  // registered secret or is the value of a member whose name is secret.
  Json::Value json(const Json::Value& value) const;

 private:
  bool holdsSecret(const std::string& value) const;

  std::vector<std::string> secrets_;  // longest first, so that no shorter one splits a longer
};

}  // namespace tolvkit::fmt
