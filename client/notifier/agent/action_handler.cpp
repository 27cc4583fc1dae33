/*
 * Turns a click's target into at most one Platform::openAddress call: the fixed log address goes
 * straight through, while a URL handed in has to pass isWebAddress first.
 */
#include "action_handler.h"

#include <algorithm>
#include <cctype>

#include <korvi-daemon/platform/address_opener.h>

#include "notifier_logger.h"

namespace korvi::notifier {

void ActionHandler::openAgentLog() {
  NOTIFIER_LOG_INFO("openAgentLog");
  Platform::openAddress(kAgentLogAddress);
}

void ActionHandler::launchBrowser(const std::string& urlStr) {
  // The site path comes from the service: only a web page is opened, never a file or another scheme's handler.
  if (!isWebAddress(urlStr)) {
    NOTIFIER_LOG_ERROR("not a web address, not opened:", urlStr);
    return;
  }
  Platform::openAddress(urlStr);
}

bool ActionHandler::isWebAddress(const std::string& address) {
  if (std::any_of(address.begin(), address.end(), [](char c) {
        return std::isspace(static_cast<unsigned char>(c)) || std::iscntrl(static_cast<unsigned char>(c));
      })) {
    return false;
  }
  std::string lower = address.substr(0, 8);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  size_t hostAt = 0;
  if (lower.starts_with("https://")) {
    hostAt = 8;
  } else if (lower.starts_with("http://")) {
    hostAt = 7;
  } else {
    return false;
  }
  const size_t hostEnd = address.find_first_of("/?#", hostAt);
  return (hostEnd == std::string::npos ? address.size() : hostEnd) > hostAt;
}

}  // namespace korvi::notifier
