#include <tolvkit/process/scoped_sig_action.h>

#include <cerrno>
#include <stdexcept>
#include <utility>
#include <vector>

#include <tolvkit/exception/errno_error.h>

namespace tolvkit::process {

struct ScopedSigAction::Impl {
  std::function<void(int)> function;
  bool maskChanged = false;
  sigset_t savedMask{};
  int count = 0;
  std::vector<int> signals;                    // replaced signals, in order of replacement
  std::vector<struct sigaction> savedActions;  // what each of them had before
  Impl* next = nullptr;                        // next older scope in the dispatch list
  bool linked = false;
};

// Head of the dispatch list: the newest live scope with a function.
ScopedSigAction::Impl* _g_scope_sig_action_impl = nullptr;

namespace {

using Impl = ScopedSigAction::Impl;

sigset_t maskOf(const std::set<int>& signals) {
  sigset_t mask;
  sigemptyset(&mask);
  for (int s : signals) {
    if (s > 0) sigaddset(&mask, s);  // numbers that are no signal add nothing
  }
  return mask;
}

bool isDispatcher(const struct sigaction& action) {
  return reinterpret_cast<void*>(action.sa_sigaction) == reinterpret_cast<void*>(&_g_scope_signal_handler);
}

int newFlags(int current, int given, int op) {
  switch (op) {
    case SA_FLAG_KEEP: return current;
    case SA_FLAG_SET: return given;
    case SA_FLAG_ADD: return current | given;
    case SA_FLAG_REMOVE: return current & ~given;
    default: return 0;
  }
}

// Index of `signal` among the scope's live entries, or -1.
int entryOf(const Impl& impl, int signal) {
  for (int i = 0; i < impl.count; ++i) {
    if (impl.signals[i] == signal) return i;
  }
  return -1;
}

void blockSignals(const std::set<int>& signals, sigset_t* saved) {
  const sigset_t mask = maskOf(signals);
  if (::sigprocmask(SIG_BLOCK, &mask, saved) != 0) {
    TOLV_THROW_ERRNO(errno, "sigprocmask failed");
  }
}

// Blocks every signal the scope covers for the life of the guard; used while
// data the dispatcher reads is changed.
class BlockGuard {
 public:
  explicit BlockGuard(const Impl& impl) {
    sigset_t mask;
    sigemptyset(&mask);
    for (int s : impl.signals) sigaddset(&mask, s);
    active_ = ::sigprocmask(SIG_BLOCK, &mask, &saved_) == 0;
  }
  ~BlockGuard() {
    if (active_) ::sigprocmask(SIG_SETMASK, &saved_, nullptr);
  }
  BlockGuard(const BlockGuard&) = delete;
  BlockGuard& operator=(const BlockGuard&) = delete;

 private:
  sigset_t saved_{};
  bool active_ = false;
};

void unlink(Impl& impl) {
  if (!impl.linked) return;
  BlockGuard guard(impl);
  for (Impl** p = &_g_scope_sig_action_impl; *p != nullptr; p = &(*p)->next) {
    if (*p == &impl) {
      *p = impl.next;
      break;
    }
  }
  impl.next = nullptr;
  impl.linked = false;
}

// The nearest newer function scope that also replaced `signal`: the one whose
// saved action is the dispatcher that `impl` installed.
Impl* newerCovering(const Impl& impl, int signal, int* entry) {
  Impl* found = nullptr;
  for (Impl* p = _g_scope_sig_action_impl; p != nullptr && p != &impl; p = p->next) {
    const int i = entryOf(*p, signal);
    if (i >= 0) {
      found = p;
      *entry = i;
    }
  }
  return found;
}

// Steps 1 and 2 of a rollback: actions in reverse order, then the mask.
void restore(Impl& impl, bool handOver) {
  while (impl.count > 0) {
    const int i = impl.count - 1;
    const int signal = impl.signals[i];
    int entry = -1;
    Impl* newer = handOver ? newerCovering(impl, signal, &entry) : nullptr;
    if (newer != nullptr) {
      // A newer scope still dispatches this signal: it inherits what we replaced.
      BlockGuard guard(*newer);
      newer->savedActions[entry] = impl.savedActions[i];
    } else if (::sigaction(signal, &impl.savedActions[i], nullptr) != 0) {
      TOLV_THROW_ERRNO(errno, "sigaction failed, signum[%d]", signal);
    }
    --impl.count;
  }
  if (impl.maskChanged) {
    if (::sigprocmask(SIG_SETMASK, &impl.savedMask, nullptr) != 0) {
      TOLV_THROW_ERRNO(errno, "sigprocmask failed");
    }
    impl.maskChanged = false;
  }
}

void install(Impl& impl, const std::set<int>& signals, int flags, int op) {
  impl.signals.reserve(signals.size());
  impl.savedActions.reserve(signals.size());
  const bool withFunction = static_cast<bool>(impl.function);
  if (withFunction) {
    // The dispatcher must not run in this thread while the list changes.
    blockSignals(signals, &impl.savedMask);
    impl.maskChanged = true;
  }
  for (int signal : signals) {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) != 0) {
      TOLV_THROW_ERRNO(errno, "sigaction failed, signum[%d]", signal);
    }
    struct sigaction next {};
    next.sa_mask = current.sa_mask;
    const int formed = newFlags(current.sa_flags, flags, op);
    if (withFunction) {
      next.sa_sigaction = &_g_scope_signal_handler;
      next.sa_flags = formed | SA_SIGINFO;
    } else {
      // The kept handler is read as it was written: one or three arguments.
      next.sa_sigaction = current.sa_sigaction;
      next.sa_flags = (formed & ~SA_SIGINFO) | (current.sa_flags & SA_SIGINFO);
    }
    struct sigaction previous {};
    if (::sigaction(signal, &next, &previous) != 0) {
      TOLV_THROW_ERRNO(errno, "sigaction failed, signum[%d]", signal);
    }
    impl.savedActions.push_back(previous);
    impl.signals.push_back(signal);
    ++impl.count;
  }
  if (withFunction) {
    impl.next = _g_scope_sig_action_impl;
    _g_scope_sig_action_impl = &impl;
    impl.linked = true;
    const sigset_t mask = maskOf(signals);
    if (::sigprocmask(SIG_UNBLOCK, &mask, nullptr) != 0) {
      TOLV_THROW_ERRNO(errno, "sigprocmask failed");
    }
  }
}

