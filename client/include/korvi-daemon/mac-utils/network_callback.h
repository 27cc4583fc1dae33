// Watches the network as a whole and logs each change of its reachability ("Network have changed,
// Network is active" or "... inactive", then the interface configuration to the "network_info"
// logger). It only logs: no daemon state changes and no thread is woken.
//
// One thread owns the object: it calls initialize, later finalize, once per initialize (the
// destructor finalizes what is still watched). The change lines come from the watch's own thread,
// one at a time. Set-up failures are logged, never thrown.
#pragma once

#include <memory>

namespace Platform {
class ReachabilityWatch;
}

class NetworkCallback {
 public:
  NetworkCallback();
  ~NetworkCallback();
  NetworkCallback(const NetworkCallback&) = delete;
  NetworkCallback& operator=(const NetworkCallback&) = delete;

  // Starts watching through Platform::currentReachability(). Logs "reachabilityRef is NULL" (and
  // watches nothing) when no watch is created, "set callback fail" and "set dispatch queue fail"
  // when those steps fail.
  void initialize();
  // Stops watching, joins the watch's thread and releases it; nothing without a watch. Logs
  // "unscheduled callback function fail" when the watch does not stop cleanly.
  void finalize();

 private:
  std::unique_ptr<Platform::ReachabilityWatch> reachability_;
};
