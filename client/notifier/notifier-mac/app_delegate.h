// The notifier's application delegate: what it does once started. With the notifier's argument list
// ("1", the site path, the count N, then title, body, button label and action type per notification)
// it posts the notifications and quits; with fewer than three arguments it posts nothing and stays.
//
// Runs on the main thread; the center and the application outlive the delegate.
#pragma once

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

 private:
  Platform::NotificationCenter& center_;
  NotifierApp& app_;
};

}  // namespace korvi::notifier
