// The intake's cap on one user's connections, met by a plain user's real connections to a real server.
#include <korvi-daemon/ipc/request_intake.h>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <korvi-daemon/ipc/domain_ipc.h>
#include <tolvkit/testing/machine_needs.h>
#include <tolvkit/testing/other_user.h>
#include <tolvkit/testing/temp_dir.h>

namespace {

using DomainIpc::IntakeBounds;
using DomainIpc::IpcClient;
using DomainIpc::IpcServer;
using DomainIpc::RequestIntake;
using std::chrono::milliseconds;

// A user sends the cap's worth of requests and then one more, the earlier ones either hung up on without reading
// their replies or still held open. Those hung up on no longer count as the user's connections: the last request is
// taken beside them and every request is still handed out. Those held open keep the last one out.
TEST(RequestIntakeTest, ConnectionsAUserHungUpOnNoLongerCountAgainstItsCap) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot);  // the sender is a plain user: root's connections are never capped
  struct Case {
    const char* what;
    bool hangUp;
    size_t handedOut;
    size_t refused;
  };
  const Case cases[] = {
      {"the earlier senders hung up", true, DomainIpc::kConnectionsPerPeer + 1, 0},
      {"the earlier senders hold their connections", false, DomainIpc::kConnectionsPerPeer, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tolvkit::testing::TempDir dir(tolvkit::testing::folderEveryUserEnters());
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string path = dir.file("daemon.sock");
    IpcServer server;
    ASSERT_EQ(server.open(path, 0666), 0);
    RequestIntake intake(server, IntakeBounds{milliseconds(5000), milliseconds(5000), DomainIpc::kConnectionsPerPeer},
                         [](const tolvkit::platform::PeerIdentity&) { return size_t{1024}; });

    // The sender tells when every connection waits in the server's backlog, so the intake meets them all in one
    // pump, and keeps what it holds open until the intake has looked.
    int ready[2] = {-1, -1};
    int looked[2] = {-1, -1};
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(looked), 0);
    int sent = -1;
    std::thread sender([&] {
      sent = tolvkit::testing::runAsNobody([&] {
        std::vector<std::unique_ptr<IpcClient>> held;
        for (size_t i = 0; i <= DomainIpc::kConnectionsPerPeer; ++i) {
          auto client = std::make_unique<IpcClient>();
          if (client->connect(path) != 0 || client->send(R"({"action": "get_status"})") != 0) return 1;
          if (!c.hangUp || i == DomainIpc::kConnectionsPerPeer) held.push_back(std::move(client));
        }
        char byte = 0;
        return ::write(ready[1], "r", 1) == 1 && ::read(looked[0], &byte, 1) == 1 ? 0 : 2;
      });
      ::close(ready[1]);  // a sender that failed ends the wait below too
    });
    char byte = 0;
    const bool wentAhead = ::read(ready[0], &byte, 1) == 1;
    const RequestIntake::Pumped pumped = intake.pump();
    size_t handedOut = 0;
    while (std::optional<DomainIpc::ReceivedRequest> request = intake.next()) {
      EXPECT_EQ(request->text(), R"({"action": "get_status"})");
      ++handedOut;
    }
    EXPECT_EQ(::write(looked[1], "l", 1), 1);
    sender.join();
    for (const int fd : {ready[0], looked[0], looked[1]}) ::close(fd);

    ASSERT_TRUE(wentAhead);
    EXPECT_EQ(sent, 0);
    EXPECT_EQ(pumped.refused, c.refused);
    EXPECT_EQ(handedOut, c.handedOut);
    EXPECT_EQ(intake.openConnections(), 0u);
  }
}

}  // namespace
