#include <gtest/gtest.h>

#include <json/reader.h>
#include <json/value.h>

#include <memory>
#include <string>

#include <korvi-daemon/protocol/api_errors.h>

namespace {

Json::Value parsed(const std::string& text) {
  Json::Value value;
  std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, nullptr)) << text;
  return value;
}

// Each reply as the mapping sees it: the class raised (empty: none), its message and code.
TEST(ApiErrorMappingTest, StatusAndServiceErrorTable) {
  struct Case {
    int status;
    const char* data;
    const char* raised;
    const char* message;
    int code;
  };
  const Case cases[] = {
      {403, R"({"service":"bkp-srv","error_code":28673,"error_desc":"device gone"})", "Korvi::Agent::DeviceRemoved",
       "device gone", 0},
      {403, R"({"message":"x: invalid date string"})", "Korvi::Authentication::TimeSkew", "x: invalid date string", 0},
      {403, R"({"message":"public key is in blacklist"})", "tolvkit::exception::AccountSuspended",
       "public key is in blacklist", 0},
      {403, R"({"message":"nope"})", "Korvi::Http::Forbidden", "Forbidden", 403},
      {400, R"({"service":"bkp-srv","error_code":"8193","error_desc":"no task"})", "Korvi::Agent::RunningTaskNotFound",
       "no task", 0},
      {404, R"({"service":"bkp-stor","error_code":"tolvkit::exception::server::KeyPairNotFound","error_msg":"k"})",
       "Korvi::Agent::StorageKeyPairNotFound", "k", 0},
      {500, R"({"service":"bkp-billing","error_code":6001,"error_desc":"role"})", "Korvi::Authentication::RoleInvalid",
       "role", 0},
      {500, R"({"error_desc":"not json"})", "Korvi::Http::InternalServerError", "Internal server error", 500},
      {400, R"({"service":"bkp-srv","error_code":16385,"error_desc":"100% old %s %n"})", "Korvi::Agent::VersionTooLow",
       "100% old %s %n", 0},
      {401, R"({"service":"bkp-srv","error_code":28673,"error_desc":"d"})", "Korvi::Http::Unauthorized", "Unauthorized",
       401},
      {502, R"({"service":"bkp-srv","error_code":21,"error_desc":"r"})", "Korvi::Http::BadGateway", "Bad gateway", 502},
      {404, R"({"service":"bkp-srv","error_code":99,"error_desc":"x"})", "Korvi::Http::NotFound", "Not found", 404},
      {405, "{}", "Korvi::Http::MethodNotAllow", "Method not allow", 405},
      {409, "{}", "Korvi::Http::Conflict", "Conflict", 409},
      {501, "{}", "Korvi::Http::NotImplement", "Not implement", 501},
      {503, "{}", "Korvi::Http::ServiceUnavailable", "Service unavailable", 503},
      {504, "{}", "Korvi::Http::GatewayTimeout", "Gateway timeout", 504},
      {200, R"({"service":"bkp-srv","error_code":28673,"error_desc":"d"})", "", "", 0},
      {202, "{}", "", "", 0},
  };
  Korvi::Http::Request request;
  request.base_url = "https://backup.us.korvi.example";
  request.path = "/agent-backup/v1/event";
  request.headers = {{"XAgentToken", "agent-secret-1"}, {"Cookie", "id=session-secret"}, {"XAgentVersion", "v"}};
  request.payload = parsed(R"({"private_key":"pem-secret","n":1})");
  for (const Case& c : cases) {
    Korvi::Http::Response response;
    response.code = c.status;
    response.data = parsed(c.data);
    try {
      Korvi::throwHttpError(c.status, request, response);
      EXPECT_STREQ(c.raised, "") << c.status << " " << c.data;
    } catch (const tolvkit::exception::Exception& e) {
      EXPECT_EQ(e.getExceptionName(), c.raised) << c.status << " " << c.data;
      EXPECT_STREQ(e.what(), c.message) << c.data;
      EXPECT_EQ(e.getErrorCode(), c.code) << c.data;
      if (c.code != 0) {
        const Json::Value params = e.getErrorParams();
        EXPECT_EQ(params["path"].asString(), request.path);
        EXPECT_EQ(params["headers"]["XAgentVersion"].asString(), "v");
        const std::string text = params.toStyledString();
        for (const char* secret : {"agent-secret-1", "session-secret", "pem-secret"}) {
          EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
        }
      }
    }
  }
}

TEST(ApiErrorMappingTest, JsonFormOfARequest) {
  Korvi::Http::Request request;
  request.base_url = "https://b";
  request.path = "/p";
  request.method = Korvi::Http::Method::PUT;
  request.proxy.password = "proxy-pass";
  request.queries = {{"a", "1"}, {"a", "2"}};
  const Json::Value json = Korvi::jsonify(request);
  EXPECT_EQ(json["method"].asInt(), 4);
  EXPECT_EQ(json["queries"]["a"].asString(), "2");
  EXPECT_FALSE(json["proxy"].isMember("password"));
  EXPECT_FALSE(json.isMember("headers"));
  EXPECT_FALSE(json.isMember("cookies"));
  EXPECT_TRUE(json["payload"].isNull());
}

}  // namespace
