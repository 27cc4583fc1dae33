// Shared by the service agent tests: a plain-HTTP cloud stand-in per test suite that
// accepts one generated signing key, the environment that points the agents at it, a
// virtual clock so retry pauses are recorded instead of waited, a log file to read the
// agents' log lines from, and readers of what went on the wire.
#pragma once

#include <gtest/gtest.h>

#include <time.h>

#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <json/value.h>

#include <korvi-crypto-utils/crypto_utils.h>
#include <tolvkit/fmt/json.h>
#include <tolvkit/log/logger.h>
#include <tolvkit/testing/cloud_standin.h>
#include <tolvkit/testing/recording_time_source.h>
#include <tolvkit/testing/scoped_env.h>
#include <tolvkit/testing/temp_dir.h>
#include <tolvkit/transfer_agent/restclient/auth_info.h>
#include <tolvkit/transfer_agent/restclient/restclient.h>

namespace tolvkit::agent_test {

using testing::CloudStandin;

// An exception text without its "[pid]file:line " prefix.
inline std::string tail(const std::string& message) { return message.substr(message.find(' ') + 1); }

// One key pair for the whole test program: generating RSA keys is slow.
inline const std::pair<std::string, std::string>& signingKeys() {
  static const std::pair<std::string, std::string> keys = KorviTolvern::Crypto::GenerateRSAKey();
  return keys;
}

// The agents open their own connections and cannot be handed a test CA, so the
// stand-in speaks plain HTTP on loopback.
inline std::unique_ptr<CloudStandin> startStandin() {
  CloudStandin::Options options;
  options.tls = false;
  options.publicKeys = {signingKeys().second};
  return std::make_unique<CloudStandin>(options);
}

// A rule answering `status` with a JSON body for requests of `method` on `path`.
inline Json::Value reply(const std::string& method, const std::string& path, int status, const Json::Value& json,
                         int times = 1) {
  Json::Value rule;
  rule["method"] = method;
  rule["path"] = path;
  rule["status"] = status;
  rule["json"] = json;
  rule["times"] = times;
  return rule;
}

// A rule answering `status` with a raw body.
inline Json::Value rawReply(const std::string& method, const std::string& path, int status, const std::string& body,
                            int times = 1) {
  Json::Value rule;
  rule["method"] = method;
  rule["path"] = path;
  rule["status"] = status;
  rule["body"] = body;
  rule["times"] = times;
  return rule;
}

// A rule answering with the exception JSON of class `name`.
inline Json::Value failure(const std::string& method, const std::string& path, int status, const std::string& name,
                           int times = 1, const Json::Value& params = Json::Value(Json::objectValue)) {
  Json::Value rule;
  rule["method"] = method;
  rule["path"] = path;
  rule["status"] = status;
  rule["exception"]["name"] = name;
  rule["exception"]["error_msg"] = "scripted " + name;
  rule["exception"]["error_params"] = params;
  rule["times"] = times;
  return rule;
}

// The raw bytes of a logged request's body (the log carries them as Latin-1 text).
inline std::string bodyBytes(const Json::Value& record) {
  const std::string text = record["body"].asString();
  std::string bytes;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80 || i + 1 >= text.size()) {
      bytes += static_cast<char>(c);
    } else {  // a two-byte UTF-8 sequence for U+0080..U+00FF
      bytes += static_cast<char>(((c & 0x1f) << 6) | (static_cast<unsigned char>(text[++i]) & 0x3f));
    }
  }
  return bytes;
}

// The body of a logged request, parsed.
inline Json::Value bodyJson(const Json::Value& record) { return fmt::to_json(record["body"].asString()); }

