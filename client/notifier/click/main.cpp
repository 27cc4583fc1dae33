// korvi-notification-click IDENTIFIER [ACTION]: the user's click on the notifier's delivered
// notification IDENTIFIER (on its button ACTION when given), as the desktop's notification center
// hands it over: the response is stored for the notifier, which is started without arguments unless
// it runs. Exit status 0 once handed over; 1 when no such notification was delivered or the notifier
// could not be started; 2 for a wrong command line.
#include <cstdio>
#include <string>

#include <korvi-daemon/platform/app_launcher.h>
#include <korvi-daemon/platform/notification_center.h>

#include "noti_sender.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s IDENTIFIER [ACTION]\n", argv[0]);
    return 2;
  }
  const std::string action = argc == 3 ? argv[2] : Platform::kDefaultNotificationAction;
  const int stored = Platform::respondToNotification(korvi::notifier::kNotifierBundleId, argv[1], action);
  if (stored < 0) {
    std::fprintf(stderr, "no delivered notification %s\n", argv[1]);
    return 1;
  }
  if (stored == 0 && Platform::launchApplication(korvi::kNotifierBundle, {}) != 0) return 1;
  return 0;
}
