#include "handler_registry.h"

#include <korvi-daemon/service_handlers/auth_handlers.h>
#include <korvi-daemon/service_handlers/backup_control_handlers.h>
#include <korvi-daemon/service_handlers/connection_info_handler.h>
#include <korvi-daemon/service_handlers/create_device_handler.h>
#include <korvi-daemon/service_handlers/logout_handlers.h>
#include <korvi-daemon/service_handlers/privilege_handlers.h>
#include <korvi-daemon/service_handlers/site_policy_handlers.h>
#include <korvi-daemon/service_handlers/status_handler.h>
#include <korvi-daemon/state/service_handler.h>

void registerServiceHandlers(ServiceCommandDispatcher& dispatcher) {
  dispatcher.addHandler("get_status", new ServiceGetStatusHandler);
  dispatcher.addHandler("get_connection_info", new ServiceGetConnectionInfoHandler);
  dispatcher.addHandler("get_portal_link", new ServiceGetPortalLinkHandler);
  dispatcher.addHandler("update_tray_menu", new ServiceUpdateBillingTrayHandler);
  dispatcher.addHandler("logout", new ServiceLogoutHandler);
  dispatcher.addHandler("get_backup_policy", new ServiceGetBackupPolicyHandler);
  dispatcher.addHandler("create_device", new ServiceCreateDeviceHandler);
  dispatcher.addHandler("backup_now", new ServiceBackupNowHandler);
  dispatcher.addHandler("generate_service_event", new ServiceGenerateEventHandler);
  dispatcher.addHandler("system_resume", new ServiceSystemResumeHandler);
  dispatcher.addHandler("get_site_info", new ServiceGetSiteInfoHandler);
  dispatcher.addHandler("clean_local", new ServiceCleanLocalHandler);
  dispatcher.addHandler("dump_auth", new ServiceDumpAuthInfoHandler);
  dispatcher.addHandler("get_bandwidth_control", new ServiceGetBandwidthControlHandler);
  dispatcher.addHandler("set_bandwidth_control", new ServiceSetBandwidthControlHandler);
  dispatcher.addHandler("get_auth", new ServiceGetAuthHandler);
  dispatcher.addHandler("get_token", new ServiceGetTokenHandler);
  dispatcher.addHandler("test_user_permission", new ServiceTestUserPermissionHandler);
  dispatcher.addHandler("get_privilege_status", new ServiceGetPrivilegeStatusHandler);
  dispatcher.addHandler("create_secure_token", new ServiceCreateSecureTokenHandler);
}
