#include <gtest/gtest.h>

#include <json/value.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <korvi-daemon/protocol/api.h>
#include <korvi-daemon/protocol/http_sender.h>
#include <korvi-daemon/protocol/request_service.h>
#include <tolvkit/testing/cloud_standin.h>
#include <tolvkit/transfer_agent/restclient/restclient.h>

namespace {

using Korvi::Http::Method;
using Korvi::Http::Request;
using Korvi::Http::Response;
using tolvkit::testing::CloudStandin;

// Notes each hook it runs in a journal shared by the chain.
class JournalPlugin : public Korvi::Http::RequestServicePlugin {
 public:
  JournalPlugin(std::string name, std::vector<std::string>& journal, int before = 0, int after = 0)
      : name_(std::move(name)), journal_(journal), before_(before), after_(after) {}

  int beforeSend(Request& request) override {
    journal_.push_back("before " + name_);
    request.headers["X-Chain"] += name_;
    return before_;
  }
  int afterSend(const Request&, const Response& response) override {
    journal_.push_back("after " + name_ + " " + std::to_string(response.code));
    seen_ = response.data;
    return after_;
  }

  Json::Value seen_;

 private:
  std::string name_;
  std::vector<std::string>& journal_;
  int before_;
  int after_;
};

class ThrowingPlugin : public Korvi::Http::RequestServicePlugin {
 public:
  int afterSend(const Request&, const Response&) override { throw std::runtime_error("mapped"); }
};

class HookCounter : public Korvi::KorviBasePlugin {
 public:
  int before = 0;
  int after = 0;

 protected:
  void __beforeSend(Request&) override { ++before; }
  void __afterSend(const Request&, const Response&) override { ++after; }
};

class RequestServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    RestClient::init();
    cloud_ = new CloudStandin();
  }
  static void TearDownTestSuite() {
    delete cloud_;
    cloud_ = nullptr;
  }
  void SetUp() override {
    cloud_->clearScript();
    cloud_->clearLog();
  }

  static Korvi::Http::CurlSender* sender() {
    auto* s = new Korvi::Http::CurlSender(0, {200});
    s->setCAPath(cloud_->caFile());
    return s;
  }
  static Request request(const std::string& path, Method method = Method::POST) {
    Request r;
    r.base_url = cloud_->baseUrl();
    r.path = path;
    r.method = method;
    return r;
  }

  static CloudStandin* cloud_;
  std::vector<std::string> journal_;
};

CloudStandin* RequestServiceTest::cloud_ = nullptr;

TEST_F(RequestServiceTest, StepsRunInChainOrder) {
  Korvi::Http::RequestService service(sender());
  service.addPlugin(new JournalPlugin("A", journal_));
  service.addPlugin(new JournalPlugin("B", journal_));
  Request r = request("/agent-backup/v1/log");
  Response response;
  std::string error;
  EXPECT_EQ(service.send(r, response, &error), 0) << error;
  EXPECT_EQ(journal_, (std::vector<std::string>{"before A", "before B", "after A 200", "after B 200"}));
  EXPECT_EQ(CloudStandin::header(cloud_->requests("/agent-backup/v1/log").at(0), "X-Chain"), "AB");
}

TEST_F(RequestServiceTest, NegativeStepsStopTheSend) {
  {
    Korvi::Http::RequestService service(sender());
    service.addPlugin(new JournalPlugin("A", journal_, -3));
    service.addPlugin(new JournalPlugin("B", journal_));
    Request r = request("/agent-backup/v1/log");
    Response response;
    std::string error;
    EXPECT_EQ(service.send(r, response, &error), -1);
    EXPECT_EQ(journal_, (std::vector<std::string>{"before A"}));
    EXPECT_EQ(cloud_->log().size(), 0u);
  }
  journal_.clear();
  {
    Korvi::Http::RequestService service(sender());
    service.addPlugin(new JournalPlugin("A", journal_, 0, -1));
    service.addPlugin(new JournalPlugin("B", journal_));
    Request r = request("/agent-backup/v1/log");
    Response response;
    std::string error;
    EXPECT_EQ(service.send(r, response, &error), -1);
    EXPECT_EQ(journal_, (std::vector<std::string>{"before A", "before B", "after A 200"}));
  }
  journal_.clear();
  {
    Korvi::Http::RequestService service(nullptr);
    service.addPlugin(new JournalPlugin("A", journal_));
    Request r = request("/agent-backup/v1/log");
    Response response;
    std::string error;
    EXPECT_EQ(service.send(r, response, &error), -1);
    EXPECT_TRUE(journal_.empty());
  }
  {
    Korvi::Http::RequestService service(sender());
    service.addPlugin(new ThrowingPlugin());
    service.addPlugin(new JournalPlugin("late", journal_));
    Request r = request("/agent-backup/v1/log");
    Response response;
    std::string error;
    EXPECT_THROW(service.send(r, response, &error), std::runtime_error);
    EXPECT_EQ(journal_, (std::vector<std::string>{"before late"}));
  }
}