// A constructor that fails leaves everything as it found it.
void installOrPutBack(Impl& impl, const std::set<int>& signals, int flags, int op) {
  try {
    install(impl, signals, flags, op);
  } catch (...) {
    unlink(impl);
    try {
      restore(impl, false);
    } catch (...) {}
    throw;
  }
}

}  // namespace

void _g_scope_signal_handler(int signal, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  for (Impl* p = _g_scope_sig_action_impl; p != nullptr; p = p->next) {
    const int i = entryOf(*p, signal);
    if (i < 0) continue;
    // Nothing may leave a signal handler; a failing function does not keep
    // the replaced handler or older scopes from running.
    try {
      if (p->function) p->function(signal);
    } catch (...) {}
    const struct sigaction& before = p->savedActions[i];
    if (isDispatcher(before)) continue;
    try {
      if (before.sa_flags & SA_SIGINFO) {
        if (before.sa_sigaction != nullptr) before.sa_sigaction(signal, info, context);
      } else if (before.sa_handler != SIG_DFL && before.sa_handler != SIG_IGN) {
        before.sa_handler(signal);
      }
    } catch (...) {}
  }
  errno = savedErrno;
}

ScopedSigAction::ScopedSigAction(const std::set<int>& signals, int flags, std::function<void(int)> handler)
    : impl_(std::make_unique<Impl>()) {
  impl_->function = std::move(handler);
  installOrPutBack(*impl_, signals, flags, SA_FLAG_SET);
}

ScopedSigAction::ScopedSigAction(const std::set<int>& signals, std::function<void(int)> handler)
    : impl_(std::make_unique<Impl>()) {
  impl_->function = std::move(handler);
  installOrPutBack(*impl_, signals, 0, SA_FLAG_KEEP);
}

ScopedSigAction::ScopedSigAction(const std::set<int>& signals, int flags, SaFlagOp op)
    : impl_(std::make_unique<Impl>()) {
  installOrPutBack(*impl_, signals, flags, op);
}

ScopedSigAction::ScopedSigAction(const std::set<int>& signals, SigMaskOp op) : impl_(std::make_unique<Impl>()) {
  if (op == SIG_MASK_KEEP) return;
  int how = -1;  // sigprocmask refuses an unknown operation with EINVAL
  if (op == SIG_MASK_SET) how = SIG_SETMASK;
  if (op == SIG_MASK_BLOCK) how = SIG_BLOCK;
  if (op == SIG_MASK_UNBLOCK) how = SIG_UNBLOCK;
  const sigset_t mask = maskOf(signals);
  if (::sigprocmask(how, &mask, &impl_->savedMask) != 0) {
    TOLV_THROW_ERRNO(errno, "sigprocmask failed");
  }
  impl_->maskChanged = true;
}

ScopedSigAction::~ScopedSigAction() {
  if (!impl_) return;
  try {
    rollback();
  } catch (const std::exception&) {}
  // An ended scope must never stay reachable from the dispatcher.
  unlink(*impl_);
}

void ScopedSigAction::rollback() {
  Impl& impl = *impl_;
  const bool onTop = impl.linked && _g_scope_sig_action_impl == &impl;
  restore(impl, impl.linked && !onTop);
  if (!impl.function) return;
  unlink(impl);
  impl.function = nullptr;
  if (!onTop) throw std::logic_error("free block not on the top");
}

}  // namespace tolvkit::process
