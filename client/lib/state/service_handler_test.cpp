/*
 * Tests the dispatcher's own behaviour apart from any real action: lookup, cloning, failures, what
 * is logged, and the fixed error numbers. A scripted handler writes a given reply and then returns
 * or raises as told, while a Tally outside it records clones and runs. Most tests ask as root, so
 * that the rights check does not get in the way of what they look at.
 */
#include <korvi-daemon/state/service_handler.h>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include <json/value.h>

#include <korvi-daemon/ipc/domain_ipc.h>
#include <korvi-daemon/state/client_error.h>
#include <korvi-daemon/utility/json_text.h>
#include <tolvkit/platform/peer_credentials.h>
#include <tolvkit/testing/temp_dir.h>

#include <korvi-daemon/testing/log_capture.h>

namespace {

using korvi::testing::LogCapture;
using tolvkit::platform::PeerIdentity;

constexpr uint32_t kNobody = 65534;
const PeerIdentity kRoot{0, 0, 1};

// What the handlers of one test saw: every instance made, every request served.
struct Tally {
  int clones = 0;
  // Addresses serve as marks only; the clones they belonged to are gone once the request ends.
  std::vector<const void*> servedBy;
};

// Serves with a given result after writing a given reply, or raises what it is told to.
class ScriptedHandler : public ServiceHandler {
 public:
  enum class Raise { kNothing, kJsonType, kStandard, kNonStandard };
  // The tally is borrowed and shared by all clones, so it must outlive the dispatcher's use of
  // them.
  ScriptedHandler(Tally* tally, int result, Json::Value reply, Raise raise = Raise::kNothing)
      : tally_(tally), result_(result), reply_(std::move(reply)), raise_(raise) {}

  ServiceHandler* clone() const override {
    ++tally_->clones;
    return new ScriptedHandler(tally_, result_, reply_, raise_);
  }
  int handle(const Json::Value& /*request*/, Json::Value& reply) override {
    tally_->servedBy.push_back(this);
    // Written before the switch, so a raising handler leaves a filled reply behind.
    reply = reply_;
    switch (raise_) {
      // Asking an array for a named member makes JsonCpp raise its own error type.
      case Raise::kJsonType: return Json::Value(Json::arrayValue)["member"].asInt();
      case Raise::kStandard: throw std::runtime_error("handler broke");
      // An int does not derive from std::exception, so it reaches the catch-all branch.
      case Raise::kNonStandard: throw 42;
      case Raise::kNothing: break;
    }
    return result_;
  }