// Names of the members of a JSON object with their JSON types, e.g. {"path": "string"}.
inline std::map<std::string, std::string> memberTypes(const Json::Value& object) {
  static const std::map<Json::ValueType, std::string> names = {
      {Json::nullValue, "null"},   {Json::intValue, "int"},       {Json::uintValue, "uint"},
      {Json::realValue, "real"},   {Json::stringValue, "string"}, {Json::booleanValue, "bool"},
      {Json::arrayValue, "array"}, {Json::objectValue, "object"}};
  std::map<std::string, std::string> types;
  for (const std::string& name : object.getMemberNames()) {
    // jsoncpp parses a non-negative integer as int; both are JSON integers on the wire.
    const Json::ValueType type = object[name].type();
    types[name] = type == Json::uintValue ? "int" : names.at(type);
  }
  return types;
}

// The query pairs of a logged request in the order sent.
inline std::vector<std::pair<std::string, std::string>> queryPairs(const Json::Value& record) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::string query = record["query"].asString();
  std::stringstream parts(query);
  for (std::string part; std::getline(parts, part, '&');) {
    const size_t eq = part.find('=');
    pairs.emplace_back(part.substr(0, eq), eq == std::string::npos ? "" : part.substr(eq + 1));
  }
  return pairs;
}

// Environment, clock and log of one test; the stand-in belongs to the suite.
class AgentTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cloud_ = startStandin().release();
    // Requests are dated by the virtual clock, which retry pauses move ahead.
    Json::Value settings;
    settings["date_skew_seconds"] = 100000000;
    cloud_->configure(settings);
  }
  static void TearDownTestSuite() {
    delete other_;
    other_ = nullptr;
    delete cloud_;
    cloud_ = nullptr;
  }
  // A second instance for the suites whose service has a base URL of its own (key,
  // quota, authentication), so the tests see which service each call reached.
  static void startOtherService() { other_ = startStandin().release(); }
  static CloudStandin& otherService() { return *other_; }

  void SetUp() override {
    cloud().clearScript();
    cloud().clearLog();
    if (other_ != nullptr) {
      other_->clearScript();
      other_->clearLog();
    }
    std::ofstream(dir_.file("levels")) << "default_component=7\n";
    ASSERT_EQ(
        Logger::Initialize(Logger::TYPE_FILE, dir_.file("agent.log"), dir_.file("levels"), "", 10, Logger::THREAD_SAFE),
        0);
  }
  void TearDown() override { Logger::Destroy(Logger::DEFAULT_NAME); }

  static CloudStandin& cloud() { return *cloud_; }

  // An account the stand-in accepts: signing key of the suite, a session, a token.
  static AuthInfo account(uint32_t flags = 0, int maxRetry = 2) {
    return AuthInfo("acct-1", signingKeys().first, "sso-secret-42", "dedup-token-7", flags, maxRetry);
  }

  // The requests that reached `path` of `from` (the suite's backup service by default).
  static std::vector<Json::Value> requests(const std::string& path, const CloudStandin* from = nullptr) {
    return (from != nullptr ? *from : cloud()).requests(path);
  }
  static Json::Value onlyRequest(const std::string& path, const CloudStandin* from = nullptr) {
    const std::vector<Json::Value> found = requests(path, from);
    EXPECT_EQ(found.size(), 1u) << path;
    return found.empty() ? Json::Value() : found.front();
  }

  std::string logText() const {
    std::ifstream in(dir_.file("agent.log"));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  testing::RecordingTimeSource clock_{::time(nullptr)};
  testing::ScopedTimeSource installedClock_{clock_};
  testing::TempDir dir_;
  testing::ScopedEnv workspace_{"KORVI_WORKING_SPACE", dir_.path()};
  testing::ScopedEnv serviceUrl_{"KORVISERVICE_URL", cloud().baseUrl()};
  testing::ScopedEnv keyServiceUrl_{"KORVI_KEY_SERVICE_URL", cloud().baseUrl()};
  testing::ScopedEnv swiftInternal_{"SWIFT_TOKEN_INTERNAL", std::nullopt};

 private:
  static inline CloudStandin* cloud_ = nullptr;
  static inline CloudStandin* other_ = nullptr;
};

}  // namespace tolvkit::agent_test
