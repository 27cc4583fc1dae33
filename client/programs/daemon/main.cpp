// korvibackupdaemon: the privileged daemon. Prepares the working space and the local request
// socket, starts the service, hands the request loop the socket, the dispatcher and the service's
// session-event poll and runs it on the main thread until a stop signal, then shuts down in a fixed
// order. Exit status 0 after an orderly stop, 255 when start-up fails.
//
// Options (tests and `scripts/run.sh daemon` use them; the installed daemon runs without any):
//   --working-space DIR   the working space (databases, logs, `running`)
//   --resources DIR       the daemon's resource folder (certs.pem, gpt_header, service.debug)
//   --socket PATH         the local request socket (else Korvi::daemonSocketPath())
//   --log-stderr          every line of the log, and the system-log lines, also go to standard error
//   --connect-to ENTRY    a libcurl connect-to entry for the cloud calls ("HOST:PORT:TO-HOST:TO-PORT"); repeatable
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <korvi-daemon/daemon/request_loop.h>
#include <korvi-daemon/daemon/stop_signals.h>
#include <korvi-daemon/daemon/working_space.h>
#include <korvi-daemon/daemon/working_space_lock.h>
#include <korvi-daemon/ipc/domain_ipc.h>
#include <korvi-daemon/platform/event_monitor.h>
#include <korvi-daemon/service/backup_service.h>
#include <korvi-daemon/service/daemon_socket.h>
#include <korvi-daemon/service/paths_impl.h>
#include <korvi-daemon/state/service_handler.h>
#include <korvi-daemon/utility/paths.h>
#include <tolvkit/config/process_env.h>
#include <tolvkit/env/env.h>
#include <tolvkit/log/log.h>
#include <tolvkit/platform/free_memory.h>
#include <tolvkit/process/private_files.h>

namespace {

struct Options {
  std::string workingSpace;
  std::string resources;
  std::string socket;
  std::vector<std::string> connectTo;
  bool logToStderr = false;
};

std::optional<Options> parseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    std::string* value = arg == "--working-space" ? &options.workingSpace
                         : arg == "--resources"   ? &options.resources
                         : arg == "--socket"      ? &options.socket
                                                  : nullptr;
    if (arg == "--log-stderr") {
      options.logToStderr = true;
    } else if (arg == "--connect-to" && i + 1 < argc && argv[i + 1][0] != '\0') {
      options.connectTo.emplace_back(argv[++i]);
    } else if (value != nullptr && i + 1 < argc && argv[i + 1][0] != '\0') {
      *value = argv[++i];
    } else {
      return std::nullopt;
    }
  }
  return options;
}

int serve(const Options& options, KorviDaemon::StopSignals& signals) {
  BackupService service;
  service.setConnectTo(options.connectTo);
  service.setLogToStderr(options.logToStderr);
  DomainIpc::IpcServer server;
  // Root keeps its databases and lock there by name: no other user may change its names, nor any on its real way.
  std::string problem;
  std::string note;
  const std::unique_ptr<tolvkit::ScopedFd> held =
      KorviDaemon::prepareWorkingSpace(tolvkit::getWorkingSpacePath().posix_str(), problem, note);
  if (!held) {
    ::syslog(LOG_ERR, "%s\n", problem.c_str());
    return -1;
  }
  if (!note.empty()) ::syslog(LOG_WARNING, "%s\n", note.c_str());
  // Every part of the daemon, and the workers it starts, go by the real way judged.
  tolvkit::setProcessEnv("KORVI_WORKING_SPACE", held->getPath().posix_str());
  Paths::getInstance().initialize(new PathsImpl);
  const std::string workingSpace = Paths::getInstance().getWorkingSpacePath();
  const std::string socketPath = !options.socket.empty() ? options.socket : Korvi::daemonSocketPath();

  // Before the socket: a second daemon must not take the socket of the one that serves.
  const std::unique_ptr<KorviDaemon::WorkingSpaceLock> claim =
      KorviDaemon::WorkingSpaceLock::take(workingSpace, problem);
  if (!claim) {
    ::syslog(LOG_ERR, "%s\n", problem.c_str());
    return -1;
  }
  ::syslog(LOG_INFO, "local request socket '%s'\n", socketPath.c_str());
  try {
    Korvi::prepareDaemonSocketFolder(socketPath);
  } catch (const std::exception& e) {
    ::syslog(LOG_ERR, "failed to prepare the socket's folder: %s\n", e.what());
    return -1;
  }
  // Every local user's programs may connect; each request is judged by its sender's rights.
  if (server.open(socketPath, 0666) != 0) {
    ::syslog(LOG_ERR, "failed to create domain socket (%d)", errno);
    return -1;
  }
  if (service.Initialize() < 0) {
    ::syslog(LOG_ERR, "Failed to initialize backup service");
    return -1;
  }
  // Said again where the daemon's own log keeps it, now that it is open.
  if (!note.empty()) TOLV_LOG_WARN("%s", note.c_str());
  service.ParallelBlockingInitialize();
  // A failed set-up is logged; the loop then never sees a session event.
  Platform::currentEventMonitor().initialize();

  KorviDaemon::RequestLoop loop(
      server, ServiceCommandDispatcher::getInstance(), [&service] { service.pollSystemEvents(); },
      DomainIpc::kExchangeBound);
  loop.run(signals);

  Platform::currentEventMonitor().deinitialize();
  server.close();
  service.Finalize();
  ::unlinkat(held->getFd(), tolvkit::Path(Paths::getInstance().getRunningFilePath()).basename().posix_str().c_str(), 0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The caches and the repository hold every user's backed-up files: what the daemon and the programs it
  // starts make is root's alone. What others must reach (the request socket, the log folder) gets its mode
  // explicitly.
  tolvkit::process::keepNewFilesPrivate();
  const std::optional<Options> options = parseOptions(argc, argv);
  ::openlog("korvibackupdaemon", LOG_PID | (options && options->logToStderr ? LOG_PERROR : 0), LOG_DAEMON);
  if (!options) {
    ::syslog(LOG_ERR,
             "usage: korvibackupdaemon [--working-space DIR] [--resources DIR] [--socket PATH] [--log-stderr] "
             "[--connect-to ENTRY]...\n");
    return -1;
  }
  // What one reply builds and frees stays for the next, up to this much.
  tolvkit::platform::keepFreeMemoryUpTo(size_t{8} << 20);
  // Read once, when the paths are installed; the workers the daemon starts inherit them.
  if (!options->workingSpace.empty()) tolvkit::setProcessEnv("KORVI_WORKING_SPACE", options->workingSpace);
  if (!options->resources.empty()) tolvkit::setProcessEnv(PathsImpl::kDaemonFolderEnv, options->resources);

  ::syslog(LOG_INFO, "KorviBackup backup service start");
  // Before any thread starts, so that every thread but this one keeps the stop signals blocked.
  KorviDaemon::StopSignals signals;
  const int result = serve(*options, signals);
  if (result == 0) ::syslog(LOG_INFO, "KorviBackup backup service stop");
  ::closelog();
  return result;
}
