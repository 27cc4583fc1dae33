#include <korvi-daemon/ipc/domain_ipc.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <korvi-daemon/ipc/message_terminator.h>
#include <tolvkit/platform/peer_credentials.h>
#include <tolvkit/process/scoped_sig_action.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/machine_needs.h>
#include <tolvkit/testing/other_user.h>
#include <tolvkit/testing/temp_dir.h>

namespace {

using DomainIpc::IpcClient;
using DomainIpc::IpcServer;
using DomainIpc::kMessageTerminator;
using std::chrono::milliseconds;

const std::string kTerm(kMessageTerminator);

// Both ends of a connected Unix stream socket, closed at the end.
class SocketPair {
 public:
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0); }
  ~SocketPair() {
    closeWriter();
    ::close(fds_[0]);
  }
  int reader() const { return fds_[0]; }
  int writer() const { return fds_[1]; }
  void write(const std::string& bytes) const {
    ASSERT_EQ(::write(fds_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Until the reader has taken every byte written so far out of the socket, or has finished.
  void awaitDrained(const std::future<int>& reading) const {
    int pending = 1;
    while (::ioctl(fds_[0], FIONREAD, &pending) == 0 && pending > 0 &&
           reading.wait_for(milliseconds(0)) != std::future_status::ready) {
      std::this_thread::yield();
    }
  }
  void closeWriter() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
};

// A path of exactly `bytes` bytes inside `dir`.
std::string pathOfLength(const tolvkit::testing::TempDir& dir, size_t bytes) {
  const std::string base = dir.path() + "/";
  return base + std::string(bytes - base.size(), 's');
}

// SIGPIPE of a write to a peer that went away arrives as EPIPE, as in every program of the channel.
class IgnoreSigPipe {
 public:
  IgnoreSigPipe() : action_({SIGPIPE}, [](int) {}) {}

 private:
  tolvkit::process::ScopedSigAction action_;
};

TEST(DomainIpcTest, ReceiveFramesOnTheFirstTerminator) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;  // each written once the reader has taken the one before
    bool closeAfter;
    std::string before;  // what `out` holds before recv
    int result;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"terminator split across reads", {"{\"a\":1}^^47", "13*8209^^"}, false, "", 0, "{\"a\":1}"},
      {"bytes after it dropped", {"first" + kTerm + "second" + kTerm}, false, "", 0, "first"},
      {"text holding it is cut there", {"a" + kTerm + "bc" + kTerm}, false, "", 0, "a"},
      {"close before a terminator keeps the partial text", {"partial", " text"}, true, "", -1, "partial text"},
      {"recv appends", {"new" + kTerm}, false, "old:", 0, "old:new"},
      {"empty message", {kTerm}, false, "", 0, ""},
  };
  for (const Case& c : cases) {
    SocketPair pair;
    std::string out = c.before;
    auto received = std::async(std::launch::async, [&] { return IpcClient::recv(pair.reader(), out); });
    for (const std::string& chunk : c.chunks) {
      pair.write(chunk);
      pair.awaitDrained(received);
    }
    if (c.closeAfter) pair.closeWriter();
    EXPECT_EQ(received.get(), c.result) << c.name;
    EXPECT_EQ(out, c.out) << c.name;
  }
}

TEST(DomainIpcTest, ReceiveRefusesATextOverTheCap) {
  IgnoreSigPipe ignore;
  for (const size_t size : {DomainIpc::kMaxMessageBytes, DomainIpc::kMaxMessageBytes + 1}) {
    SocketPair pair;
    const std::string text(size, 'x');
    auto sent = std::async(std::launch::async, [&] { return IpcClient::send(pair.writer(), text); });
    std::string out;
    const int result = IpcClient::recv(pair.reader(), out);
    if (size <= DomainIpc::kMaxMessageBytes) {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(out.size(), size);
      EXPECT_EQ(sent.get(), 0);
    } else {
      EXPECT_EQ(result, -1) << "a text of " << size << " bytes was taken";
      ::shutdown(pair.reader(), SHUT_RDWR);
      sent.get();
    }
  }
}

