// How the daemon hears that the network as a whole comes or goes: a watch that calls a function
// with reachability flags whenever they change, one call at a time, on a thread of the watch's
// own. The steps mirror how such a watch is set up and torn down (create, register the callback,
// schedule, unschedule), so that each can fail and be reported on its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace Platform {

// Reachability flags passed to the callback.
constexpr uint32_t kReachable = 2;           // a route to the network exists
constexpr uint32_t kConnectionRequired = 4;  // ... but a connection must be set up first

class ReachabilityWatch {
 public:
  // Called with the watch, the new flags and the context given at registration.
  using Callback = void (*)(ReachabilityWatch* watch, uint32_t flags, void* context);

  // Stops delivery (as unschedule) and releases what the watch holds.
  virtual ~ReachabilityWatch();

  // Registers the function the watch calls; before schedule. False when it cannot be registered.
  virtual bool setCallback(Callback callback, void* context) = 0;
  // Starts watching on a thread of its own, named after `label`; the callback runs there, one call
  // at a time, only when the flags differ from the last ones seen (the flags at schedule count as
  // seen). False when the watch cannot start; nothing runs then.
  virtual bool schedule(const std::string& label) = 0;
  // Stops watching and joins the thread; no call runs after it returns. Must not be called from
  // the callback. False when the watch cannot be stopped cleanly; true when it was not scheduled.
  virtual bool unschedule() = 0;
};

class Reachability {
 public:
  virtual ~Reachability();

  // A watch of the network as a whole (the address 0.0.0.0), not yet scheduled; null when the
  // system refuses one. Safe from any thread; the watch belongs to the caller and is used by one
  // thread at a time.
  virtual std::unique_ptr<ReachabilityWatch> createForNetwork() const = 0;
};

// The system's watch source (SystemConfiguration on macOS; a netlink listener over the link,
// IPv4 address and IPv4 route groups on Linux, which never reports kConnectionRequired). Stateless.
const Reachability& systemReachability();

// The source in use: the system's unless a test installed another.
const Reachability& currentReachability();

// Installs `reachability` for the whole process (nullptr restores the system's) and returns the
// previously installed test source (nullptr when it was the system's). The swap is atomic; the
// caller keeps `reachability` alive until it is replaced. Meant for tests only.
const Reachability* setReachabilityForTesting(const Reachability* reachability);

}  // namespace Platform
