// The notifier's application delegate: what it does once started. With the notifier's argument list
// ("1", the site path, the count N, then title, body, button label and action type per notification)
// it posts the notifications and quits; with fewer than three arguments it posts nothing and stays.
// It is the center's delegate from the start: a click response, delivered at once or later, opens
// what belongs to the notification's kind and quits the notifier; and its presentation delegate, so that
// what it posts while frontmost (as `open` leaves it) is still shown.
//
// Launch processing runs on the main thread, didReceive on the center's; the center and the application
// outlive the delegate.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <korvi-daemon/platform/notification_center.h>

#include "notifier_app.h"

namespace korvi::notifier {

class AppDelegate {
 public:
  AppDelegate(Platform::NotificationCenter& center, NotifierApp& app) : center_(center), app_(app) {}

  // `args`: the arguments after the program's name.
  void applicationDidFinishLaunching(const std::vector<std::string>& args);
  void applicationWillTerminate() {}

  // One click: logs "catID: <category>, actID: <action>, content arg: <site path>", opens the
  // category's target (the site path and a page as a web address, the app's activity log, the Full Disk
  // Access pane, the kernel-extension help page; nothing for another category), calls `done` and quits.
  void didReceive(const Platform::NotificationResponse& response, const std::function<void()>& done);

  // A notification arriving while the notifier is frontmost goes into the notification list with its sound;
  // where the system has no such list (before macOS 11), it plays its sound alone.
  static Platform::NotificationPresentation willPresent(const Platform::NotificationContent& content);

 private:
  Platform::NotificationCenter& center_;
  NotifierApp& app_;
};

}  // namespace korvi::notifier
