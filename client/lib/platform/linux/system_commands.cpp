#include <korvi-daemon/platform/system_commands.h>

namespace Platform {

namespace {

// Linux has no separate user-visible computer name; the host name stands for it.
class LinuxSystemCommands final : public SystemCommands {
 public:
  std::vector<std::string> computerNameCommand() const override { return {"/usr/bin/hostname"}; }
  std::vector<std::string> networkInfoCommand() const override { return {"/usr/sbin/ifconfig"}; }
};

}  // namespace

const SystemCommands& systemSystemCommands() {
  static const LinuxSystemCommands commands;
  return commands;
}

}  // namespace Platform
