// The intake's bounds on one user, met by a plain user's real connections to a real server, pumped as the loop does.
#include <korvi-daemon/ipc/request_intake.h>

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <korvi-daemon/ipc/domain_ipc.h>
#include <korvi-daemon/testing/syslog_capture.h>
#include <tolvkit/testing/machine_needs.h>
#include <tolvkit/testing/open_file_limit.h>
#include <tolvkit/testing/other_user.h>
#include <tolvkit/testing/temp_dir.h>

namespace {

using DomainIpc::IntakeBounds;
using DomainIpc::IpcClient;
using DomainIpc::IpcServer;
using DomainIpc::RequestIntake;
using std::chrono::milliseconds;

constexpr size_t kCap = DomainIpc::kConnectionsPerPeer;
constexpr size_t kKeep = size_t{64} << 10;  // a plain user's room for one request
constexpr const char* kReply = R"({"status": "idle"})";

std::string requestOf(size_t bytes) {
  std::string text = R"({"action": "get_status", "pad": ")";
  text.append(bytes > text.size() + 2 ? bytes - text.size() - 2 : 0, 'x');
  return text + "\"}";
}

// The lowest descriptor number not in use: as an open-file limit, no descriptor more can be opened.
rlim_t noRoomLeft() {
  const int free = ::dup(0);
  ::close(free);
  return static_cast<rlim_t>(free);
}

// How many system log lines at `severity` `said` (its group 1 the count) matches, and their counts summed.
std::pair<size_t, size_t> saidCount(const std::vector<korvi::testing::ScopedSyslogCapture::Line>& lines, int severity,
                                    const std::regex& said) {
  size_t matching = 0;
  size_t count = 0;
  for (const auto& line : lines) {
    std::smatch match;
    if (line.priority % 8 != severity || !std::regex_search(line.message, match, said)) continue;
    ++matching;
    count += std::stoul(match[1].str());
  }
  return {matching, count};
}

