// Opening what a clicked notification points to, through the desktop's address opener
// (korvi-daemon/platform/address_opener.h). Stateless; any thread.
#pragma once

#include <string>

namespace korvi::notifier {

// The desktop app's activity log, opened through the app's own scheme.
inline constexpr const char* kAgentLogAddress = "korvibackup://korvibackupprotocol?open_log=true";
// The Full Disk Access pane of the system settings.
inline constexpr const char* kFullDiskAccessPane =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles";
// The help page on allowing the kernel extension: a deployment value, the short-link host of the help pages.
inline constexpr const char* kKernelExtensionHelp = "https://kb.korvi.example/korvibackupnokext";

class ActionHandler {
 public:
  // Logs "openAgentLog" and opens kAgentLogAddress.
  static void openAgentLog();
  // Opens `urlStr` when it is a web address (isWebAddress); anything else is logged and not opened.
  static void launchBrowser(const std::string& urlStr);
  // http:// or https:// (either case), a host, and no blank or control character anywhere.
  static bool isWebAddress(const std::string& address);
};

}  // namespace korvi::notifier
