/*
 * Checks who may run which action and which parts of a reply each caller gets to see. The tests
 * drive a ServiceCommandDispatcher, or mayRun directly, with hand-made peer identities; the last
 * one takes them from a real socket instead. The fixture registers one counting handler under
 * several action names, so a change in the shared run count shows that a request got past the
 * rights check. Its access settings name a console file in a temporary directory, so the tests can
 * decide who owns it. Two tests need root, to change a file's owner or to lower a child's user id.
 */
#include <korvi-daemon/state/request_access.h>

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <json/value.h>

#include <korvi-daemon/ipc/domain_ipc.h>
#include <korvi-daemon/state/service_handler.h>
#include <korvi-daemon/utility/json_text.h>
#include <tolvkit/platform/peer_credentials.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/machine_needs.h>
#include <tolvkit/testing/temp_dir.h>

#include <korvi-daemon/testing/log_capture.h>

namespace {

using tolvkit::platform::PeerIdentity;

constexpr uint32_t kUnprivileged = 65534;  // nobody

uint32_t administratorsGid() {
  // getgrnam returns null when the machine has no such group, and its result may be overwritten by
  // the next lookup, so only the number is kept.
  const group* entry = ::getgrnam("sudo");
  return entry != nullptr ? entry->gr_gid : 27;
}

// Answers {"ran": <action>}, a connection with the account's e-mail and a proxy's address, port, user and
// password, and a page of the device's.
class EchoHandler : public ServiceHandler {
 public:
  // The counter is borrowed, so it must outlive the registered handler and its clones.
  explicit EchoHandler(int* runs, bool raise = false) : runs_(runs), raise_(raise) {}
  // The dispatcher serves each request on a clone that is then destroyed; the count survives
  // because the clones share one pointer.
  ServiceHandler* clone() const override { return new EchoHandler(runs_, raise_); }
  int handle(const Json::Value& request, Json::Value& reply) override {
    // Counted before anything can raise, so a failing run shows up as well.
    ++*runs_;
    reply["ran"] = request["action"];
    reply["connection"]["email"] = "ann@acme.example";
    reply["connection"]["proxy"]["username"] = "proxy-user";
    reply["connection"]["proxy"]["password"] = "proxy-pass";
    reply["connection"]["proxy"]["url"] = "proxy.lan";
    reply["connection"]["proxy"]["port"] = 3128;
    reply["url"] = "https://acme.korvi.example/portal/devices/345";
    // Raised only once the reply is full, which lets a test see what happens to the members
    // already written.
    if (raise_) throw std::runtime_error("status source gone");
    return 0;
  }

 private:
  int* runs_;
  bool raise_;
};

class RequestAccessTest : public ::testing::Test {
 protected:
  RequestAccessTest() {
    for (const char* action : {"get_status", "backup_now", "dump_auth", "clean_local", "generate_service_event",
                               "get_connection_info", "get_portal_link", "create_device", "logout"}) {
      // The dispatcher takes ownership of the raw pointer and deletes the handler itself.
      dispatcher_.addHandler(action, new EchoHandler(&runs_));
    }
    settings_.administratorsGroup = "sudo";
    settings_.consoleDevice = dir_.file("console");
    // The file belongs to whoever runs the tests, so under root it starts out as root's.
    tolvkit::testing::writeFile(settings_.consoleDevice, "");
    // Comes after both fields are filled: the dispatcher assigns the settings to a member of its
    // own, which later edits of settings_ do not reach.
    dispatcher_.setAccessSettings(settings_);
  }