// A program of the channel that leaves SIGPIPE at its default (the desktop app, a tool) must not die when
// its peer hangs up before the answer is written.
TEST(DomainIpcTest, WritingToAPeerThatHungUpFailsWithoutKillingTheWriter) {
  int fds[2];
  ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
  ::close(fds[1]);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    const int result = DomainIpc::IpcClient::send(fds[0], "{}", std::chrono::seconds(5));
    ::_exit(result == -1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  ::close(fds[0]);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
}

TEST(DomainIpcTest, ExchangeIsBoundInTime) {
  IgnoreSigPipe ignore;
  SocketPair pair;
  std::string out;
  // A client that sends nothing.
  EXPECT_EQ(IpcClient::recv(pair.reader(), out, milliseconds(100)), -1);
  // A client that never reads a reply larger than the socket's buffers.
  EXPECT_EQ(IpcClient::send(pair.reader(), std::string(8 << 20, 'r'), milliseconds(100)), -1);
  // The abort flag ends a wait as well.
  const std::atomic<bool> abort{true};
  EXPECT_EQ(IpcClient::recv(pair.reader(), out, &abort, std::chrono::seconds(30)), -1);
}

TEST(DomainIpcTest, DescriptorsAbove1024AreServed) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlimit saved = limit;
  if (limit.rlim_cur < 1200) {
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 1200);
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur < 1200) {
    TOLVKIT_SKIP_FOR("descriptors",
                     "the descriptor limit stays below 1200 (hard limit " + std::to_string(limit.rlim_max) + ")");
  }
  SocketPair pair;
  const int high = ::fcntl(pair.reader(), F_DUPFD, 1100);
  ASSERT_GE(high, 1100);
  pair.write("late" + kTerm);
  EXPECT_TRUE(IpcClient::isReady(high));
  std::string out;
  EXPECT_EQ(IpcClient::recv(high, out, milliseconds(2000)), 0);
  EXPECT_EQ(out, "late");
  ::close(high);
  ::setrlimit(RLIMIT_NOFILE, &saved);
}

TEST(DomainIpcTest, RequestAndLargeReplyOverARealServer) {
  tolvkit::testing::TempDir dir;
  const std::string path = dir.file("daemon.sock");
  IpcServer server;
  ASSERT_EQ(server.open(path), 0);
  // Larger than the socket's buffers: the sender goes on after short writes.
  const std::string reply = std::string(3 << 20, 'y') + "\n";
  auto served = std::async(std::launch::async, [&] {
    tolvkit::platform::PeerIdentity peer;
    if (!server.isReady()) return std::string("not ready");
    const int fd = server.accept(&peer);
    if (fd < 0) return std::string("accept failed");
    std::string request;
    const int got = IpcClient::recv(fd, request);
    const int sent = IpcClient::send(fd, reply);
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    return request + "|" + std::to_string(got) + std::to_string(sent) + "|" + std::to_string(peer.uid) + "," +
           std::to_string(peer.pid);
  });
  IpcClient client;
  ASSERT_EQ(client.connect(path), 0);
  ASSERT_EQ(client.send("{\"action\":\"get_status\"}\n"), 0);
  std::string answer;
  ASSERT_EQ(client.recv(answer), 0);
  client.close();
  EXPECT_EQ(answer, reply);
  EXPECT_EQ(served.get(),
            "{\"action\":\"get_status\"}\n|00|" + std::to_string(::geteuid()) + "," + std::to_string(::getpid()));
}

TEST(DomainIpcTest, OpenAndCloseManageTheSocketFile) {
  tolvkit::testing::TempDir dir;
  const std::string stale = dir.file("stale.sock");
  tolvkit::testing::writeFile(stale, "left by a crashed run");
  IpcServer server;
  ASSERT_EQ(server.open(stale), 0);
  EXPECT_TRUE(std::filesystem::is_socket(stale));
  server.close();
  EXPECT_FALSE(std::filesystem::exists(stale));

  EXPECT_EQ(server.open(""), -1);
  EXPECT_EQ(server.open(pathOfLength(dir, DomainIpc::kMaxSocketPathBytes + 1)), -1);
  EXPECT_EQ(server.open(dir.file("missing/folder.sock")), -1);

  // Closed: nothing waits, nothing is accepted, at once.
  EXPECT_FALSE(server.isReady());
  EXPECT_EQ(server.accept(), -1);
  server.close();
}

