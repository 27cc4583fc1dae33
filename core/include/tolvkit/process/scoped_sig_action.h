// Signal actions and the calling thread's signal mask changed for the life of an
// object, and put back when it ends (or earlier, on rollback()).
//
// A scope with a handler function does not install the function itself: every
// such scope installs one process-wide dispatcher, _g_scope_signal_handler
// (with SA_SIGINFO), which runs the functions of every live scope covering the
// arriving signal, newest first, and then the handler that the oldest of them
// replaced (a three-argument handler gets the original siginfo and context).
//
// Scopes with functions are created and ended by one thread at a time, in the
// reverse order of their creation; flags-only and mask-only scopes may end in
// any order. Functions run in signal context: they must do only what a signal
// handler may do.
#pragma once

#include <signal.h>

#include <functional>
#include <memory>
#include <set>

namespace tolvkit::process {

// What a mask-only scope does with the calling thread's signal mask.
enum SigMaskOp : int {
  SIG_MASK_KEEP = 0,     // nothing
  SIG_MASK_SET = 1,      // the mask becomes exactly the scope's signals
  SIG_MASK_BLOCK = 2,    // the scope's signals are added
  SIG_MASK_UNBLOCK = 3,  // the scope's signals are removed
};

// How the new flags are formed from the current action's flags and the given ones.
// Any other value gives the flags 0.
enum SaFlagOp : int {
  SA_FLAG_KEEP = 0,    // the current flags
  SA_FLAG_SET = 1,     // the given flags
  SA_FLAG_ADD = 2,     // current | given
  SA_FLAG_REMOVE = 3,  // current & ~given
};

// The dispatcher that every scope with a function installs.
void _g_scope_signal_handler(int signal, siginfo_t* info, void* context);

class ScopedSigAction {
 public:
  // Installs `handler` for the signals with exactly `flags` (SA_FLAG_SET).
  ScopedSigAction(const std::set<int>& signals, int flags, std::function<void(int)> handler);
  // Installs `handler` and keeps each action's current flags.
  ScopedSigAction(const std::set<int>& signals, std::function<void(int)> handler);
  // Keeps each signal's handler and changes only its flags by `op`.
  ScopedSigAction(const std::set<int>& signals, int flags, SaFlagOp op);
  // Changes only the calling thread's signal mask by `op`.
  ScopedSigAction(const std::set<int>& signals, SigMaskOp op);

  // Failed sigaction: the errno class, "sigaction failed, signum[n]"; failed
  // sigprocmask: "sigprocmask failed". A constructor that throws has put back
  // whatever it had changed.

  ScopedSigAction(const ScopedSigAction&) = delete;
  ScopedSigAction& operator=(const ScopedSigAction&) = delete;

  // Never throws.
  ~ScopedSigAction();

  // Puts everything back now; later calls have nothing left to do. A function
  // scope that is not the newest one is still taken out of dispatch (its actions
  // pass to the next newer scope over the same signal, so nothing is lost) and
  // then raises std::logic_error "free block not on the top".
  void rollback();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvkit::process
