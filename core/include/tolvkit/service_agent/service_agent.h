// The root of the backup service's REST agents, and the account-wide calls that need no
// agent object: key service and key endpoints, repository maintenance, quota service.
//
// Every call: a request from one of the builders (transfer_agent/request_builders.h), a call that
// performs one HTTP method and checks the reply with checkTransferResponse, run through
// korviServiceRetryDecorator with the account's maxRetry unless a call says otherwise,
// and a lenient (missing member reads as 0 / "" / false) or strict (missing member
// raises InvalidArgument "parse json[...] failed, no member [...]") reading of the reply.
//
// An agent object holds one connection (one libcurl handle) on getKorviServiceUrl() as it
// was at construction, signed with the account's private key; use it from one thread at
// a time. Static calls open a connection of their own per call and may run on any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <tolvkit/path/path.h>
#include <tolvkit/service_agent/key_records.h>
#include <tolvkit/service_agent/project_info.h>
#include <tolvkit/transfer_agent/restclient/auth_info.h>

namespace RestClient {
class Connection;
}

namespace tolvkit {

// Quota-service settings, read at every quota call. An environment variable that is set
// is used as it is, even empty; otherwise the configuration key (password only) when it
// is not empty, else the default.
inline constexpr char KORVI_QUOTA_DEFAULT_URL[] = "https://quota.qa.korvi.example";
inline constexpr char KORVI_QUOTA_DEFAULT_USER[] = "pellvault";
inline constexpr char KORVI_QUOTA_DEFAULT_PASSWD[] = "p";
inline constexpr char KORVI_QUOTA_PASSWD_KEY[] = "korviquota_passwd";

class KorviServiceAgent {
 public:
  // Refuses an empty account id (InvalidArgument "accountId empty") before anything else.
  explicit KorviServiceAgent(const AuthInfo& auth);
  virtual ~KorviServiceAgent();
  KorviServiceAgent(const KorviServiceAgent&) = delete;
  KorviServiceAgent& operator=(const KorviServiceAgent&) = delete;

  // --- Account keys. Key-service calls go to getKorviKeyServiceUrl() with
  // getOtherAuthRequest; the others to getKorviServiceUrl() with getDedupRequest. ---

  // GET "/umbrixa/backup/v1/key/publickey": ("key_id", "key"), both lenient.
  static std::pair<uint64_t, std::string> getPublicKey(const AuthInfo& auth);
  // GET "/api/v2/accounts/pre-verify" on the key service. "cipher_text" (IV envelope) and
  // "salt" required, "key_iteration" required when present (100000 when absent). An
  // empty cipher or IV raises Exception "accountId[..]: cipherText empty[..] or iv empty
  // [..], cipherTextIV[..]" (the quoted text shortened).
  static PreVerifyInfo preVerify(const AuthInfo& auth);
  // GET "/api/v1/accounts" on the key service: "email", lenient.
  static std::string getAccountEmail(const AuthInfo& auth);
  // GET "/api/v1/accounts/pre-register" on the key service: ("account_verification_text",
  // "recovery_verification_text"), lenient.
  static std::pair<std::string, std::string> preRegisterKey(const AuthInfo& auth);
  // POST "/api/v1/accounts/register" on the key service: the id of the registration.
  static std::string registerKey(const AuthInfo& auth, const RegisterParams& params);
  // POST "/api/v1/accounts/verify" on the key service with {"verification_text"}: one
  // SharedKeyInfo per element of "key_set_list", whose members are all required.
  static VerifyResult verify(const AuthInfo& auth, const std::string& verificationText);
  // GET "/umbrixa/backup/v1/key/enc-privatekey": the reply array, in order.
  static std::vector<PrivateKeyInfo> getEncryptPrivateKey(const AuthInfo& auth);
  // GET "/umbrixa/restore/v1/stream/enc-datakey" with "tolv-restorefile-token" = the dedup
  // token and one "ids" parameter per id, ascending: id -> Base64-decoded "data".
  static std::map<uint64_t, std::string> getEncryptDataKey(const AuthInfo& auth, const std::set<uint64_t>& ids);
  // POST "/umbrixa/backup/v1/key/asymmetric-key" {"public_key_pem", "enc_private_key",
  // "master_key_id"}.
  static void setAsymmetricKey(const AuthInfo& auth, const std::string& publicKeyPem, const std::string& encPrivateKey,
                               const std::string& masterKeyId);

  // --- Repository maintenance, with getDedupInternalRequest under UMBRIXA_PROXY. ---

  // DELETE "/umbrixa-proxy/backup/internal/v1/task/file"?paths=..&update_quota=..
  static void deleteFile(const AuthInfo& auth, const std::vector<Path>& paths, bool updateQuota);
  // DELETE "/umbrixa-proxy/backup/internal/v1/task/version"?paths=..
  static void deleteVersion(const AuthInfo& auth, const std::vector<Path>& paths);
  // DELETE "/umbrixa-proxy/backup/internal/v2/task/version"?delay_delete_second=..&paths=..&update_quota=..
  static void deleteVersionV2(const AuthInfo& auth, const std::vector<Path>& paths, uint64_t delaySeconds,
                              bool updateQuota);
  // DELETE "/umbrixa-proxy/backup/internal/v1/repo/target"?target_ids=<targetIds>
  static void deleteRepoTarget(const AuthInfo& auth, const std::string& targetIds);
  // POST "/umbrixa/backup/v1/task/compact/sync" {"file_paths"} with getDedupRequest: the
  // inputs whose "file_exists" entry converts to true, in input order.
  static std::vector<std::string> getCompactSyncList(const AuthInfo& auth, const std::vector<std::string>& paths);

  // --- Quota service: HTTP basic authentication, no signing, no account headers. ---

  // GET "/v1/project/<project id>" (percent-encoded).
  static ProjectInfo getProject(const std::string& projectId, int maxRetry);
  // PUT "/v1/project/<project id>/target/<target>" (each percent-encoded) {"used_bytes"}.
  static void updateQuota(const std::string& projectId, const std::string& target, uint64_t usedBytes, int maxRetry);

 protected:
  RestClient::Connection& connection() { return *connection_; }
  const AuthInfo& account() const { return account_; }

 private:
  std::unique_ptr<RestClient::Connection> connection_;
  std::string baseUrl_;
  AuthInfo account_;
};

}  // namespace tolvkit
