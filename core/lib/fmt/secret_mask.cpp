/*
 * Masks secrets in text, URLs, headers and JSON before they are shown. A value is hidden for
 * either of two reasons: it contains a registered secret, or it stands under a name that sounds
 * secret. Secrets have to be added before the masking calls, which only read the shared list; that
 * list is kept longest first, and the text scan relies on this order.
 */
#include <tolvkit/fmt/secret_mask.h>

#include <strings.h>

#include <algorithm>
#include <cctype>

#include <json/value.h>

namespace tolvkit::fmt {

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query text as the server reads it: "%XX" becomes its byte; anything else stays.
std::string percentDecode(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie within the text: "%4" at the end and "%zz" are copied unchanged.
    if (text[i] == '%' && i + 2 < text.size() && hexDigit(text[i + 1]) >= 0 && hexDigit(text[i + 2]) >= 0) {
      out += static_cast<char>(hexDigit(text[i + 1]) * 16 + hexDigit(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

std::string maskSecret(const std::string& secret) {
  // At most four characters and never more than half of the secret are shown: 13 characters show
  // 4, 7 show 3, and 1 shows none.
  const size_t shown = std::min<size_t>(4, secret.size() / 2);
  return "<" + secret.substr(0, shown) + "...(" + std::to_string(secret.size()) + ")>";
}

// The words match anywhere in the name and in any letter case, so "X-Auth-Token" and "api_key"
// both count.
bool isSecretName(const std::string& name) {
  static const char* const kSecretWords[] = {"token",     "auth",    "key", "secret",     "passw",
                                             "signature", "session", "sso", "credential", "cookie"};
  for (const std::string word : kSecretWords) {
    for (size_t i = 0; i + word.size() <= name.size(); ++i) {
      if (::strncasecmp(name.c_str() + i, word.c_str(), word.size()) == 0) return true;
    }
  }
  // One-time passwords: "otp" only as a word of its own ("otp", "otp_code", "userOtp"), since as
  // a bare substring it sits in ordinary names ("hotplug", "footprint").
  for (size_t i = 0; i + 3 <= name.size(); ++i) {
    if (::strncasecmp(name.c_str() + i, "otp", 3) != 0) continue;
    // In "userOtp" the capital O starts a word after the lowercase r; in "hotplug" the o follows h
    // without a capital, so it does not.
    const bool wordStart = i == 0 || !std::islower(static_cast<unsigned char>(name[i - 1])) ||
                           std::isupper(static_cast<unsigned char>(name[i]));
    const bool wordEnd = i + 3 == name.size() || !std::islower(static_cast<unsigned char>(name[i + 3]));
    if (wordStart && wordEnd) return true;
  }
  return false;
}

void SecretMask::add(const std::string& secret) {
  // An empty secret would match at every position and advance text() by nothing, so its loop would
  // never end.
  if (secret.empty() || std::find(secrets_.begin(), secrets_.end(), secret) != secrets_.end()) return;
  // Inserts before the first shorter entry, which keeps the list ordered by falling length.
  const auto at = std::find_if(secrets_.begin(), secrets_.end(),
                               [&](const std::string& known) { return known.size() < secret.size(); });
  secrets_.insert(at, secret);
}

bool SecretMask::holdsSecret(const std::string& value) const {
  return std::any_of(secrets_.begin(), secrets_.end(),
                     [&](const std::string& secret) { return value.find(secret) != std::string::npos; });
}

std::string SecretMask::text(const std::string& text) const {
  if (secrets_.empty()) return text;
  // One pass from the left, so that no mask is itself searched for a shorter secret.
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    // The first hit is the longest secret starting at i, thanks to the order of the list. Near the
    // end compare() sees only the remaining characters, which cannot equal a longer secret.
    const auto hit = std::find_if(secrets_.begin(), secrets_.end(), [&](const std::string& secret) {
      return text.compare(i, secret.size(), secret) == 0;
    });
    if (hit != secrets_.end()) {
      out += maskSecret(*hit);
      i += hit->size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

std::string SecretMask::url(const std::string& url) const {
  const size_t question = url.find('?');
  if (question == std::string::npos) return text(url);
  const size_t hash = url.find('#', question);
  // The query ends at the fragment mark, or at the end of the URL when there is none.
  const size_t end = hash == std::string::npos ? url.size() : hash;
  std::string result = text(url.substr(0, question + 1));
  size_t start = question + 1;
  while (start <= end) {
    size_t amp = url.find('&', start);
    // An "&" inside the fragment does not separate query pairs.
    if (amp == std::string::npos || amp > end) amp = end;
    const std::string pair = url.substr(start, amp - start);
    const size_t equals = pair.find('=');
    if (equals == std::string::npos) {
      result += text(pair);
    } else {
      const std::string name = pair.substr(0, equals);
      // Compared decoded, so a registered "t/k+1" is found in "t%2Fk%2B1". The mask then shows
      // decoded characters and the decoded length, 5.
      const std::string value = percentDecode(pair.substr(equals + 1));
      if (isSecretName(percentDecode(name)) || holdsSecret(value)) {
        result += text(name) + "=" + maskSecret(value);
      } else {
        result += text(pair);
      }
    }
    if (amp < end) result += "&";
    // After the last pair this is end + 1, which stops the loop; after a trailing "&" it equals
    // end, and one empty pair adds nothing.
    start = amp + 1;
  }
  return result + text(url.substr(end));
}

std::map<std::string, std::string> SecretMask::headers(const std::map<std::string, std::string>& headers) const {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : headers) {
    // The whole value is masked even if the secret is only a part of it.
    out[name] = isSecretName(name) || holdsSecret(value) ? maskSecret(value) : value;
  }
  return out;
}

Json::Value SecretMask::json(const Json::Value& value) const {
  // Everything beneath a member with a secret name is secret too.
  const auto mask = [this](const auto& self, const Json::Value& v, bool underSecretName) -> Json::Value {
    if (v.isObject()) {
      Json::Value out(Json::objectValue);
      for (const std::string& name : v.getMemberNames()) {
        // The flag is passed down and never cleared, so "user" inside "credentials" is masked
        // although its own name is harmless.
        out[name] = self(self, v[name], underSecretName || isSecretName(name));
      }
      return out;
    }
    if (v.isArray()) {
      Json::Value out(Json::arrayValue);
      for (const Json::Value& element : v) out.append(self(self, element, underSecretName));
      return out;
    }
    // Only strings are replaced; numbers, booleans and null keep their value under any name.
    if (v.isString() && (underSecretName || holdsSecret(v.asString()))) return maskSecret(v.asString());
    return v;
  };
  return mask(mask, value, false);
}

}  // namespace tolvkit::fmt
