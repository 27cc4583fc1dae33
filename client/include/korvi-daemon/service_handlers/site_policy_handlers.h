// "get_site_info" (before registration: every zone's site information and the policy preview this
// Mac would get there, one entry per zone that answered both) and "get_backup_policy" (the
// registered device's policies: the first becomes the daemon's). Main thread; the service calls
// block it (up to ten sends each).
#pragma once

#include <korvi-daemon/state/service_handler.h>

class ServiceGetSiteInfoHandler : public ServiceHandler {
 public:
  ServiceHandler* clone() const override;
  // "data": the entries ({"billing", "backup_policy", "web_console_url"}); "error"."base_url" of a
  // zone without a default policy may stand beside them. 0 with at least one entry; else -1 with
  // "error"."code" (3, 4, 17, 19 or 25), status 0x1001 and the sign-in credentials forgotten, unless
  // the device is connected (then they stay). The zone set before the request is set again.
  int handle(const Json::Value& request, Json::Value& reply) override;

  // The current zone's site information in `out`: 0, or -1 after logging.
  int getSiteInfo(Json::Value& out);
  // The current zone's policy preview in `out`; the rank of its outcome (0 success).
  int getPolicy(Json::Value& out);
};

class ServiceGetBackupPolicyHandler : public ServiceHandler {
 public:
  ServiceHandler* clone() const override;
  // The service's reply with "data"."web_console_link" added; its first listed policy becomes the
  // daemon's. 0, or -1 with only "error"."code" 19.
  int handle(const Json::Value& request, Json::Value& reply) override;
};
