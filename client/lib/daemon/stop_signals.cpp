#include <korvi-daemon/daemon/stop_signals.h>

#include <signal.h>

#include <set>

#include <tolvkit/process/scoped_sig_action.h>

namespace KorviDaemon {

namespace {

const std::set<int> kStopSignals = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

}  // namespace

StopSignals::StopSignals()
    // Flags 0: no SA_RESTART, so the wait for a client returns at once on a stop.
    : actions_(
          std::make_unique<tolvkit::process::ScopedSigAction>(kStopSignals, 0, [this](int) { stop_.store(true); })),
      pipe_(std::make_unique<tolvkit::process::ScopedSigAction>(std::set<int>{SIGPIPE}, [](int) {})),
      mask_(std::make_unique<tolvkit::process::ScopedSigAction>(kStopSignals, tolvkit::process::SIG_MASK_BLOCK)) {}

StopSignals::~StopSignals() {
  // A stop still pending in the mask is delivered to the handler before the actions go back.
  mask_.reset();
  pipe_.reset();
  actions_.reset();
}

bool StopSignals::waitOpen(const std::function<bool()>& wait) {
  const tolvkit::process::ScopedSigAction open(kStopSignals, tolvkit::process::SIG_MASK_UNBLOCK);
  // A signal pending while the mask was closed has run its handler by now.
  if (stopRequested()) return false;
  return wait();
}

}  // namespace KorviDaemon