  tolvkit::testing::TempDir dir_;
  AccessSettings settings_;
  ServiceCommandDispatcher dispatcher_;
  // Handlers hold this address. The constructor body registers them after all members are
  // initialised, so the 0 is in place before a request can run.
  int runs_ = 0;
};

TEST_F(RequestAccessTest, ActionsAreServedByTheCallersRights) {
  const PeerIdentity root{0, 0, 10};
  const PeerIdentity user{kUnprivileged, kUnprivileged, 11};
  // Has the same uid as the plain user and differs in the gid (and pid) alone, so being let
  // through must come from the group.
  const PeerIdentity admin{kUnprivileged, administratorsGid(), 12};
  struct Case {
    PeerIdentity caller;
    const char* action;
    bool served;
  };
  const std::vector<Case> cases = {
      {user, "get_status", true},     {user, "get_connection_info", true},
      {user, "backup_now", false},    {user, "logout", false},
      {user, "dump_auth", false},     {admin, "backup_now", true},
      {admin, "create_device", true}, {admin, "dump_auth", false},
      {admin, "clean_local", false},  {admin, "generate_service_event", false},
      {root, "dump_auth", true},      {root, "clean_local", true},
  };
  for (const Case& c : cases) {
    korvi::testing::LogCapture log;
    // The count runs on across cases, so each is compared with its own start: two served requests
    // take it from 0 to 2, and the refused backup_now must leave it at 2.
    const int before = runs_;
    Json::Value request;
    request["action"] = c.action;
    Json::Value reply;
    const int result = dispatcher_.handleRequest(request, reply, c.caller);
    const std::string label =
        std::string(c.action) + " by uid " + std::to_string(c.caller.uid) + " gid " + std::to_string(c.caller.gid);
    if (c.served) {
      EXPECT_EQ(result, 0) << label;
      EXPECT_EQ(runs_, before + 1) << label;
      EXPECT_EQ(reply["ran"], c.action) << label;
    } else {
      EXPECT_EQ(result, -1) << label;
      EXPECT_EQ(runs_, before) << label << ": a refused request ran";
      // Comparing the whole text also proves that nothing but the error object is in the reply.
      EXPECT_EQ(Helper::toJsonString(reply), R"({"error":{"code":7,"reason":"permission denied"}})") << label;
      EXPECT_TRUE(log.contains("uid " + std::to_string(c.caller.uid)) && log.contains(c.action)) << log.text();
    }
  }
}

// The owner of the console device counts as an administrator. The same identity is refused while
// root owns the file, accepted once it is handed over, and still kept from root-only actions.
TEST_F(RequestAccessTest, ConsoleUserIsAnAdministrator) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot);  // handing the console to another user
  const PeerIdentity user{kUnprivileged, kUnprivileged, 11};
  EXPECT_FALSE(mayRun(user, ActionAccess::kAdministrator, settings_));
  ASSERT_EQ(::chown(settings_.consoleDevice.c_str(), kUnprivileged, kUnprivileged), 0);
  EXPECT_TRUE(mayRun(user, ActionAccess::kAdministrator, settings_));
  EXPECT_FALSE(mayRun(user, ActionAccess::kRootOnly, settings_));
  // Takes away both ways of becoming an administrator: the console file is absent and the group
  // name cannot be resolved. Each must count as a plain no, even for a caller whose gid was enough
  // before.
  AccessSettings otherGroup = settings_;
  otherGroup.consoleDevice = dir_.file("absent");
  otherGroup.administratorsGroup = "no-such-group-here";
  EXPECT_FALSE(mayRun(PeerIdentity{kUnprivileged, administratorsGid(), 1}, ActionAccess::kAdministrator, otherGroup));
}

// The account's e-mail and the proxy's address, port, user name and password of get_status, and the
// portal links that name the device or the tenant, reach root only here (the console belongs to root);
// every other caller, administrators included, gets the members empty. Links to pages of no account stay.
TEST_F(RequestAccessTest, AccountDetailsOnlyForRootAndTheConsoleUser) {
  struct Case {
    PeerIdentity caller;
    bool shown;
  };
  const std::vector<Case> cases = {
      {PeerIdentity{0, 0, 3}, true},
      {PeerIdentity{kUnprivileged, kUnprivileged, 3}, false},
      {PeerIdentity{kUnprivileged, administratorsGid(), 3}, false},
  };
  Json::Value request;
  request["action"] = "get_status";
  for (const Case& c : cases) {
    const std::string label = "uid " + std::to_string(c.caller.uid) + " gid " + std::to_string(c.caller.gid);
    Json::Value reply;
    ASSERT_EQ(dispatcher_.handleRequest(request, reply, c.caller), 0) << label;
    const Json::Value& connection = reply["connection"];
    EXPECT_EQ(connection["email"], c.shown ? "ann@acme.example" : "") << label;
    EXPECT_EQ(connection["proxy"]["username"], c.shown ? "proxy-user" : "") << label;
    EXPECT_EQ(connection["proxy"]["password"], c.shown ? "proxy-pass" : "") << label;
    EXPECT_EQ(connection["proxy"]["url"], c.shown ? "proxy.lan" : "") << label;
    // A withheld port becomes 0 and not an empty string, so the member keeps its JSON type.
    EXPECT_EQ(connection["proxy"]["port"], c.shown ? 3128 : 0) << label;

    // The flag marks pages tied to no account. The handler returns the same link each time, so the
    // request alone decides: a missing subaction, or one that is an array holding "help", is
    // withheld like the named device pages.
    const std::pair<const char*, bool> links[] = {
        {R"({"action":"get_portal_link","subaction":"restore_portal"})", false},
        {R"({"action":"get_portal_link","subaction":"web_console"})", false},
        {R"({"action":"get_portal_link"})", false},
        {R"({"action":"get_portal_link","subaction":["help"]})", false},
        {R"({"action":"get_portal_link","subaction":"help"})", true},
        {R"({"action":"get_portal_link","subaction":"subscription"})", true},
    };
    for (const auto& [link, accountFree] : links) {
      Json::Value portal;
      ASSERT_EQ(dispatcher_.handleRequest(Helper::fromJsonString(link), portal, c.caller), 0) << label << link;
      EXPECT_EQ(portal["url"], c.shown || accountFree ? "https://acme.korvi.example/portal/devices/345" : "")
          << label << link;
    }
  }

  // A handler that raises after filling the reply: the reply is still sent, without them.
  ServiceCommandDispatcher raising;
  // This dispatcher is given no access settings; get_status is open to any user, so the handler
  // still runs and raises.
  raising.addHandler("get_status", new EchoHandler(&runs_, true));
  Json::Value partial;
  EXPECT_EQ(raising.handleRequest(request, partial, PeerIdentity{kUnprivileged, kUnprivileged, 3}), -1);
  // The harmless member is still there, so the reply was stripped member by member and not thrown
  // away.
  EXPECT_EQ(partial["ran"], "get_status");
  EXPECT_EQ(partial["connection"]["email"], "");
  EXPECT_EQ(partial["connection"]["proxy"]["username"], "");
  EXPECT_EQ(partial["connection"]["proxy"]["password"], "");
  EXPECT_EQ(partial["connection"]["proxy"]["url"], "");
}

