// Test helper: one run of the daemon program as a real child process on temporary folders, with
// waits for it to serve and to end. Single-threaded use; the child is killed (SIGKILL) and reaped
// when the object goes without the test having ended it.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <tolvkit/process/sub_process.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/leftover_sweep.h>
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
    tolvkit::testing::markAsTestOwn(process_);
    process_.forkBackground();
    // Its children carry its own mark: once it is gone, a later run knows them by it only through the record.
    tolvkit::testing::recordStartedInRun(process_.getChildPid());
  }
  ~DaemonRun() {
    if (!ended_) kill(SIGKILL);
  }
  DaemonRun(const DaemonRun&) = delete;
  DaemonRun& operator=(const DaemonRun&) = delete;

  // Until a request is answered (the socket exists before the service is up), or false when the
  // program ended first or `bound` passed (a sanitized start-up on a loaded machine is slow). Each
  // probe's wait for its answer counts against the bound: a start-up that hangs with the socket
  // listening runs the bound out. A false return says on standard error, and in waitReport(),
  // what was waited for and how far the probes came.
  bool awaitServing(std::chrono::milliseconds bound = std::chrono::minutes(1)) {
    const auto started = std::chrono::steady_clock::now();
    const auto until = started + bound;
    const std::string what =
        "the daemon (pid " + std::to_string(pid()) + ") to answer get_status on " + folders_.socket;
    std::string reached = "no socket yet";
    while (std::chrono::steady_clock::now() < until) {
      if (ended()) return failedWait(what, "the program ended first, wait status " + std::to_string(status_), started);
      DomainIpc::IpcClient probe;
      std::string reply;
      std::error_code error;
      if (!std::filesystem::exists(folders_.socket, error)) {
      } else if (probe.connect(folders_.socket) != 0) {
        reached = "the socket exists but refused the connection";
      } else if (probe.send(R"({"action": "get_status"})") != 0) {
        reached = "connected, but the request could not be sent";
      } else {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (probe.recv(reply, nullptr, std::max(left, std::chrono::milliseconds(1))) == 0) return true;
        reached = "connected and the request sent, but no answer came (the service's start-up did not end)";
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return failedWait(what, reached, started);
  }
  // What the last failed awaitServing waited for; empty after a success.
  const std::string& waitReport() const { return waitReport_; }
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

  bool failedWait(const std::string& what, const std::string& reached, std::chrono::steady_clock::time_point started) {
    const auto waited = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    waitReport_ = "waited " + std::to_string(waited.count()) + " s for " + what + ": " + reached;
    std::cerr << "DaemonRun: " << waitReport_ << std::endl;
    return false;
  }

  Folders folders_;
  std::string waitReport_;
  tolvkit::process::SubProcess process_;
  bool ended_ = false;
  int status_ = -1;
};

}  // namespace korvi::testing
