// Where the daemon's utilities find the commands that describe the computer: its
// user-visible name and its network configuration. The utilities run them through a read
// pipe (core's SubProcess) and parse what they print; only the command lines differ by
// platform, so tests install their own commands and still run real processes.
#pragma once

#include <string>
#include <vector>

namespace Platform {

class SystemCommands {
 public:
  virtual ~SystemCommands();

  // argv (argv[0] a program path; PATH is not searched) of a command that prints the
  // computer's name on its first output line and exits 0.
  virtual std::vector<std::string> computerNameCommand() const = 0;
  // argv of a command that prints the network interfaces' configuration.
  virtual std::vector<std::string> networkInfoCommand() const = 0;
};

// The system's commands ("scutil --get ComputerName" and "ifconfig" on macOS,
// "hostname" and "ifconfig" on Linux). Stateless; always available.
const SystemCommands& systemSystemCommands();

// The commands in use: the system's unless a test installed others.
const SystemCommands& currentSystemCommands();

// Installs `commands` for the whole process (nullptr restores the system's) and returns
// the previously installed test commands (nullptr when they were the system's). The swap
// is atomic; the caller keeps `commands` alive until it is replaced. Meant for tests only.
const SystemCommands* setSystemCommandsForTesting(const SystemCommands* commands);

}  // namespace Platform
