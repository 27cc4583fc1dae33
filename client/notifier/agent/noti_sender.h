// Posting the notifier's notifications: one per group of its arguments, in the application's notification
// center, with the site path as each notification's summary argument (handed back with a click) and
// the kind's identifier as its category and request identifier. Every posted kind has a category with
// one action titled by the notification's button label; a category keeps the title it was first
// registered with.
//
// A NotiSender belongs to the thread that posts (the main thread). sendNoti waits for the center's
// answers about authorisation and categories; it does not wait for the delivery itself.
#pragma once

#include <string>

#include <korvi-daemon/platform/notification_center.h>
#include <korvi-daemon/utility/notifier_bundle.h>

namespace korvi::notifier {

class NotiSender {
 public:
  // `center` outlives the sender.
  NotiSender(Platform::NotificationCenter& center, std::string sitePath);

  // Posts one notification of kind `type` (an action-type value). Not posted: without the user's
  // authorisation ("user not authorized", once per call) and for a type that is no posted kind ("not
  // support action type: <type>"). The image resource "app_img.png" of the notifier's bundle is
  // attached when present ("error: ..." otherwise).
  void sendNoti(const std::string& title, const std::string& desc, const std::string& act, int type);

  // Registers the category of `type` with one action titled `buttonString`, unless it exists.
  void addCategories(int type, const std::string& sitePath, const std::string& buttonString);

 private:
  Platform::NotificationCenter& un_;
  std::string m_sitePath;
};

// The notifier's identifier in the notification center.
inline constexpr const char* kNotifierBundleId = "com.tolvern.korvibackup-notifier";

}  // namespace korvi::notifier
