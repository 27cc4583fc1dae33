// The account credentials: "get_auth" and "get_token" are the daemon's half of the browser sign-in
// (a new key pair and the sign-in page, then the browser's token exchanged for the access token);
// "dump_auth" writes the credentials for an unattended deployment. Main thread; each service call
// blocks it (up to ten sends).
//
// A device that is connected keeps working through a sign-in that fails or is abandoned: the key
// and token its connection runs on come back instead of being wiped. While such a sign-in is open
// the previous key waits in the credential store under kPreviousPrivateKey.
#pragma once

#include <string>

#include <korvi-daemon/state/service_handler.h>

class ServiceGetAuthHandler : public ServiceHandler {
 public:
  ServiceHandler* clone() const override;
  // The endpoint's reply (must hold "redirect_to"): 0. Else -1 with "error"."code" 4, 7 (refused),
  // 8 (certificate failed twice) or 19 beside what the endpoint answered, status 0x1003 and the new
  // private key forgotten.
  int handle(const Json::Value& request, Json::Value& reply) override;
};

class ServiceGetTokenHandler : public ServiceHandler {
 public:
  ServiceHandler* clone() const override;
  // The endpoint's reply and "id", the access token it handed over (or the one stored before): 0.
  // Else -1 with "error"."code" 4, 15 (token refused) or 19, status 0x1003, key and token forgotten.
  int handle(const Json::Value& request, Json::Value& reply) override;
};

class ServiceDumpAuthInfoHandler : public ServiceHandler {
 public:
  ServiceHandler* clone() const override;
  // With a connection, writes {"ACCOUNT_TYPE", "SUBSCRIPTION_ID", "ZID", "PRIVATE_KEY", "ACCESS_TOKEN"}
  // to the working space's korvibackupagentmsiconf.json (mode 0600, replaced whole, never through a
  // link). The reply stays null; 0, or -1 when a credential cannot be read or the file written.
  int handle(const Json::Value& request, Json::Value& reply) override;
};

// The credential-store key of the key a connected device ran on before an open sign-in.
extern const char* const kPreviousPrivateKey;

// Writes `text` as the whole file at `path`: 0, or -1 after logging.
int writeContextFile(const std::string& path, const std::string& text);
