// "logout" and "clean_local": the desktop app's sign-out, and the same local clean-up without
// telling the service (for automated end-to-end runs). Both answer null once everything is done.
#pragma once

#include <korvi-daemon/state/service_handler.h>

class ServiceLogoutHandler : public ServiceHandler {
 public:
  ServiceHandler* clone() const override;
  // Helper::logout(); the reply stays untouched. Returns 0.
  int handle(const Json::Value& request, Json::Value& reply) override;
};

class ServiceCleanLocalHandler : public ServiceHandler {
 public:
  ServiceHandler* clone() const override;
  // Helper::cleanLocal(): 0 with the reply untouched, or, when a stored value could not be
  // emptied, {"error": {"code": CLIENT_ERROR_LOCAL_SETUP}} and -1.
  int handle(const Json::Value& request, Json::Value& reply) override;
};
