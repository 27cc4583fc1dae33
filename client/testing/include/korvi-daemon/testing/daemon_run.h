// Test helper: one run of the daemon program as a real child process on temporary folders, with
// waits for it to serve and to end. Single-threaded use; the child is killed (SIGKILL) and reaped
// when the object goes without the test having ended it.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <tolvkit/process/sub_process.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/temp_dir.h>

#include <korvi-daemon/ipc/domain_ipc.h>

namespace korvi::testing {

// One run of the daemon program on the folders of `root`; stopped (SIGKILL) and reaped at the end
// when the test did not stop it.
class DaemonRun {
 public:
  struct Folders {
    std::string workingSpace;
    std::string socket;
    std::string resources;
    std::string stderrFile;
  };

  static Folders foldersIn(const tolvkit::testing::TempDir& root) {
    return {root.file("ws"), root.file("d.sock"), root.file("res"), root.file("stderr.txt")};
  }

  // `program` is the daemon's executable; `extraArgs` follow the folder options; `env` is added to
  // the test's environment.
  DaemonRun(const std::string& program, const Folders& folders, const std::vector<std::string>& extraArgs = {},
            const std::vector<std::pair<std::string, std::string>>& env = {})
      : folders_(folders) {
    std::vector<std::string> args = {"--working-space", folders.workingSpace, "--resources", folders.resources,
                                     "--socket",        folders.socket,       "--log-stderr"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    process_ = tolvkit::process::SubProcess(program, std::move(args));
    process_.keepEnv(true);
    for (const auto& [name, value] : env) process_.setEnv(name, value);
    process_.setStdInput(tolvkit::Path("/dev/null"));
    process_.setStdError(tolvkit::Path(folders.stderrFile), 0644);
    process_.forkBackground();
  }
  ~DaemonRun() {
    if (!ended_) kill(SIGKILL);
  }
  DaemonRun(const DaemonRun&) = delete;
  DaemonRun& operator=(const DaemonRun&) = delete;

  // Until a request is answered (the socket exists before the service is up), or false when the
  // program ended first or a minute passed (a sanitized start-up on a loaded machine is slow).
  bool awaitServing() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < until) {
      if (ended()) return false;
      DomainIpc::IpcClient probe;
      std::string reply;
      std::error_code error;
      if (std::filesystem::exists(folders_.socket, error) && probe.connect(folders_.socket) == 0 &&
          probe.send(R"({"action": "get_status"})") == 0 && probe.recv(reply) == 0) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // The program's wait status once it ended by itself within `bound`, else -1.
  int awaitEnd(std::chrono::milliseconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
      if (ended()) return status_;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }
  int kill(int signal) {
    if (ended_) return status_;
    ::kill(process_.getChildPid(), signal);
    return awaitEnd(std::chrono::milliseconds(30000));
  }
  pid_t pid() const { return process_.getChildPid(); }
  std::string stderrText() const { return tolvkit::testing::readFile(folders_.stderrFile); }

 private:
  bool ended() {
    if (ended_) return true;
    // Looked at without reaping, so that the child object reaps it and never signals a reused pid.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(process_.getChildPid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid != 0) {
      status_ = process_.wait();
      ended_ = true;
    }
    return ended_;
  }

  Folders folders_;
  tolvkit::process::SubProcess process_;
  bool ended_ = false;
  int status_ = -1;
};

}  // namespace korvi::testing
