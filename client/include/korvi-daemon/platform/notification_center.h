// The desktop's notification center for one application and its user, as UserNotifications gives it
// on macOS: whether the user allows the application's notifications, the application's categories
// (each with one action), the notifications it delivered, and the user's clicks on them, handed to the
// application's delegate. The notifier posts and learns of clicks only through this.
//
// On Linux the center is a per-user store file, Platform::systemPath of "<home>/Library/Application
// Support/NotificationCenter/<bundle identifier>.json", <home> the calling user's home folder in the
// user database (not HOME), changed only under
// its lock file ("<store>.lock") and replaced whole. Its authorisation is what the store says ("denied",
// "authorized"; a user never asked grants it when asked). A click is stored as a response by
// respondToNotification (the click driver); an application whose delegate is set receives the stored
// responses at once and while it runs. While a delegate is set the application counts as running, and
// as frontmost too (`open`, which starts it, brings it to the front): a notification it adds then is
// presented as its presentation delegate answers, and not at all without one, as macOS does; the
// delivered notification records that answer as "presentation" ({"banner", "list", "sound"}: booleans).
// One added while the application does not run is presented as the user's settings say, and records none.
//
// Ownership and threads: a NotificationCenter runs one thread of its own; every completion and the
// delegate run there, one at a time, in the order of the calls. The calls themselves may come from any
// thread and return without waiting. Destroying the center finishes the calls already made (so a
// notification added just before the end is delivered) and then stops its thread; destroy it on a
// thread that is not its own. Nothing raises; failures reach the completions as error texts.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Platform {

enum class NotificationAuthorization { notDetermined, denied, authorized };

// A category with its one action.
struct NotificationCategory {
  std::string identifier;
  std::string actionIdentifier;
  std::string actionTitle;
  bool operator==(const NotificationCategory&) const = default;
};

struct NotificationContent {
  std::string title;
  std::string body;
  std::string sound;            // "default": the system's sound
  std::string summaryArgument;  // the application's own text, handed back with a click
  std::string attachment;       // the attached image's file, "" for none
  std::string categoryIdentifier;
  bool operator==(const NotificationContent&) const = default;
};

// The action identifier of a click on the notification itself rather than on its button.
inline constexpr const char* kDefaultNotificationAction = "com.apple.UNNotificationDefaultActionIdentifier";

// How a notification that arrives while its application is frontmost is presented
// (UNNotificationPresentationOptions): as a banner, in the notification list, with its sound.
struct NotificationPresentation {
  bool banner = false;
  bool list = false;
  bool sound = false;
  bool operator==(const NotificationPresentation&) const = default;
};

struct NotificationResponse {
  std::string identifier;        // the notification's request identifier
  std::string actionIdentifier;  // the clicked action, or kDefaultNotificationAction
  NotificationContent content;
};

class NotificationCenter {
 public:
  virtual ~NotificationCenter();

  // Asks the user to allow alerts and sounds; `done(granted, error)`, error "" unless the store failed.
  virtual void requestAuthorization(std::function<void(bool, const std::string&)> done) = 0;
  virtual void getAuthorization(std::function<void(NotificationAuthorization)> done) = 0;
  virtual void getCategories(std::function<void(std::vector<NotificationCategory>)> done) = 0;
  // Replaces the application's categories.
  virtual void setCategories(std::vector<NotificationCategory> categories) = 0;
  // Delivers a notification at once; one with the same identifier is replaced. `done(error)`, "" on success.
  virtual void add(const std::string& identifier, NotificationContent content,
                   std::function<void(const std::string&)> done) = 0;
  // From now on each click response, stored before or after, is taken from the store and handed to
  // `received` with a completion the handler calls when done.
  virtual void setDelegate(std::function<void(const NotificationResponse&, std::function<void()>)> received) = 0;
  // From now on each notification added while the application is frontmost is handed to `willPresent`,
  // with a completion that takes how it is presented; one never answered is not presented (on Linux the
  // answer counts when given before `willPresent` returns).
  virtual void setPresentationDelegate(
      std::function<void(const NotificationContent&, std::function<void(NotificationPresentation)>)> willPresent) = 0;
};

// Whether the system's center presents a frontmost application's notification in the notification list
// (the list option exists from macOS 11). On Linux: the stand-in world's macOS version, when a world is in use
// and can be read; true otherwise.
bool listPresentationAvailable();

// The center of application `bundleIdentifier` for the calling user.
std::unique_ptr<NotificationCenter> notificationCenter(const std::string& bundleIdentifier);

// The store of application `bundleIdentifier` for the calling user (Linux; for the click driver and tests).
std::string notificationStorePath(const std::string& bundleIdentifier);

// A click on the delivered notification `identifier` of application `bundleIdentifier` (its button when
// `actionIdentifier` is not kDefaultNotificationAction): the notification leaves the delivered ones and
// its response is stored for the application's delegate. 1 when stored and the application runs, 0
// when stored and it does not (the caller starts it), -1 (logged) when no such notification was
// delivered or the store cannot be changed.
int respondToNotification(const std::string& bundleIdentifier, const std::string& identifier,
                          const std::string& actionIdentifier);

}  // namespace Platform