 private:
  Tally* tally_;
  int result_;
  Json::Value reply_;
  Raise raise_;
};

Json::Value parse(const std::string& text) { return Helper::fromJsonString(text); }

TEST(ServiceDispatcherTest, RequestsWithoutARegisteredActionAreLoggedAndAnsweredNull) {
  struct Case {
    const char* request;
    const char* logged;
  };
  // Names match by exact case. A number or null is turned into text first, 5 into "5" and null
  // into an empty name, and then simply finds no handler; an array is turned down before its
  // members are looked at.
  const std::vector<Case> cases = {
      {R"({"action":"GET_STATUS"})", "No handler registered for action 'GET_STATUS'"},
      {R"({"action":5})", "No handler registered for action '5'"},
      {R"({"action":null})", "No handler registered for action ''"},
      {R"({})", "No action in request '{}"},
      {R"({"other":1})", "No action in request '{\"other\":1}'"},
      {R"([1,2])", "No action in request '[1,2]'"},
  };
  Tally tally;
  ServiceCommandDispatcher dispatcher;
  dispatcher.addHandler("get_status", new ScriptedHandler(&tally, 0, parse(R"({"status":1})")));
  for (const Case& c : cases) {
    LogCapture log;
    Json::Value reply;
    EXPECT_EQ(dispatcher.handleRequest(parse(c.request), reply, kRoot), -1) << c.request;
    // Unlike a refusal for lack of rights, these paths leave the reply untouched.
    EXPECT_TRUE(reply.isNull()) << c.request;
    EXPECT_TRUE(log.contains(c.logged)) << c.request << "\n" << log.text();
  }
  EXPECT_EQ(tally.clones, 0);
}

TEST(ServiceDispatcherTest, EachRequestRunsAFreshCloneOfTheLatestPrototype) {
  Tally first;
  Tally second;
  ServiceCommandDispatcher dispatcher;
  dispatcher.addHandler("get_status", new ScriptedHandler(&first, 0, parse(R"({"who":"first"})")));
  // Replaces the first handler under the same name, so the first tally must stay at zero.
  dispatcher.addHandler("get_status", new ScriptedHandler(&second, 0, parse(R"({"who":"second"})")));
  for (int i = 0; i < 2; ++i) {
    Json::Value reply;
    EXPECT_EQ(dispatcher.handleRequest(parse(R"({"action":"get_status"})"), reply, kRoot), 0);
    EXPECT_EQ(reply["who"], "second");
  }
  EXPECT_EQ(first.clones, 0);
  EXPECT_EQ(second.clones, 2);
  // Only the count is checked. The first clone is freed before the second is made, so both may
  // have had the same address.
  ASSERT_EQ(second.servedBy.size(), 2u);
}

TEST(ServiceDispatcherTest, FailingAndRaisingHandlersGiveMinusOneAndKeepTheirReply) {
  using Raise = ScriptedHandler::Raise;
  struct Case {
    const char* name;
    int result;
    Raise raise;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"negative result", -1, Raise::kNothing, "Failed to handle request"},
      {"JSON type error", 0, Raise::kJsonType, "Failed to handle request of action 'backup_now'"},
      {"standard exception", 0, Raise::kStandard, "handler broke"},
      {"non-standard exception", 0, Raise::kNonStandard, "unknown exception"},
  };
  // Returned in full by every case below, which shows that a failure does not wipe what the
  // handler wrote.
  const Json::Value error = parse(R"({"error":{"code":19}})");
  for (const Case& c : cases) {
    Tally tally;
    ServiceCommandDispatcher dispatcher;
    // Each case gets its own dispatcher and tally, so nothing carries over.
    dispatcher.addHandler("backup_now", new ScriptedHandler(&tally, c.result, error, c.raise));
    LogCapture log;
    Json::Value reply;
    EXPECT_EQ(dispatcher.handleRequest(parse(R"({"action":"backup_now"})"), reply, kRoot), -1) << c.name;
    EXPECT_EQ(reply, error) << c.name;
    EXPECT_TRUE(log.contains(c.logged)) << c.name << "\n" << log.text();
  }
  // An object or array cannot become a string, so the conversion raises before any handler is
  // looked up and the reply stays null.
  for (const char* request : {R"({"action":{"a":1}})", R"({"action":[1]})"}) {
    ServiceCommandDispatcher dispatcher;
    Json::Value reply;
    EXPECT_EQ(dispatcher.handleRequest(parse(request), reply, kRoot), -1) << request;
    EXPECT_TRUE(reply.isNull()) << request;
  }
}

