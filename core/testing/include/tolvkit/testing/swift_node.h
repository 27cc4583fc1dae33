// A real one-node OpenStack Swift for one test (testing/swift-node): memcached and Debian's
// account, container, object and proxy servers with tempauth, a one-node ring and storage in
// a temporary folder (owned by the "swift" user when the test runs as root), every port
// chosen free at start. The constructor returns once the proxy hands out a token and the
// container exists; stop() or the destructor ends every server. The node also ends when the
// test process dies. Failures of the helper raise std::runtime_error.
#pragma once

#include <memory>
#include <string>

#include <tolvkit/testing/temp_dir.h>

namespace tolvkit::process {
class SubProcess;
}

namespace tolvkit::testing {

class SwiftNode {
 public:
  // What of the Debian packages is not installed, "" when all are. scripts/install-deps.sh installs them: a test
  // fails when one is missing.
  static std::string missing();

  explicit SwiftNode(const std::string& container = "korvi-test");
  ~SwiftNode();
  SwiftNode(const SwiftNode&) = delete;
  SwiftNode& operator=(const SwiftNode&) = delete;

  // "http://127.0.0.1:<port>/v1/AUTH_test", no trailing "/".
  const std::string& storageUrl() const { return storageUrl_; }
  // A tempauth token for storageUrl().
  const std::string& token() const { return token_; }
  const std::string& container() const { return container_; }
  void stop();

 private:
  TempDir dir_;
  std::unique_ptr<tolvkit::process::SubProcess> child_;
  std::string storageUrl_;
  std::string token_;
  std::string container_;
};

}  // namespace tolvkit::testing