TEST_F(RequestServiceTest, TransportFailuresSkipTheAfterSteps) {
  Json::Value stall;
  stall["path"] = "/agent-backup/v1/log";
  stall["stall"] = 3;
  cloud_->script(stall);
  auto* impatient = sender();
  impatient->setTimeouts(std::chrono::milliseconds(300), std::chrono::milliseconds(300));
  auto* refused = sender();
  CloudStandin stranger;
  auto* wrongCa = sender();
  wrongCa->setCAPath(stranger.caFile());
  const std::string closed = "https://127.0.0.1:" + std::to_string(tolvkit::testing::unusedLoopbackPort());

  const struct {
    Korvi::Http::Sender* sender;
    std::string base;
    int result;
  } cases[] = {{impatient, "", -3}, {refused, closed, -1}, {wrongCa, "", -2}};
  for (const auto& c : cases) {
    journal_.clear();
    Korvi::Http::RequestService service(c.sender);
    service.addPlugin(new JournalPlugin("A", journal_));
    Request r = request("/agent-backup/v1/log");
    if (!c.base.empty()) r.base_url = c.base;
    Response response;
    std::string error;
    EXPECT_EQ(service.send(r, response, &error), c.result);
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(journal_, (std::vector<std::string>{"before A"})) << c.result;
  }
}

TEST_F(RequestServiceTest, ReplyDataIsMadeUsable) {
  std::string numberMessage;
  try {
    (void)Json::Value(5).isMember("something");
  } catch (const Json::Exception& e) {
    numberMessage = e.what();
  }
  ASSERT_FALSE(numberMessage.empty());

  const struct {
    int status;
    std::string body;
    std::string errorDesc;  // "" when the data passes unchanged
    std::string data;
  } cases[] = {
      {200, "[1,2]", "", "[1,2]"},
      {200, "null", "", "null"},
      {200, "{\"a\":1}", "", "{\"a\":1}"},
      {200, "5", "response json format invalid: '5', [" + numberMessage + "]\n", ""},
      {200, "\"text\"", "response json format invalid: '\"text\"', [", ""},
      {503, "<p>busy</p>", "Failed to parse server response: '<p>busy</p>', err: ", ""},
  };
  for (const auto& c : cases) {
    journal_.clear();
    cloud_->script(CloudStandin::replyRule("/agent-backup/v1/log", c.status, c.body));
    Korvi::Http::RequestService service(sender());
    auto* plugin = new JournalPlugin("A", journal_);
    service.addPlugin(plugin);
    Request r = request("/agent-backup/v1/log");
    Response response;
    std::string error;
    EXPECT_EQ(service.send(r, response, &error), 0) << c.body;
    EXPECT_EQ(journal_.back(), "after A " + std::to_string(c.status)) << c.body;
    if (c.errorDesc.empty()) {
      EXPECT_EQ(Korvi::Http::payloadText(plugin->seen_), c.data);
      continue;
    }
    EXPECT_EQ(plugin->seen_.getMemberNames(), (std::vector<std::string>{"error_desc"})) << c.body;
    const std::string desc = plugin->seen_["error_desc"].asString();
    if (c.body == "5") {
      EXPECT_EQ(desc, c.errorDesc);
    } else {
      EXPECT_EQ(desc.rfind(c.errorDesc, 0), 0u) << desc;
    }
  }
}

TEST(KorviBasePluginTest, RecognisesOperations) {
  const struct {
    Korvi::API ignored;
    Method method;
    const char* path;
    bool match;
  } cases[] = {
      {Korvi::API::GetRunningTaskResult, Method::GET, "/agent-backup/v1/agent/running-task/result/17", true},
      {Korvi::API::GetRunningTaskResult, Method::GET, "/agent-backup/v1/agent/running-task/result/", true},
      {Korvi::API::GetRunningTaskResult, Method::POST, "/agent-backup/v1/agent/running-task/result/17", false},
      {Korvi::API::GetRunningTaskResult, Method::GET, "/agent-backup/v1/agent/running-task/result/x", false},
      {Korvi::API::GetBackupPolicy, Method::GET, "/agent-backup/v1/device/5/backup-policy", true},
      {Korvi::API::GetBackupPolicy, Method::GET, "/agent-backup/v1/device//backup-policy", false},
      {Korvi::API::GetBackupPolicy, Method::GET, "/agent-backup/v1/device/5/backup-policy/x", false},
      {Korvi::API::CreateDevice, Method::POST, "/agent-backup/v1/device", true},
      {Korvi::API::CreateDevice, Method::POST, "/scope/agent-backup/v1/device", false},
      {Korvi::API::CreateDevice, Method::GET, "/agent-backup/v1/device", false},
      {Korvi::API::UpdateDevice, Method::PATCH, "/agent-backup/v1/device/:deviceId", true},
      {Korvi::API::UpdateDevice, Method::PATCH, "/agent-backup/v1/device/5", false},
      {Korvi::API::Auth, Method::GET, "/api/v2/auth", true},
  };
  for (const auto& c : cases) {
    Request r;
    r.base_url = "https://any.host";
    r.path = c.path;
    r.method = c.method;
    Korvi::KorviBasePlugin plugin;
    EXPECT_FALSE(plugin.isIgnored(r));
    plugin.addIgnoredAPI(Korvi::API::Logout);
    plugin.addIgnoredAPI(c.ignored);
    EXPECT_EQ(plugin.isIgnored(r), c.match) << c.path;
  }
}

TEST_F(RequestServiceTest, IgnoredOperationsSkipBothHooks) {
  Korvi::Http::RequestService service(sender());
  auto* counter = new HookCounter();
  counter->addIgnoredAPI(Korvi::API::Auth);
  service.addPlugin(counter);
  Response response;
  std::string error;
  Request auth = request("/api/v2/auth", Method::GET);
  EXPECT_EQ(service.send(auth, response, &error), 0) << error;
  EXPECT_EQ(counter->before + counter->after, 0);
  Request tokens = request("/api/v1/tokens", Method::GET);
  EXPECT_EQ(service.send(tokens, response, &error), 0) << error;
  EXPECT_EQ(counter->before, 1);
  EXPECT_EQ(counter->after, 1);
}

}  // namespace
