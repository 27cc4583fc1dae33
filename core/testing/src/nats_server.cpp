#include <tolvkit/testing/nats_server.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <thread>

#include <tolvkit/process/sub_process.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/leftover_sweep.h>

#include "server_child.h"

namespace tolvkit::testing {

namespace {

std::runtime_error natsFailure(const std::string& what) { return std::runtime_error("nats-server: " + what); }

}  // namespace

std::string NatsServer::program() {
  for (const char* path : {"/usr/sbin/nats-server", "/usr/bin/nats-server", "/usr/local/bin/nats-server"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return "";
}

NatsServer::NatsServer(const Options& options) {
  const std::string binary = program();
  if (binary.empty()) throw natsFailure("not installed");
  const std::string config = dir_.file("server.conf");
  {
    std::ofstream out(config);
    // The handshake and sign-in windows (2 s and 3 s by default) are far beyond what a test means to check, and a
    // sanitized client on a busy machine can miss them, reconnecting where the test counts connections.
    out << "listen: \"127.0.0.1:" << (options.port > 0 ? options.port : -1) << "\"\n"
        << "tls {\n  cert_file: \"" << options.certFile << "\"\n  key_file: \"" << options.keyFile
        << "\"\n  timeout: 30\n}\n";
    if (!options.token.empty()) {
      out << "authorization {\n  token: \"" << options.token << "\"\n  timeout: 31\n}\n";
    }
  }
  const std::string log = dir_.file("server.log");
  child_ = std::make_unique<tolvkit::process::SubProcess>(tolvkit::Path(binary),
                                                          std::vector<std::string>{"-c", config, "-l", log});
  // Not the test's own output: a server left behind by a test that died would hold it open.
  child_->setStdOutput(tolvkit::Path(dir_.file("server.out")), 0);
  child_->setStdError(tolvkit::Path(dir_.file("server.out")), 0);
  markAsTestOwn(*child_);
  child_->forkBackground();
  // The server names its port in the log once it listens; real time, whatever clock a test installed.
  const std::regex listening(R"(Listening for client connections on 127\.0\.0\.1:(\d+))");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    std::smatch match;
    const std::string text = readFile(log);
    if (std::regex_search(text, match, listening)) {
      port_ = std::stoi(match[1]);
      return;
    }
    if (child_->waitNoHang() != 0) {
      child_.reset();
      throw natsFailure("ended at start: " + text);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop();
  throw natsFailure("did not start listening in time");
}

NatsServer::~NatsServer() { stop(); }

void NatsServer::stop() { stopServerChild(child_); }

}  // namespace tolvkit::testing
