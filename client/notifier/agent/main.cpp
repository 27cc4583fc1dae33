// korvi-backup-notifier: posts the notifications of its argument list (the relay's notifier
// argument list) in the desktop's notification center and quits; started without them, it stays.
#include <memory>
#include <string>
#include <vector>

#include <korvi-daemon/platform/notification_center.h>

#include "app_delegate.h"
#include "noti_sender.h"
#include "notifier_app.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  korvi::notifier::NotifierApp app;
  std::unique_ptr<Platform::NotificationCenter> center =
      Platform::notificationCenter(korvi::notifier::kNotifierBundleId);
  korvi::notifier::AppDelegate delegate(*center, app);
  delegate.applicationDidFinishLaunching(args);
  app.run();
  delegate.applicationWillTerminate();
  // Delivers what was added last before the delegate goes.
  center.reset();
  return 0;
}
