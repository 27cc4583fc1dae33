#include <gtest/gtest.h>

#include <json/value.h>

#include <string>
#include <vector>

#include <korvi-daemon/protocol/http_types.h>

namespace {

using Korvi::Http::Method;

TEST(HttpTypesTest, MethodStrings) {
  const struct {
    int value;
    const char* text;
  } cases[] = {{0, "GET"}, {1, "POST"}, {2, "DELETE"}, {3, "PATCH"}, {4, "PUT"}, {5, ""}, {-1, ""}, {1000, ""}};
  for (const auto& c : cases) {
    EXPECT_EQ(Korvi::Http::getHttpMethodString(static_cast<Method>(c.value)), c.text) << c.value;
  }
}

TEST(HttpTypesTest, SummaryOfBareRequestHasOnlyUrlAndMethod) {
  Korvi::Http::Request request;
  request.base_url = "https://backup.example";
  request.path = "agent";  // no slash on either side: nothing is inserted
  request.method = Method::DELETE;
  request.payload["secret"] = "not summarised";
  request.proxy.use_proxy = true;

  Json::Value summary = Korvi::Http::requestToJson(request);
  EXPECT_EQ(summary.getMemberNames(), (std::vector<std::string>{"Method", "url"}));
  EXPECT_EQ(summary["url"].asString(), "https://backup.exampleagent");
  EXPECT_EQ(summary["Method"].asString(), "DELETE");
}

TEST(HttpTypesTest, SummaryListsInOrderWithValuesWhole) {
  Korvi::Http::Request request;
  request.base_url = "https://h";
  request.path = "/p";
  request.method = Method::GET;
  request.queries = {{"id", "2"}, {"url", "https://x:8/y"}, {"id", "1"}};
  request.headers = {{"X-Time", "12:30:00"}, {"Accept", "a"}};
  request.cookies = {{"b", "2"}, {"a", "1"}};

  Json::Value summary = Korvi::Http::requestToJson(request);
  Json::Value queries(Json::arrayValue);
  queries.append("id:2");
  queries.append("url:https://x:8/y");
  queries.append("id:1");
  Json::Value headers(Json::arrayValue);
  headers.append("Accept:a");
  headers.append("X-Time:12:30:00");
  Json::Value cookies(Json::arrayValue);
  cookies.append("a:1");
  cookies.append("b:2");
  EXPECT_EQ(summary["Queries"], queries);
  EXPECT_EQ(summary["Header"], headers);
  EXPECT_EQ(summary["Cookies"], cookies);
  EXPECT_EQ(summary["url"].asString(), "https://h/p");
}

TEST(HttpTypesTest, CopiesAreDeep) {
  Korvi::Http::Request original;
  original.method = Method::POST;
  original.headers["a"] = "1";
  original.payload["list"].append(1);
  original.queries.emplace_back("q", "1");
  original.proxy.password = "pw";

  Korvi::Http::Request copy = original;
  copy.headers["a"] = "changed";
  copy.headers["b"] = "new";
  copy.payload["list"].append(2);
  copy.queries[0].second = "2";
  copy.proxy.password = "other";
  EXPECT_EQ(original.headers, (std::map<std::string, std::string>{{"a", "1"}}));
  EXPECT_EQ(original.payload["list"].size(), 1u);
  EXPECT_EQ(original.queries[0].second, "1");
  EXPECT_EQ(original.proxy.password, "pw");

  Korvi::Http::Response reply;
  reply.data["k"] = "v";
  reply.cookies = {"c"};
  Korvi::Http::Response replyCopy;
  replyCopy = reply;
  replyCopy.data["k"] = "w";
  replyCopy.cookies.clear();
  EXPECT_EQ(reply.data["k"].asString(), "v");
  EXPECT_EQ(reply.cookies.size(), 1u);
}

TEST(HttpTypesTest, Defaults) {
  Korvi::Http::Request request;
  EXPECT_TRUE(request.payload.isNull());
  EXPECT_FALSE(request.proxy.use_proxy);
  EXPECT_FALSE(request.proxy.active_auth);
  EXPECT_EQ(request.proxy.port, 0);
  Korvi::Http::Response reply;
  EXPECT_TRUE(reply.data.isNull());
  EXPECT_EQ(reply.code, 0);
  EXPECT_EQ(reply.total_time, 0.0);
}

}  // namespace
