// The desktop app's privilege set-up pages: "get_privilege_status" (one permission or platform fact
// per request), "test_user_permission" (is an account an administrator and a FileVault user) and
// "create_secure_token" (the service-control program creates the hidden backup user, authorised by
// an administrator). Stateless; run on the main thread, and the tools they start block it.
#pragma once

#include <string>

#include <korvi-daemon/state/service_handler.h>

class ServiceGetPrivilegeStatusHandler : public ServiceHandler {
 public:
  ServiceHandler* clone() const override;
  // Without a string "sub_action": -1, reply untouched. Otherwise "action" and "sub_action" copied
  // and the sub-action's keys ("fda_status"; "prepare_complete", "bundle_loaded"; "arch" with, on
  // Apple silicon, "3rd_party_kext_status" or "secure_token"; "os_version"): 0, or -1 for an
  // unknown sub-action.
  int handle(const Json::Value& request, Json::Value& reply) override;
};

class ServiceTestUserPermissionHandler : public ServiceHandler {
 public:
  ServiceHandler* clone() const override;
  // "login_user" copied, "file_vault" and "admin_user" as booleans (false for no such account).
  // Returns 0.
  int handle(const Json::Value& request, Json::Value& reply) override;
};

class ServiceCreateSecureTokenHandler : public ServiceHandler {
 public:
  ServiceHandler* clone() const override;
  // Unless "skip_check": "username" must be an administrator ("error_code" -1 no such account,
  // -2 not an administrator, -4 no clear answer) in the FileVault list (-3). Then the service-control
  // program runs with "createHiddenUser" and the name, the encrypted password in its environment
  // only ("FBB_PSWD"); a failure to encrypt or a non-zero exit answers -4. 0 with a null reply on
  // success, else -1.
  int handle(const Json::Value& request, Json::Value& reply) override;
};

// `password` encrypted under the hidden user's password key (AES-128-GCM: nonce, cipher text,
// tag) as one line of padded base64 in `out`: 0, or -1 after logging.
int encryptPassword(const std::string& password, std::string& out);

// Whether the hidden user's stored password (working space "en") logs it on.
bool checkSecureToken();
