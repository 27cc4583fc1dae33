// clone(CLONE_VM | CLONE_VFORK): the child borrows the caller's address space until exec, so
// nothing is copied however large the caller is.
#include <tolvkit/platform/shared_memory_start.h>

#include <sched.h>
#include <signal.h>
#include <sys/mman.h>

#include <cerrno>
#include <csignal>

namespace tolvkit::platform {

namespace {

// Room for the child's own frames (redirections, a descriptor listing buffer); the arguments
// and environment were built by the caller in its memory.
constexpr size_t kStackBytes = 256 * 1024;

struct Start {
  int (*body)(void*);
  void* arg;
};

int trampoline(void* p) {
  const Start* start = static_cast<const Start*>(p);
  // A handler inherited from the caller would run on the caller's memory and state.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) != 0) continue;
    if (current.sa_handler == SIG_IGN || current.sa_handler == SIG_DFL) continue;
    ::sigaction(sig, &dfl, nullptr);
  }
  return start->body(start->arg);
}

}  // namespace

int startSharingMemory(int (*body)(void*), void* arg) {
  const int savedErrno = errno;
  void* stack = ::mmap(nullptr, kStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return -1;
  sigset_t all, before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  Start start{body, arg};
  // The stack grows down on every architecture this builds for.
  const int pid =
      ::clone(trampoline, static_cast<char*>(stack) + kStackBytes, CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
  const int cloneErrno = errno;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ::munmap(stack, kStackBytes);
  errno = pid < 0 ? cloneErrno : savedErrno;
  return pid;
}

}  // namespace tolvkit::platform
