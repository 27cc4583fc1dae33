// The account's object-storage access, as the backup service hands it out.
#pragma once

#include <string>

#include <tolvkit/transfer_agent/restclient/auth_info.h>

namespace tolvkit {

struct SwiftInfo {
  std::string storage_url;  // base URL every object-store path is appended to
  std::string container;    // first element of every object path
  std::string token;        // sent as "X-Auth-Token"
};

// Asks the backup service (getKorviServiceUrl) for the account's storage access: a GET
// of "/umbrixa/backup/v1/storage/token" signed with the account's private key and
// carrying its session credential, or of "/umbrixa/backup/internal/v1/storage/token"
// with the account header only when SWIFT_TOKEN_INTERNAL is "true". Runs in
// korviServiceRetryDecorator with the account's maxRetry, so the abort switch ends it
// with Cancel. An empty account id raises InvalidArgument "account id is empty"; a reply
// whose "storage_url", "container" or "token" is missing or empty raises
// InvalidArgument "storage token reply has no <member>" (nothing can be reached with it).
SwiftInfo getSwiftInfo(const AuthInfo& auth);

}  // namespace tolvkit
