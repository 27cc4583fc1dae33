/*
 * Builds the two strings a notification client needs to connect: the server URL and an
 * authentication token. The token is a signed request description, written as a JSON object and
 * encoded in Base64.
 */
#include <korvi-daemon/utility/notify.h>

#include <json/value.h>

#include <korvi-crypto-utils/crypto_utils.h>
#include <tolvkit/fmt/base64.h>
#include <tolvkit/fmt/json.h>
#include <tolvkit/time/time.h>

namespace Notify {

std::string CreateUrl(std::string host, int port, std::string token) {
  std::string url = "nats://";
  if (!token.empty()) url += token + "@";
  url += host.empty() ? "localhost" : host;
  if (port > 0) url += ":" + std::to_string(port);
  return url;
}

std::string CreateAuthToken(const std::string& sessionToken, const std::string& privateKey, unsigned long long deviceId,
                            const std::string& host, bool tokenInHeader, bool introspect) {
  KorviTolvern::Crypto::Message message;
  message.method = "GET";
  message.host = host;
  message.path = "/agent-backup/v1/notify/auth";
  message.headers["X-Device-Id"] = std::to_string(deviceId);
  // At this point the message carries X-Device-Id as its only header. The headers below are added
  // after signing, so moving one above this call changes what gets signed.
  const auto [signedHeaders, signature] = KorviTolvern::Crypto::SignMessage(privateKey, message);

  const timespec now = tolvkit::getSystemTimestamp();
  // Widened before multiplying, so the product is computed in 64 bits. For example, 2 s and
  // 500000000 ns give 2500.
  const long long millis = static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
  message.headers["X-Korvi-Date"] = std::to_string(millis);
  // The session token travels either in its own header or as the "id" cookie, not in both.
  if (tokenInHeader) {
    message.headers["x-korvi-authorization"] = sessionToken;
  } else {
    message.headers["cookie"] = "id=" + sessionToken;
  }
  message.headers["scope-introspect"] = introspect ? "true" : "false";

  Json::Value object(Json::objectValue);
  for (const auto& [name, value] : message.headers) object[name] = value;
  object["X-Korvi-Sign-Headers"] = signedHeaders;
  object["X-Korvi-Signature"] = signature;
  return tolvkit::toBase64(tolvkit::fmt::to_string(object), tolvkit::Base64Mode::Standard);
}

}  // namespace Notify