TEST(DomainIpcTest, ClientCutsAPathOver103Bytes) {
  tolvkit::testing::TempDir dir;
  const std::string longest = pathOfLength(dir, DomainIpc::kMaxSocketPathBytes);
  IpcServer server;
  ASSERT_EQ(server.open(longest), 0);
  IpcClient client;
  EXPECT_EQ(client.connect(longest + "-beyond"), 0);
  const int accepted = server.accept();
  EXPECT_GE(accepted, 0);
  ::close(accepted);
  IpcClient nowhere;
  EXPECT_EQ(nowhere.connect(dir.file("none.sock")), -1);
  EXPECT_EQ(nowhere.send("x"), -1);
}

// A folder every user may add names to, as the shared temporary folder (mode 01777), in `dir`.
std::string sharedFolderIn(const tolvkit::testing::TempDir& dir) {
  const std::string shared = dir.file("tmp");
  EXPECT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  EXPECT_EQ(::mkdir(shared.c_str(), 0700), 0);
  EXPECT_EQ(::chmod(shared.c_str(), 01777), 0);
  return shared;
}

// Leaves the socket of a server that ended without removing it (nothing listens) at `path`; false when it cannot.
bool leaveStaleSocket(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return bound;
}

// A local user's server at `path`, listening from construction until destruction (needs root).
class NobodyServer {
 public:
  explicit NobodyServer(const std::string& path) {
    int ready[2];
    int release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) throw std::runtime_error("pipe");
    child_ = ::fork();
    if (child_ < 0) throw std::runtime_error("fork");
    if (child_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      if (::setgid(tolvkit::testing::kNobodyId) != 0 || ::setuid(tolvkit::testing::kNobodyId) != 0) ::_exit(2);
      IpcServer squatter;
      if (squatter.open(path) != 0) ::_exit(3);
      char byte = 'r';
      if (::write(ready[1], &byte, 1) != 1) ::_exit(4);
      if (::read(release[0], &byte, 1) < 0) ::_exit(5);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char byte = 0;
    const bool started = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    if (!started) {
      end();
      throw std::runtime_error("the unprivileged server did not start");
    }
  }
  ~NobodyServer() { end(); }
  NobodyServer(const NobodyServer&) = delete;
  NobodyServer& operator=(const NobodyServer&) = delete;
  // The child's exit status once released; -1 when it ended otherwise.
  int end() {
    if (child_ <= 0) return status_;
    ::close(release_);
    int status = 0;
    if (::waitpid(child_, &status, 0) == child_ && WIFEXITED(status)) status_ = WEXITSTATUS(status);
    child_ = -1;
    return status_;
  }

 private:
  pid_t child_ = -1;
  int release_ = -1;
  int status_ = -1;
};

TEST(DomainIpcTest, ClientRefusesAServerOfAnotherUser) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot);  // to run a server as another, unprivileged user
  tolvkit::testing::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  const std::string path = dir.file("squatted.sock");
  // A local user squatting the daemon's path.
  NobodyServer squatter(path);
  IpcClient client;
  EXPECT_EQ(client.connect(path), -1);
  EXPECT_EQ(squatter.end(), 0);
}

// Whether `server` takes a connection at `path` and receives what it sends; connections that send nothing (a
// server's look at the path) are let go.
bool servesAt(IpcServer& server, const std::string& path) {
  IpcClient client;
  if (client.connect(path) != 0 || client.send("ping") != 0) return false;
  for (int accepted = 0; accepted < 3 && server.isReady(); ++accepted) {
    const int fd = server.accept();
    std::string request;
    const bool got = fd >= 0 && IpcClient::recv(fd, request, milliseconds(2000)) == 0 && request == "ping";
    if (fd >= 0) ::close(fd);
    if (got) return true;
  }
  return false;
}