// Over the real socket: children that drop to an unprivileged uid, with and without the
// administrators' group, send one request each; the server judges them by the kernel's word.
TEST_F(RequestAccessTest, PeersOverTheSocketAreJudgedByTheirKernelIdentity) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot);  // to drop children to an unprivileged uid
  // The child runs under another uid and must be able to pass through the directory to reach the
  // socket.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  const std::string path = dir_.file("daemon.sock");
  DomainIpc::IpcServer server;
  // Opened before the fork, so the child can connect at once without retrying.
  ASSERT_EQ(server.open(path), 0);
  // Connecting to a Unix socket needs write permission on its file.
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  struct Case {
    uint32_t gid;
    const char* action;
    bool served;
  };
  const std::vector<Case> cases = {
      {kUnprivileged, "backup_now", false},
      {administratorsGid(), "backup_now", true},
      {kUnprivileged, "get_status", true},
      {administratorsGid(), "dump_auth", false},
  };
  for (const Case& c : cases) {
    const std::string request = std::string(R"({"action":")") + c.action + "\"}\n";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The order matters: after setuid the process may no longer change its groups. Clearing the
      // supplementary groups inherited from root leaves the gid alone to decide.
      if (::setgroups(0, nullptr) != 0 || ::setgid(c.gid) != 0 || ::setuid(kUnprivileged) != 0) ::_exit(2);
      DomainIpc::IpcClient client;
      std::string reply;
      // Exit codes tell the outcomes apart: 0 served, 1 refused, 2 rights not dropped, 3 exchange
      // failed. _exit also keeps the child from running the test program's exit handlers.
      if (client.connect(path) != 0 || client.send(request) != 0 || client.recv(reply) != 0) ::_exit(3);
      ::_exit(reply.find("permission denied") != std::string::npos ? 1 : 0);
    }
    PeerIdentity peer;
    ASSERT_TRUE(server.isReady());
    const int fd = server.accept(&peer);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(peer.uid, kUnprivileged);
    EXPECT_EQ(peer.gid, c.gid);
    EXPECT_EQ(peer.pid, child);
    std::string text;
    ASSERT_EQ(DomainIpc::IpcClient::recv(fd, text), 0);
    Json::Value reply;
    EXPECT_EQ(dispatcher_.handleRequest(Helper::fromJsonString(text), reply, peer), c.served ? 0 : -1) << c.action;
    // Must come before waitpid: the child is waiting for this reply, so waiting for its end first
    // would block both.
    EXPECT_EQ(DomainIpc::IpcClient::send(fd, reply.toStyledString()), 0);
    ::close(fd);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    // A code of 2 or 3 matches neither expected value, so a broken child cannot pass for a
    // refusal.
    EXPECT_EQ(WEXITSTATUS(status), c.served ? 0 : 1) << c.action << " gid " << c.gid;
  }
}

}  // namespace
