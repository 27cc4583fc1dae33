// A real nats-server child for one test: 127.0.0.1, TLS with a given certificate, optionally
// refusing clients without a token. Started by the constructor (ephemeral port unless one is
// given, so a test can bring a stopped server back on the same port), stopped by stop() or
// the destructor. Failures of the helper raise std::runtime_error.
#pragma once

#include <memory>
#include <string>

#include <tolvkit/testing/temp_dir.h>

namespace tolvkit::process {
class SubProcess;
}

namespace tolvkit::testing {

class NatsServer {
 public:
  struct Options {
    std::string certFile;  // PEM server certificate (for 127.0.0.1)
    std::string keyFile;   // its PEM key
    std::string token;     // empty: no authorization
    int port = 0;          // 0: ephemeral
  };

  // The server program, or "" when it is not installed (tests skip with TOLVKIT_SKIP_UNLESS(Need::kNatsServer)).
  static std::string program();

  explicit NatsServer(const Options& options);
  ~NatsServer();
  NatsServer(const NatsServer&) = delete;
  NatsServer& operator=(const NatsServer&) = delete;

  int port() const { return port_; }
  void stop();

 private:
  TempDir dir_;
  std::unique_ptr<tolvkit::process::SubProcess> child_;
  int port_ = 0;
};

}  // namespace tolvkit::testing
