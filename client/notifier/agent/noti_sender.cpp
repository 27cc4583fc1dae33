#include "noti_sender.h"

#include <filesystem>
#include <future>

#include <korvi-daemon/platform/system_paths.h>

#include "noti_act_type.h"
#include "notifier_logger.h"

namespace korvi::notifier {

namespace {

// The image every notification carries, installed in the bundle's resources.
std::string imageResource() {
  return Platform::systemPath(std::string(kNotifierBundle) + "/Contents/Resources/app_img.png");
}

}  // namespace

NotiSender::NotiSender(Platform::NotificationCenter& center, std::string sitePath)
    : un_(center), m_sitePath(std::move(sitePath)) {}

void NotiSender::sendNoti(const std::string& title, const std::string& desc, const std::string& act, int type) {
  std::promise<bool> asked;
  un_.requestAuthorization([&asked](bool granted, const std::string& error) {
    if (!granted) NOTIFIER_LOG_ERROR("user not authorized");
    if (!error.empty()) NOTIFIER_LOG_ERROR("error:", error);
    asked.set_value(granted);
  });
  asked.get_future().wait();

  std::promise<Platform::NotificationAuthorization> settings;
  un_.getAuthorization([&settings](Platform::NotificationAuthorization state) { settings.set_value(state); });
  if (settings.get_future().get() != Platform::NotificationAuthorization::authorized) return;

  Platform::NotificationContent content;
  content.title = title;
  content.body = desc;
  content.sound = "default";
  content.summaryArgument = m_sitePath;
  const std::string image = imageResource();
  std::error_code ec;
  if (std::filesystem::is_regular_file(image, ec)) {
    content.attachment = image;
  } else {
    NOTIFIER_LOG_ERROR("error: no image at", image);
  }

  const std::optional<std::string> identifier = getStrIDByType(type);
  // None is not posted; the launch ends the posting at a value outside the table before it gets here.
  if (!identifier || *identifier == "None") {
    NOTIFIER_LOG_INFO("not support action type: " + std::to_string(type));
    return;
  }
  addCategories(type, m_sitePath, act);
  content.categoryIdentifier = *identifier;
  un_.add(*identifier, std::move(content), [](const std::string& error) {
    if (!error.empty()) NOTIFIER_LOG_ERROR("error: " + error);
  });
}

void NotiSender::addCategories(int type, const std::string& /*sitePath*/, const std::string& buttonString) {
  std::promise<std::vector<Platform::NotificationCategory>> fetched;
  un_.getCategories([&fetched](std::vector<Platform::NotificationCategory> all) { fetched.set_value(std::move(all)); });
  std::vector<Platform::NotificationCategory> categories = fetched.get_future().get();
  const std::optional<std::string> identifier = getStrIDByType(type);
  if (!identifier) return;
  for (const auto& category : categories) {
    if (category.identifier == *identifier) return;
  }
  categories.push_back({*identifier, *identifier, buttonString});
  un_.setCategories(std::move(categories));
}

}  // namespace korvi::notifier
