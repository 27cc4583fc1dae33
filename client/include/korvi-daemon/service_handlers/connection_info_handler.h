// "get_connection_info" and "get_portal_link": the account connection of the registered device,
// and the addresses of the web pages the desktop app opens for it. Neither calls the service.
#pragma once

#include <string>

#include <korvi-daemon/state/service_handler.h>

class ServiceGetConnectionInfoHandler : public ServiceHandler {
 public:
  ServiceHandler* clone() const override;
  // With a connection: "connection" (account fields, "address", "is_auth_fork" as text) and
  // "status", the connection slot's code. Without one the reply stays untouched. Returns 0.
  int handle(const Json::Value& request, Json::Value& reply) override;
};

class ServiceGetPortalLinkHandler : public ServiceHandler {
 public:
  ServiceHandler* clone() const override;
  // "url" for the request's "subaction" ("web_console" when absent; "" for an unknown one) and 0;
  // without a connection {"error": {"code": -1, "reason": "failed to get connection info"}} and -1.
  int handle(const Json::Value& request, Json::Value& reply) override;

  // The web console's path element for the held policy's backup type: "endpoint" (1), "server"
  // (2), else "".
  static std::string getPortalPrefix();
  // For an e-mail of the form login@tenant.korvi.zone: true with the tenant, the text after the
  // first "@" up to ".korvi" (all of it when ".korvi" occurs only before the "@"). False with ""
  // when the e-mail lacks "@" or ".korvi".
  static bool getTenantFromEmail(const std::string& email, std::string& tenant);
};