// A peer that may not ask cannot fill the log or write a line of its own choosing: its refusal is
// logged first and alone, on one capped line with the action's line breaks escaped.
TEST(ServiceDispatcherTest, AnUnprivilegedPeersActionIsRefusedOnOneCappedEscapedLine) {
  Tally tally;
  ServiceCommandDispatcher dispatcher;
  dispatcher.addHandler("backup_now", new ScriptedHandler(&tally, 0, parse(R"({"status":1})")));
  const PeerIdentity nobody{kNobody, kNobody, 4242};
  const std::string forged = "\n2026/01/01 00:00:00 +0000 [INFO] forged line";
  // One name is unknown and carries 1048576 extra characters, the other is registered. Both get
  // the same refusal, so an unprivileged caller does not learn from the reply which actions exist.
  for (const std::string& action : {"no_such_action" + forged + std::string(1 << 20, 'z'), "backup_now" + forged}) {
    LogCapture log;
    Json::Value request(Json::objectValue);
    request["action"] = action;
    Json::Value reply;
    EXPECT_EQ(dispatcher.handleRequest(request, reply, nobody), -1);
    EXPECT_EQ(reply["error"]["reason"], "permission denied");
    const std::string text = log.text();
    // The single line break is the log line's own; a second would mean that the forged text had
    // started a line. Failure output is cut to 1000 characters because of the huge name.
    ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text.substr(0, 1000);
    EXPECT_NE(text.find("Permission denied: uid 65534 (pid 4242)"), std::string::npos) << text.substr(0, 1000);
    // Looks for a backslash followed by n, the escaped form, and not for a real line break.
    EXPECT_NE(text.find("\\n2026/01/01"), std::string::npos) << text.substr(0, 1000);
    EXPECT_LT(text.size(), 1024u);
  }
  // A refusal comes before the clone is made, so no handler instance ever existed.
  EXPECT_EQ(tally.clones, 0);
}

TEST(ServiceDispatcherTest, LoggedRequestsHideTheirSecrets) {
  ServiceCommandDispatcher dispatcher;
  LogCapture log;
  Json::Value reply;
  // Without an action the request itself is logged, which is the path under test. Secrets sit at
  // the top level and inside an array, so masking has to reach nested members.
  const Json::Value request = parse(
      R"({"user":"ann","password":"hunter2-horse","nested":[{"otp":"918273"},{"private_key":"-----BEGIN PRIVATE"}]})");
  EXPECT_EQ(dispatcher.handleRequest(request, reply, kRoot), -1);
  EXPECT_TRUE(log.contains("No action in request '{")) << log.text();
  // An ordinary value must still be readable; otherwise a log that dropped everything would pass
  // too.
  EXPECT_TRUE(log.contains("\"ann\"")) << log.text();
  for (const char* secret : {"hunter2-horse", "918273", "BEGIN PRIVATE"}) {
    EXPECT_FALSE(log.contains(secret)) << secret << "\n" << log.text();
  }
}

TEST(ServiceDispatcherTest, ClientErrorValuesAreFixed) {
  using namespace AgentBackup;
  // Renumbering any listed code fails here, so a change of value cannot slip in with a reordering
  // of the enum.
  const std::vector<std::pair<ClientError, int>> values = {
      {CLIENT_ERROR_LOCAL_SETUP, 3},   {CLIENT_ERROR_GENERAL, 4},        {CLIENT_ERROR_FORBIDDEN, 7},
      {CLIENT_ERROR_CERTIFICATE, 8},   {CLIENT_ERROR_DEVICE_REMOVED, 9}, {CLIENT_ERROR_TOKEN_NOT_FOUND, 10},
      {CLIENT_ERROR_UNAUTHORIZED, 15}, {CLIENT_ERROR_TIME_SKEW, 16},     {CLIENT_ERROR_ENCRYPTION_KEY_NOT_SET, 17},
      {CLIENT_ERROR_NO_KEY_PAIR, 18},  {CLIENT_ERROR_NO_CONNECTION, 19}, {CLIENT_ERROR_INVALID_BACKUP_ROLE, 25},
  };
  for (const auto& [code, value] : values) EXPECT_EQ(static_cast<int>(code), value);
  std::vector<int> stops;
  // Tries each number from 0 to 31, past the largest listed code of 25, so an unexpected stop code
  // in that range is found as well. For example 7 (forbidden) stops, while 8 (certificate) does
  // not.
  for (int code = 0; code < 32; ++code) {
    if (isStopCode(code)) stops.push_back(code);
  }
  EXPECT_EQ(stops, (std::vector<int>{3, 7, 9, 10, 15, 25}));
}

}  // namespace