// A plain user sends requests, the last one held open for its reply, the others hung up on at once without reading
// theirs or held open; root may send one after them. Whatever the user did, the intake holds at most the user's cap
// of connections and of bytes, root's request is handed out once taken, ahead of the user's queue, every one of the
// user's connections is either handed out or closed over the cap, and what was closed or failed is said in a couple
// of lines with its count, never in one per connection or try.
TEST(RequestIntakeTest, WhatOneUserHasWaitingIsBoundedWhateverItDidAfterSending) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot);  // the sender is a plain user: root's connections are never capped
  struct Case {
    const char* what;
    size_t sent;
    size_t bytes;  // of each request
    bool hangUp;   // all but the last
    bool rootToo;
    size_t pumpsWithoutDescriptors;  // before the ones that serve
    bool lastAnswered;
  };
  const Case cases[] = {
      // Eight requests whose replies the user never read, then its get_status to an idle daemon: answered, as the
      // eight have nowhere to send theirs.
      {"the earlier senders hung up", 1 + kCap, 30, true, false, 0, true},
      {"the earlier senders hold their connections", 1 + kCap, 30, false, false, 0, false},
      {"a flood of large requests hung up on", 200, 60000, true, true, 0, true},
      {"out of descriptors while connections wait", 4, 30, true, false, 20, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    korvi::testing::ScopedSyslogCapture syslog;
    ASSERT_TRUE(syslog.entered()) << syslog.refusal();
    tolvkit::testing::TempDir dir(tolvkit::testing::folderEveryUserEnters());
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string path = dir.file("daemon.sock");
    IpcServer server;
    ASSERT_EQ(server.open(path, 0666), 0);
    auto intake = std::make_unique<RequestIntake>(server, IntakeBounds{milliseconds(5000), milliseconds(5000), kCap},
                                                  [](const tolvkit::platform::PeerIdentity&) { return kKeep; });

    // Every connection of the user waits in the server's backlog before the intake meets any of them.
    int ready[2] = {-1, -1};
    ASSERT_EQ(::pipe(ready), 0);
    int sent = -1;
    std::thread sender([&] {
      sent = tolvkit::testing::runAsNobody([&] {
        std::vector<std::unique_ptr<IpcClient>> held;
        for (size_t i = 0; i < c.sent; ++i) {
          auto client = std::make_unique<IpcClient>();
          if (client->connect(path) != 0 || client->send(requestOf(c.bytes)) != 0) return 1;
          if (!c.hangUp || i + 1 == c.sent) held.push_back(std::move(client));
        }
        if (::write(ready[1], "r", 1) != 1) return 2;
        std::string reply;
        return held.back()->recv(reply) == 0 && reply == kReply ? 0 : 3;
      });
      ::close(ready[1]);  // a sender that failed ends the wait below too
    });
    char byte = 0;
    const bool wentAhead = ::read(ready[0], &byte, 1) == 1;
    IpcClient root;
    if (c.rootToo) {
      EXPECT_EQ(root.connect(path), 0);
      EXPECT_EQ(root.send(requestOf(30)), 0);
    }

    RequestIntake::Pumped total;
    const auto add = [&total](const RequestIntake::Pumped& pumped) {
      total.dropped += pumped.dropped;
      total.refused += pumped.refused;
      total.failedAccepts += pumped.failedAccepts;
    };
    if (c.pumpsWithoutDescriptors > 0) {
      ::syslog(LOG_INFO, "the log's connection opened while descriptors are left");
      const tolvkit::testing::ScopedOpenFileLimit noRoom(noRoomLeft());
      ASSERT_EQ(noRoom.refusal(), "");
      for (size_t i = 0; i < c.pumpsWithoutDescriptors; ++i) add(intake->pump());
      // Not one try per pump, let alone per connection waiting: it backs off.
      EXPECT_GE(total.failedAccepts, 1u);
      EXPECT_LT(total.failedAccepts, c.pumpsWithoutDescriptors);
      // A wait ends when accepting is due again, not at once for the connections still waiting; the burst of
      // failures that follows is said with its count below.
      constexpr size_t kWaits = 3;
      for (size_t i = 0; i < kWaits; ++i) {
        intake->wait(milliseconds(1000));
        add(intake->pump());
      }
      EXPECT_LE(total.failedAccepts, c.pumpsWithoutDescriptors + kWaits);
    }
    size_t maxOpen = 0;
    size_t maxHeld = 0;
    size_t nobodyHandedOut = 0;
    std::optional<size_t> nobodyBeforeRoot;
    for (size_t turn = 0; turn < 4 * c.sent; ++turn) {
      pollfd listening{server.descriptor(), POLLIN, 0};
      if (intake->openConnections() == 0 && ::poll(&listening, 1, 0) == 0) break;
      intake->wait(milliseconds(1000));
      add(intake->pump());
      maxOpen = std::max(maxOpen, intake->openConnections());
      maxHeld = std::max(maxHeld, intake->heldBytes());
      if (std::optional<DomainIpc::ReceivedRequest> request = intake->next()) {
        EXPECT_EQ(request->text(), requestOf(request->peer().uid == 0 ? 30 : c.bytes));
        if (request->peer().uid == 0) {
          nobodyBeforeRoot = nobodyHandedOut;
        } else {
          ++nobodyHandedOut;
        }
        IpcClient::send(request->fd(), kReply);
      }
    }
    intake.reset();
    sender.join();
    ::close(ready[0]);

    ASSERT_TRUE(wentAhead);
    EXPECT_EQ(sent, c.lastAnswered ? 0 : 3);
    const size_t peers = c.rootToo ? 2 : 1;
    EXPECT_LE(maxOpen, kCap + peers - 1);
    EXPECT_LE(maxHeld, (kCap + peers - 1) * kKeep);
    EXPECT_EQ(nobodyHandedOut + total.refused, c.sent);
    EXPECT_EQ(total.dropped, 0u);
    if (c.rootToo) {
      // Taken from the backlog behind the user's connections, in steps, then handed out next.
      ASSERT_TRUE(nobodyBeforeRoot.has_value());
      EXPECT_LE(*nobodyBeforeRoot, kCap);
      std::string reply;
      EXPECT_EQ(root.recv(reply), 0);
      EXPECT_EQ(reply, kReply);
    }
    const std::vector<korvi::testing::ScopedSyslogCapture::Line> said = syslog.take();
    const auto [refusedLines, refusedSaid] =
        saidCount(said, LOG_WARNING, std::regex("^([0-9]+) connections closed over their user's cap"));
    EXPECT_LE(refusedLines, 2u);
    EXPECT_EQ(refusedSaid, total.refused);
    const auto [failedLines, failedSaid] = saidCount(said, LOG_ERR, std::regex("^accept failed ([0-9]+) times"));
    EXPECT_LE(failedLines, 2u);
    EXPECT_EQ(failedSaid, total.failedAccepts);
  }
}

}  // namespace
