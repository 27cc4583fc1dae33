// korvibackupmassdeploy: registers the device during an unattended installation. The installer
// package runs it as "korvibackupmassdeploy postinst <package path>"; it reads the configuration
// file beside the package and asks the daemon to register the device. Exit status 0 on success or
// without a configuration file, 255 on any failure; reports go to the system log only.
#include <csignal>
#include <string>
#include <vector>

#include "mass_deploy.h"

int main(int argc, char** argv) {
  // A daemon that goes away mid-request must fail the write, not end the tool.
  std::signal(SIGPIPE, SIG_IGN);
  return MassDeploy::run(std::vector<std::string>(argv + 1, argv + argc));
}
