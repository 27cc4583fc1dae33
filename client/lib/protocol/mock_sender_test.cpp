#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <korvi-daemon/protocol/http_sender.h>

namespace {

using Korvi::Http::Method;
using Korvi::Http::Request;
using Korvi::Http::Response;

TEST(MockSenderTest, AnswersFromPreparedReplies) {
  Korvi::Http::MockSender::fakes.clear();
  Korvi::Http::MockSender::cache_req.clear();
  std::unique_ptr<Korvi::Http::Sender> mock = Korvi::Http::createSender(true, 5, {200, 201});
  ASSERT_NE(dynamic_cast<Korvi::Http::MockSender*>(mock.get()), nullptr);
  Response prepared;
  prepared.code = 500;
  prepared.data["prepared"] = true;
  Korvi::Http::MockSender::fakes.push_back(prepared);

  Request r;
  r.base_url = "https://b";
  r.path = "/agent-backup/v1/log";
  r.method = Method::POST;
  Response response;
  std::string error;
  EXPECT_EQ(mock->send(r, response, &error), -1);
  EXPECT_TRUE(response.data["prepared"].asBool());
  EXPECT_EQ(mock->sendRetry(r, response, &error), 0);
  EXPECT_EQ(response.code, 200);
  EXPECT_EQ(response.data["path"].asString(), "/agent-backup/v1/log");
  EXPECT_TRUE(Korvi::Http::MockSender::fakes.empty());
  ASSERT_EQ(Korvi::Http::MockSender::cache_req.size(), 2u);
  EXPECT_EQ(Korvi::Http::MockSender::cache_req[0].path, "/agent-backup/v1/log");

  auto posted = mock->Post("https://b", "/p", "{}", {}, {}, &error);
  ASSERT_NE(posted, nullptr);
  EXPECT_EQ(posted->code, 204);
  EXPECT_EQ(Korvi::Http::MockSender::cache_req.size(), 2u);
  Korvi::Http::MockSender::cache_req.clear();

  std::unique_ptr<Korvi::Http::Sender> real = Korvi::Http::createSender(false, 5, {200});
  EXPECT_NE(dynamic_cast<Korvi::Http::CurlSender*>(real.get()), nullptr);
}

}  // namespace
