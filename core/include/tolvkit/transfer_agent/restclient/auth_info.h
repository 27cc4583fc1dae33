// The account record every service and transfer agent carries.
#pragma once

#include <cstdint>
#include <string>

namespace tolvkit {

class AuthInfo {
 public:
  // Flag bits. 1: the engine uploads its buckets (without it they stay local, for tests);
  // 2: the engine registers its sessions and streams with the service and reports to it;
  // 4: the service agents prefix dedup-service paths with "/scope";
  // 8: the session credential travels as the header "x-korvi-authorization"
  // instead of the cookie "id".
  static constexpr uint32_t FLAG_UPLOAD = 1;
  static constexpr uint32_t FLAG_SERVICE = 2;
  static constexpr uint32_t FLAG_SCOPE = 4;
  static constexpr uint32_t FLAG_NATIVE_LOGIN = 8;

  // flags 3, maxRetry 20, empty strings.
  AuthInfo();
  AuthInfo(const std::string& accountId, const std::string& privateKey, const std::string& ssoId,
           const std::string& dedupToken, uint32_t flags, int maxRetry);
  AuthInfo(const AuthInfo&);
  AuthInfo& operator=(const AuthInfo&);
  ~AuthInfo();

  // True when the flags or any of the four strings differ; maxRetry is not compared.
  bool operator!=(const AuthInfo& other) const;

  uint32_t flags;
  std::string accountId;
  std::string privateKey;  // signs the service calls (Connection::SetKorviPrivateKey)
  std::string ssoId;       // the session credential sent by Request::setAuth
  std::string dedupToken;  // the dedup task token of the account's backup stream
  int maxRetry;            // retry limit of the service agents' calls
};

}  // namespace tolvkit
