#include "app_delegate.h"

#include "noti_act_type.h"
#include "noti_sender.h"

namespace korvi::notifier {

void AppDelegate::applicationDidFinishLaunching(const std::vector<std::string>& args) {
  if (args.size() < 3) return;
  const int count = integerValue(args[2]);
  NotiSender sender(center_, args[1]);
  for (int k = 0; k < count; ++k) {
    const size_t first = 3 + 4 * static_cast<size_t>(k);
    if (first + 3 >= args.size()) break;  // a half group at the end is ignored
    sender.sendNoti(args[first], args[first + 1], args[first + 2], integerValue(args[first + 3]));
  }
  app_.terminate();
}

}  // namespace korvi::notifier
