#include "end_watch.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

namespace DedupEngine::Worker {

namespace {
constexpr std::chrono::seconds kPeerLookPeriod{1};
}  // namespace

bool peerGone(int fd) {
  if (fd < 0) return true;
  char byte = 0;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

struct EndWatch::Impl {
  Impl(SignalFn onSignal, GoneFn onClientsGone)
      : signals(io, SIGTERM, SIGINT),
        timer(io),
        onSignal(std::move(onSignal)),
        onClientsGone(std::move(onClientsGone)) {}

  void lookAtPeers() {
    timer.expires_after(kPeerLookPeriod);
    timer.async_wait([this](const boost::system::error_code& error) {
      if (error) return;
      if (everyPeerGone()) onClientsGone();
      lookAtPeers();
    });
  }

  // True once for each watched list whose peers have all gone.
  bool everyPeerGone() {
    // Held while the sockets are read, so that a guard that ends meanwhile waits before its
    // caller closes them.
    const std::lock_guard<std::mutex> lock(mutex);
    if (peers.empty() || reported) return false;
    reported = std::all_of(peers.begin(), peers.end(), peerGone);
    return reported;
  }

  boost::asio::io_context io;
  boost::asio::signal_set signals;
  boost::asio::steady_timer timer;
  SignalFn onSignal;
  GoneFn onClientsGone;
  std::mutex mutex;
  std::vector<int> peers;
  bool reported = false;
  std::thread thread;
};

EndWatch::EndWatch(SignalFn onSignal, GoneFn onClientsGone)
    : impl_(std::make_unique<Impl>(std::move(onSignal), std::move(onClientsGone))) {
  impl_->signals.async_wait([impl = impl_.get()](const boost::system::error_code& error, int signal) {
    if (!error) impl->onSignal(signal);
  });
  impl_->lookAtPeers();
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

EndWatch::~EndWatch() {
  impl_->io.stop();
  impl_->thread.join();
}

std::unique_ptr<EndWatch::Peers> EndWatch::watchPeers(std::vector<int> sockets) {
  {
    const std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->peers = std::move(sockets);
    impl_->reported = false;
  }
  return std::make_unique<Peers>(this);
}

EndWatch::Peers::~Peers() {
  const std::lock_guard<std::mutex> lock(watch_->impl_->mutex);
  watch_->impl_->peers.clear();
  watch_->impl_->reported = false;
}

}  // namespace DedupEngine::Worker
