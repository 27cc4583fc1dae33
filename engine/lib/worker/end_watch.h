// What ends a worker while its io thread may be held: SIGTERM and SIGINT, and, while the io thread
// waits in a call that may take minutes (the first stream's repository load, which retries a cloud
// that does not answer), the loss of every client of the worker. A thread of its own watches both
// and reports them through the callbacks, on that thread; the worker then cuts its retries short
// and posts its orderly end to the io thread.
//
// Thread-safety: watchPeers and the guard it returns may be used from any thread; the callbacks
// run on the watch thread only, never after the destructor returned. The destructor stops the
// thread and waits for it.
#pragma once

#include <functional>
#include <memory>
#include <vector>

namespace DedupEngine::Worker {

class EndWatch {
 public:
  using SignalFn = std::function<void(int signal)>;
  using GoneFn = std::function<void()>;

  // Takes SIGTERM and SIGINT for the process from now on.
  EndWatch(SignalFn onSignal, GoneFn onClientsGone);
  ~EndWatch();
  EndWatch(const EndWatch&) = delete;
  EndWatch& operator=(const EndWatch&) = delete;

  // While the guard lives, the watch looks every second at the peers of `sockets` (connected
  // stream sockets the caller keeps open for the guard's life) and reports, once, when every one
  // of them has gone. An empty list watches nothing.
  class Peers {
   public:
    explicit Peers(EndWatch* watch) : watch_(watch) {}
    ~Peers();
    Peers(const Peers&) = delete;
    Peers& operator=(const Peers&) = delete;

   private:
    EndWatch* watch_;
  };
  std::unique_ptr<Peers> watchPeers(std::vector<int> sockets);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Whether the peer of a connected stream socket has gone (closed or reset), taking none of what it
// sent; -1 counts as gone.
bool peerGone(int fd);

}  // namespace DedupEngine::Worker
