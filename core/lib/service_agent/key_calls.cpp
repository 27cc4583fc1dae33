// Account key calls: the key service ("/api/v1", "/api/v2") and the key endpoints of the
// backup and restore service.
#include <json/value.h>

#include <tolvkit/exception/classes.h>
#include <tolvkit/fmt/base64.h>
#include <tolvkit/fmt/json.h>
#include <tolvkit/fmt/string.h>
#include <tolvkit/service_agent/key_records.h>
#include <tolvkit/service_agent/service_agent.h>
#include <tolvkit/transfer_agent/request_builders.h>
#include <tolvkit/transfer_agent/service_url.h>

#include "agent_call.h"

namespace tolvkit {

using agent_detail::HttpMethod;
using agent_detail::runCall;
using agent_detail::shortBlob;

namespace {

constexpr size_t kIvSize = 16;
constexpr size_t kNonceSize = 12;
constexpr uint32_t kDefaultKeyIteration = 100000;

std::pair<std::string, std::string> splitEnvelope(const std::string& text, size_t ivSize) {
  const auto [ivText, cipherText] = fmt::splitpair(text, "@");
  std::string iv = fromBase64(ivText, Base64Mode::Standard);
  std::string cipher = fromBase64(cipherText, Base64Mode::Standard);
  if (iv.size() != ivSize) {
    TOLV_THROW(exception::Exception, "invalid iv. size: [%d], should be [%d]", static_cast<int>(iv.size()),
               static_cast<int>(ivSize));
  }
  return {std::move(cipher), std::move(iv)};
}

std::pair<std::string, std::string> splitCipherNonce(const std::string& text) {
  return splitEnvelope(text, kNonceSize);
}

// One call of the key service: its own connection, signed, with the session credential.
Json::Value keyServiceCall(const AuthInfo& auth, HttpMethod method, const std::string& path,
                           const std::string& body = std::string()) {
  auto connection = agent_detail::openConnection(getKorviKeyServiceUrl(), auth.privateKey);
  RestClient::Request request = getOtherAuthRequest(auth);
  request.path = path;
  request.body = body;
  return fmt::to_json(runCall(*connection, request, method, auth.maxRetry).body);
}

// One call of the backup service's key endpoints; returns the raw reply body.
std::string serviceCall(const AuthInfo& auth, HttpMethod method, RestClient::Request& request) {
  auto connection = agent_detail::openConnection(getKorviServiceUrl(), auth.privateKey);
  return runCall(*connection, request, method, auth.maxRetry).body;
}

}  // namespace

std::pair<std::string, std::string> splitCipherIV(const std::string& text) { return splitEnvelope(text, kIvSize); }

std::pair<uint64_t, std::string> KorviServiceAgent::getPublicKey(const AuthInfo& auth) {
  RestClient::Request request = getDedupRequest(auth);
  request.path = "/umbrixa/backup/v1/key/publickey";
  const Json::Value reply = fmt::to_json(serviceCall(auth, HttpMethod::Get, request));
  return {fmt::as_uint64(reply, "key_id"), fmt::as_string(reply, "key")};
}

PreVerifyInfo KorviServiceAgent::preVerify(const AuthInfo& auth) {
  const Json::Value reply = keyServiceCall(auth, HttpMethod::Get, "/api/v2/accounts/pre-verify");
  const std::string cipherTextIV = fmt::get_str_member(reply, "cipher_text");
  PreVerifyInfo info;
  info.salt = fmt::get_str_member(reply, "salt");
  info.keyIteration =
      fmt::is_member(reply, "key_iteration") ? fmt::get_uint_member(reply, "key_iteration") : kDefaultKeyIteration;
  std::tie(info.cipherText, info.iv) = splitCipherIV(cipherTextIV);
  if (info.cipherText.empty() || info.iv.empty()) {
    TOLV_THROW(exception::Exception, "accountId[%s]: cipherText empty[%d] or iv empty [%d], cipherTextIV[%s]",
               auth.accountId.c_str(), info.cipherText.empty() ? 1 : 0, info.iv.empty() ? 1 : 0,
               shortBlob(cipherTextIV).c_str());
  }
  return info;
}

std::string KorviServiceAgent::getAccountEmail(const AuthInfo& auth) {
  return fmt::as_string(keyServiceCall(auth, HttpMethod::Get, "/api/v1/accounts"), "email");
}

std::pair<std::string, std::string> KorviServiceAgent::preRegisterKey(const AuthInfo& auth) {
  const Json::Value reply = keyServiceCall(auth, HttpMethod::Get, "/api/v1/accounts/pre-register");
  return {fmt::as_string(reply, "account_verification_text"), fmt::as_string(reply, "recovery_verification_text")};
}

std::string KorviServiceAgent::registerKey(const AuthInfo& auth, const RegisterParams& params) {
  Json::Value body(Json::objectValue);
  body["account_cipher_text"] = params.accountCipherText;
  body["account_private_key"] = params.accountPrivateKey;
  body["account_public_key"] = params.publicKey;
  body["recovery_cipher_text"] = params.recoveryCipherText;
  body["recovery_key"] = params.recoveryKey;
  body["recovery_private_key"] = params.recoveryPrivateKey;
  body["recovery_public_key"] = params.publicKey;
  body["shared_key"] = params.sharedKey;
  return fmt::as_string(keyServiceCall(auth, HttpMethod::Post, "/api/v1/accounts/register", fmt::to_string(body)),
                        "id");
}

VerifyResult KorviServiceAgent::verify(const AuthInfo& auth, const std::string& verificationText) {
  Json::Value body(Json::objectValue);
  body["verification_text"] = verificationText;
  const Json::Value reply = keyServiceCall(auth, HttpMethod::Post, "/api/v1/accounts/verify", fmt::to_string(body));
  const bool present = fmt::is_member(reply, "key_set_list");
  if (!present || !reply["key_set_list"].isArray()) {
    TOLV_THROW(exception::Exception, "no key_set_list[%d] or key_set_list is not array", present ? 1 : 0);
  }
  VerifyResult result;
  for (const Json::Value& element : reply["key_set_list"]) {
    SharedKeyInfo key;
    key.aesKeyId = fmt::get_str_member(element, "aes_key_id");
    const std::string aesText = fmt::get_str_member(element, "account_aes_key");
    std::tie(key.aesKey, key.aesNonce) = splitCipherNonce(aesText);
    if (key.aesKey.empty() || key.aesNonce.empty()) {
      TOLV_THROW(exception::Exception, "aesKey empty[%d] or aesNonce empty [%d], cipherText[%s]",
                 key.aesKey.empty() ? 1 : 0, key.aesNonce.empty() ? 1 : 0, shortBlob(aesText).c_str());
    }
    key.rsaKeyId = fmt::get_str_member(element, "rsa_key_id");
    const std::string privateText = fmt::get_str_member(element, "account_private_key");
    std::tie(key.privateKey, key.privateNonce) = splitCipherNonce(privateText);
    if (key.privateKey.empty() || key.privateNonce.empty()) {
      TOLV_THROW(exception::Exception, "private key empty[%d] or privateNonce empty [%d], cipherText[%s]",
                 key.privateKey.empty() ? 1 : 0, key.privateNonce.empty() ? 1 : 0, shortBlob(privateText).c_str());
    }
    key.publicKey = fromBase64(fmt::get_str_member(element, "public_key"), Base64Mode::Standard);
    key.createdAt = fmt::get_uint_member(element, "created_at");
    result.sharedKeys.push_back(std::move(key));
  }
  return result;
}

std::vector<PrivateKeyInfo> KorviServiceAgent::getEncryptPrivateKey(const AuthInfo& auth) {
  RestClient::Request request = getDedupRequest(auth);
  request.path = "/umbrixa/backup/v1/key/enc-privatekey";
  const std::string body = serviceCall(auth, HttpMethod::Get, request);
  const Json::Value reply = fmt::to_json(body);
  if (!reply.isArray()) TOLV_THROW(exception::Exception, "invalid json array: %s", shortBlob(body).c_str());
  std::vector<PrivateKeyInfo> keys;
  for (const Json::Value& element : reply) {
    keys.emplace_back(fmt::as_uint64(element, "dkey_start_idx"), fmt::as_string(element, "key"),
                      fmt::as_uint64(element, "key_id"), fmt::as_string(element, "master_key_id"));
  }
  return keys;
}

std::map<uint64_t, std::string> KorviServiceAgent::getEncryptDataKey(const AuthInfo& auth,
                                                                     const std::set<uint64_t>& ids) {
  RestClient::Request request = getDedupRequest(auth);
  request.path = "/umbrixa/restore/v1/stream/enc-datakey";
  request.headers["tolv-restorefile-token"] = auth.dedupToken;
  for (uint64_t id : ids) request.query.emplace("ids", std::to_string(id));
  const std::string body = serviceCall(auth, HttpMethod::Get, request);
  const Json::Value reply = fmt::to_json(body);
  if (!reply.isArray()) TOLV_THROW(exception::Exception, "not valid json array: %s", shortBlob(body).c_str());
  std::map<uint64_t, std::string> keys;
  for (const Json::Value& element : reply) {
    keys[fmt::as_uint64(element, "id")] = fromBase64(fmt::as_string(element, "data"), Base64Mode::Standard);
  }
  return keys;
}

void KorviServiceAgent::setAsymmetricKey(const AuthInfo& auth, const std::string& publicKeyPem,
                                         const std::string& encPrivateKey, const std::string& masterKeyId) {
  Json::Value body(Json::objectValue);
  body["public_key_pem"] = publicKeyPem;
  body["enc_private_key"] = encPrivateKey;
  body["master_key_id"] = masterKeyId;
  RestClient::Request request = getDedupRequest(auth);
  request.path = "/umbrixa/backup/v1/key/asymmetric-key";
  request.body = fmt::to_string(body);
  serviceCall(auth, HttpMethod::Post, request);
}

}  // namespace tolvkit
