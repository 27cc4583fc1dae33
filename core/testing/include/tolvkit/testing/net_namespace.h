// Test helper: puts the calling thread into a network namespace of its own for the scope's life,
// where tests add links and addresses with the system's `ip` tool and see only those. Threads and
// children started from the thread inside the scope share the namespace; the namespace goes away
// with the last of them. It needs root and network namespaces: a test skips first with
// TOLVKIT_SKIP_UNLESS(Need::kRoot, Need::kNetNamespaces), and a refusal (refusal() says why) is then a failure.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <tolvkit/process/sub_process.h>

namespace tolvkit::testing {

class ScopedNetNamespace {
 public:
  ScopedNetNamespace() {
    for (const char* candidate : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
      if (::access(candidate, X_OK) == 0) {
        ip_ = candidate;
        break;
      }
    }
    if (ip_.empty()) {
      refusal_ = "no `ip` tool (iproute2) on this system";
      return;
    }
    original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (original_ < 0) {
      refusal_ = std::string("cannot open this thread's network namespace: ") + std::strerror(errno);
      return;
    }
    if (::unshare(CLONE_NEWNET) != 0) {
      refusal_ = std::string("the kernel refuses a new network namespace: ") + std::strerror(errno);
      ::close(original_);
      original_ = -1;
    }
  }
  ~ScopedNetNamespace() {
    if (original_ < 0) return;
    // Every later test of the process would run in the wrong namespace otherwise.
    if (::setns(original_, CLONE_NEWNET) != 0) std::abort();
    ::close(original_);
  }
  ScopedNetNamespace(const ScopedNetNamespace&) = delete;
  ScopedNetNamespace& operator=(const ScopedNetNamespace&) = delete;

  bool entered() const { return original_ >= 0; }
  const std::string& refusal() const { return refusal_; }

  // Runs `ip <args>` inside the namespace: "" on success, else the command line and its exit status.
  std::string ip(const std::vector<std::string>& args) const {
    tolvkit::process::SubProcess child(ip_, args);
    const int status = child.call();
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
    return child.toString() + " failed, status " + std::to_string(status);
  }
  // Runs the commands in order up to the first that fails: "", or what ip() said of that one.
  std::string ipEach(const std::vector<std::vector<std::string>>& commands) const {
    for (const std::vector<std::string>& args : commands) {
      std::string failure = ip(args);
      if (!failure.empty()) return failure;
    }
    return "";
  }

 private:
  std::string ip_;
  std::string refusal_;
  int original_ = -1;
};

// Runs `body` on a thread of its own inside a ScopedNetNamespace and waits for it: what it binds or starts there
// (a listener, a child) stays in that namespace after. "" when it ran, else the namespace's refusal.
inline std::string inNetNamespaceOfItsOwn(const std::function<void()>& body) {
  std::string refusal;
  std::thread([&] {
    const ScopedNetNamespace other;
    if (!other.entered()) {
      refusal = other.refusal();
      return;
    }
    body();
  }).join();
  return refusal;
}

}  // namespace tolvkit::testing
