#include "app_delegate.h"

#include <korvi-daemon/platform/address_opener.h>

#include "action_handler.h"
#include "noti_act_type.h"
#include "noti_sender.h"
#include "notifier_logger.h"

namespace korvi::notifier {

void AppDelegate::applicationDidFinishLaunching(const std::vector<std::string>& args) {
  // First, so that the click this launch was made for reaches the delegate.
  center_.setDelegate([this](const Platform::NotificationResponse& response, std::function<void()> done) {
    didReceive(response, done);
  });
  center_.setPresentationDelegate(
      [](const Platform::NotificationContent& content, std::function<void(Platform::NotificationPresentation)> done) {
        done(willPresent(content));
      });
  if (args.size() < 3) return;  // started for a click: stay until it arrives
  const int count = integerValue(args[2]);
  NotiSender sender(center_, args[1]);
  for (int k = 0; k < count; ++k) {
    const size_t first = 3 + 4 * static_cast<size_t>(k);
    if (first + 3 >= args.size()) break;  // a half group at the end is ignored
    const int type = integerValue(args[first + 3]);
    // A type outside the table ends the posting: the list is malformed from there on. None is skipped alone.
    if (!getStrIDByType(type)) break;
    sender.sendNoti(args[first], args[first + 1], args[first + 2], type);
  }
  app_.terminate();
}

void AppDelegate::didReceive(const Platform::NotificationResponse& response, const std::function<void()>& done) {
  const std::string& category = response.content.categoryIdentifier;
  const std::string& site = response.content.summaryArgument;
  NOTIFIER_LOG_INFO("catID: " + category + ", actID: " + response.actionIdentifier + ", content arg: " + site);
  // Only the category decides: the notification and its button open the same target.
  if (const std::optional<NotiActType> type = notiTypeFromStrID(category)) {
    switch (*type) {
      case NotiActType::Policy: ActionHandler::launchBrowser(site + "/on-premises/policy"); break;
      case NotiActType::Device: ActionHandler::launchBrowser(site + "/on-premises/endpoint"); break;
      case NotiActType::Agent: ActionHandler::openAgentLog(); break;
      case NotiActType::FDA: Platform::openAddress(kFullDiskAccessPane); break;
      case NotiActType::KbKext: ActionHandler::launchBrowser(kKernelExtensionHelp); break;
      case NotiActType::None: break;
    }
  }
  if (done) done();
  app_.terminate();
}

Platform::NotificationPresentation AppDelegate::willPresent(const Platform::NotificationContent& /*content*/) {
  Platform::NotificationPresentation presentation;
  presentation.sound = true;
  presentation.list = Platform::listPresentationAvailable();
  return presentation;
}

}  // namespace korvi::notifier