// The socket of a server that runs is never taken: a second server at its path fails and the first keeps
// serving. A stale socket, and a socket another user's server runs at (its clients would refuse it), are taken.
TEST(DomainIpcTest, ASocketAServerOfOursRunsAtIsNeverTaken) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot);  // for the other user's server
  tolvkit::testing::TempDir dir;
  const std::string shared = sharedFolderIn(dir);
  const std::string path = shared + "/backupd.sock";
  enum class At { kOurServer, kStaleSocket, kOtherUsersServer };
  const struct {
    const char* what;
    At at;
  } cases[] = {
      {"a server of ours that runs", At::kOurServer},
      {"a stale socket of ours", At::kStaleSocket},
      {"another user's server", At::kOtherUsersServer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    IpcServer first;
    std::unique_ptr<NobodyServer> others;
    if (c.at == At::kOurServer) {
      ASSERT_EQ(first.open(path), 0);
    }
    if (c.at == At::kOtherUsersServer) others = std::make_unique<NobodyServer>(path);
    if (c.at == At::kStaleSocket) {
      ASSERT_TRUE(leaveStaleSocket(path));
    }
    struct stat before {};
    ASSERT_EQ(::lstat(path.c_str(), &before), 0);

    IpcServer second;
    const int opened = second.open(path);
    struct stat after {};
    ASSERT_EQ(::lstat(path.c_str(), &after), 0);
    if (c.at == At::kOurServer) {
      EXPECT_EQ(opened, -1);
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_TRUE(servesAt(first, path));
    } else {
      EXPECT_EQ(opened, 0);
      EXPECT_NE(after.st_ino, before.st_ino);
      EXPECT_TRUE(servesAt(second, path));
    }
    if (others) {
      EXPECT_EQ(others->end(), 0);
    }
    second.close();
    std::filesystem::remove(path);
  }
  // Nothing is left beside the path: no temporary name, nothing set aside.
  EXPECT_TRUE(std::filesystem::is_empty(shared));
}

// The system cannot tell who is at the other end.
class UnknownPeers : public tolvkit::platform::PeerCredentials {
 public:
  std::optional<tolvkit::platform::PeerIdentity> peerOf(int) const override { return std::nullopt; }
  std::string administratorsGroup() const override { return "sudo"; }
};

TEST(DomainIpcTest, AnUnknownPeerIsServedNeitherWay) {
  tolvkit::testing::TempDir dir;
  const std::string path = dir.file("daemon.sock");
  IpcServer server;
  ASSERT_EQ(server.open(path), 0);
  IpcClient client;
  ASSERT_EQ(client.connect(path), 0);
  const UnknownPeers unknown;
  const tolvkit::platform::PeerCredentials* previous = tolvkit::platform::setPeerCredentialsForTesting(&unknown);
  tolvkit::platform::PeerIdentity peer;
  EXPECT_EQ(server.accept(&peer), -1);  // the connection is closed, not served as anyone
  std::string reply;
  EXPECT_EQ(client.recv(reply), -1);
  IpcClient second;
  EXPECT_EQ(second.connect(path), -1);  // nor is a server of unknown identity trusted
  tolvkit::platform::setPeerCredentialsForTesting(previous);
}

// The server's name is a fixed one in the shared temporary folder: a user who takes it again and again (with a
// folder, a file or a socket of its own) never keeps the server from it, and the socket there is the server's,
// with the mode asked for, from the moment it appears.
TEST(DomainIpcTest, AUserRacingForTheNameNeverKeepsItFromTheServer) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot);
  tolvkit::testing::TempDir dir;
  const std::string shared = sharedFolderIn(dir);
  const std::string path = shared + "/backupd.sock";
  const struct {
    const char* what;
    std::function<void()> take;
  } racers[] = {
      {"a folder", [&] { ::mkdir(path.c_str(), 0755); }},
      {"a file", [&] { ::close(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)); }},
      {"a socket", [&] { leaveStaleSocket(path); }},
  };
  for (const auto& racer : racers) {
    SCOPED_TRACE(racer.what);
    tolvkit::testing::NobodyLoop race(racer.take);
    for (int round = 0; round < 300; ++round) {
      IpcServer server;
      ASSERT_EQ(server.open(path, 0666), 0);
      struct stat st {};
      ASSERT_EQ(::lstat(path.c_str(), &st), 0);
      EXPECT_TRUE(S_ISSOCK(st.st_mode));
      EXPECT_EQ(st.st_uid, 0u);
      EXPECT_EQ(st.st_mode & 07777, 0666u);
      IpcClient client;
      ASSERT_EQ(client.connect(path), 0);
      const int accepted = server.accept();
      EXPECT_GE(accepted, 0);
      ::close(accepted);
      server.close();
    }
    EXPECT_EQ(race.stop(), 0);
    std::filesystem::remove_all(path);
  }
  // Only what held the name went aside, and only folders (files and sockets are removed).
  for (const auto& entry : std::filesystem::directory_iterator(shared)) {
    const std::string name = entry.path().filename().string();
    EXPECT_EQ(name.rfind("backupd.sock.set-aside-", 0), 0u) << name;
  }
}

}  // namespace
