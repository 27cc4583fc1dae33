// Prints the user that an account's session belongs to, as the authentication service
// knows it: ten "label:value" lines on standard output ("account_type", "client_id",
// "country", "email", "gdpr", "id", "language", "main_account_id", "name", "timezone";
// a missing member prints the label alone), flushed after each line.
//
// The service's base URL is the configuration key "korvi_auth_service_url" of
// "config.txt" when it is not empty, else KORVI_AUTH_SERVICE_DEFAULT_URL. The request is
// GET "/v1/user" from getOtherAuthRequest, signed with the account's private key, retried
// by korviServiceRetryDecorator with a limit of 10 whatever the account holds.
#pragma once

#include <tolvkit/transfer_agent/restclient/auth_info.h>

namespace tolvkit {

inline constexpr char KORVI_AUTH_SERVICE_DEFAULT_URL[] = "https://auth.qa.korvi.example";
inline constexpr char KORVI_AUTH_SERVICE_URL_KEY[] = "korvi_auth_service_url";

void getKorviAuthUser(const AuthInfo& auth);

}  // namespace tolvkit
