#include <tolvkit/service_agent/test_account.h>

#include <cstdlib>
#include <string>

#include <tolvkit/exception/classes.h>
#include <tolvkit/service_agent/test_agent.h>

namespace tolvkit {

namespace {
std::string envOr(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : fallback;
}
}  // namespace

AuthInfo getTestKorviAccount() {
  AuthInfo auth(envOr("KORVI_ACCOUNT_ID", TEST_KORVI_ACCOUNT_ID), envOr("KORVI_PRIVATE_KEY", ""),
                envOr("KORVI_SSO_ID", ""), "", 3, 20);
  auth.maxRetry = 0;
  return auth;
}

AuthInfo getTestRepoAuth() {
  AuthInfo auth = getTestKorviAccount();
  try {
    KorviTestAgent::createRepo(auth);
  } catch (const exception::FileExist&) {}
  return auth;
}

}  // namespace tolvkit
