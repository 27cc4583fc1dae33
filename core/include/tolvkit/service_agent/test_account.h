// Accounts for test programs of the library; no deliverable calls these.
#pragma once

#include <tolvkit/transfer_agent/restclient/auth_info.h>

namespace tolvkit {

// Flags 3, retry limit 0; account id from KORVI_ACCOUNT_ID (TEST_KORVI_ACCOUNT_ID when
// unset), private key from KORVI_PRIVATE_KEY, session from KORVI_SSO_ID (empty when unset).
inline constexpr char TEST_KORVI_ACCOUNT_ID[] = "123456";
AuthInfo getTestKorviAccount();

// getTestKorviAccount after KorviTestAgent::createRepo registered its repository; a
// repository that already exists (FileExist) is fine, any other failure passes.
AuthInfo getTestRepoAuth();

}  // namespace tolvkit
