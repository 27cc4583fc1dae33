/*
 * Runs a Swift node for a test in a child python3 process and keeps its storage URL and token. The
 * constructor checks the programs, prepares the folder, starts the child and polls for ready.json,
 * which carries both values; it returns only once they are read and otherwise throws. Stopping
 * goes through child_, which is empty afterwards, so a second stop does nothing.
 */
#include <tolvkit/testing/swift_node.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include <json/value.h>

#include <tolvkit/fmt/json.h>
#include <tolvkit/process/sub_process.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/leftover_sweep.h>

#include "server_child.h"

namespace tolvkit::testing {

namespace {

std::runtime_error swiftFailure(const std::string& what) { return std::runtime_error("swift node: " + what); }

}  // namespace

std::string SwiftNode::missing() {
  std::string absent;
  for (const char* program :
       {"/usr/bin/swift-proxy-server", "/usr/bin/swift-object-server", "/usr/bin/swift-container-server",
        "/usr/bin/swift-account-server", "/usr/bin/memcached", "/usr/bin/python3"}) {
    // Were only the last two absent, the result would be "/usr/bin/memcached, /usr/bin/python3";
    // an empty result means all can be executed.
    if (::access(program, X_OK) != 0) absent += std::string(absent.empty() ? "" : ", ") + program;
  }
  return absent;
}

SwiftNode::SwiftNode(const std::string& container) : container_(container) {
  const std::string absent = missing();
  if (!absent.empty()) throw swiftFailure("not installed: " + absent);
  // The servers' own user must reach the node's folder through this private one.
  if (::chmod(dir_.path().c_str(), 0711) != 0) throw swiftFailure("cannot open " + dir_.path() + " to the servers");
  const std::string folder = dir_.file("node");
  if (::mkdir(folder.c_str(), 0755) != 0) throw swiftFailure("cannot make " + folder);
  const std::string log = dir_.file("node.log");
  child_ = std::make_unique<tolvkit::process::SubProcess>(
      tolvkit::Path("/usr/bin/python3"),
      std::vector<std::string>{"-B", std::string(KORVI_SWIFT_NODE_DIR) + "/swift_node.py", folder, "--container",
                               container});
  child_->setStdOutput(tolvkit::Path(log), 0);
  child_->setStdError(tolvkit::Path(log), 0);
  markAsTestOwn(*child_);
  child_->forkBackground();
  // Real time, whatever clock a test installed: the servers live in real time.
  const std::string ready = folder + "/ready.json";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    if (::access(ready.c_str(), R_OK) == 0) {
      const Json::Value info = tolvkit::fmt::to_json(readFile(ready));
      storageUrl_ = info["storage_url"].asString();
      token_ = info["token"].asString();
      return;
    }
    // A child that ended early will not become ready, so this fails at once instead of using up
    // the 120 seconds.
    if (child_->waitNoHang() != 0) {
      child_.reset();
      throw swiftFailure("ended at start: " + readFile(log) + readFile(folder + "/servers.log"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The destructor does not run for a constructor that throws, so the child is ended here, before
  // its logs are read.
  stop();
  throw swiftFailure("not ready in time: " + readFile(log) + readFile(folder + "/servers.log"));
}

// Runs before the members are destroyed, so the child is gone before dir_ is.
SwiftNode::~SwiftNode() { stop(); }

void SwiftNode::stop() { stopServerChild(child_); }

}  // namespace tolvkit::testing
