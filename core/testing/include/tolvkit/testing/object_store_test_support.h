// Shared by the object-store tests: a plain-HTTP cloud stand-in per test that
// accepts one generated signing key, the environment that points getSwiftInfo at it, a
// virtual clock so retry pauses and re-auth intervals are recorded instead of waited, a
// log file to read log lines from, and small file and request-log readers.
//
// The agents open their own connections and cannot be handed a test CA, so the stand-in
// speaks plain HTTP on loopback (TLS is shown by the connection's own tests).
#pragma once

#include <gtest/gtest.h>

#include <time.h>

#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <json/value.h>

#include <korvi-crypto-utils/crypto_utils.h>
#include <tolvkit/log/logger.h>
#include <tolvkit/testing/cloud_standin.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/recording_time_source.h>
#include <tolvkit/testing/scoped_env.h>
#include <tolvkit/testing/temp_dir.h>
#include <tolvkit/transfer_agent/restclient/auth_info.h>

namespace tolvkit::objstore_test {

using testing::CloudStandin;

inline constexpr char kTokenPath[] = "/umbrixa/backup/v1/storage/token";
// Where the stand-in keeps the container its token call hands out.
inline constexpr char kContainerPath[] = "/v1/AUTH_123456/korvi-test";

// One key pair for the whole test program: generating RSA keys is slow.
inline const std::pair<std::string, std::string>& signingKeys() {
  static const std::pair<std::string, std::string> keys = KorviTolvern::Crypto::GenerateRSAKey();
  return keys;
}

using testing::readFile;
using testing::writeFile;

// True when `text` ends with `tail` (raised messages carry a "[pid]file:line " prefix).
inline bool endsWith(const std::string& text, const std::string& tail) { return text.ends_with(tail); }

// `count` bytes that differ from position to position.
inline std::string pattern(size_t count, unsigned seed = 7) {
  std::string bytes(count, '\0');
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<char>((i * 131 + seed) & 0xff);
  return bytes;
}

// A stand-in of its own per test, so no test sees another's objects or settings.
class ObjectStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Json::Value settings;
    // Requests are dated by the virtual clock, which pauses move ahead.
    settings["date_skew_seconds"] = 100000000;
    settings["storage_token_requires_session"] = true;
    cloud().configure(settings);
    std::ofstream(dir_.file("levels")) << "default_component=7\n";
    ASSERT_EQ(
        Logger::Initialize(Logger::TYPE_FILE, dir_.file("test.log"), dir_.file("levels"), "", 10, Logger::THREAD_SAFE),
        0);
  }
  void TearDown() override { Logger::Destroy(Logger::DEFAULT_NAME); }

  CloudStandin& cloud() const { return *cloud_; }

  // An account the stand-in accepts: the program's signing key and a session.
  static AuthInfo account(int maxRetry = 0) {
    return AuthInfo("acct-1", signingKeys().first, "sso-secret-42", "", 0, maxRetry);
  }

  // A rule for `method` requests on `path` (exact, as sent) taking `times` requests.
  static Json::Value rule(const std::string& method, const std::string& path, int times = 1) {
    Json::Value r;
    r["method"] = method;
    r["path"] = path;
    r["times"] = times;
    return r;
  }

  static std::string objectPath(const std::string& name) { return std::string(kContainerPath) + "/" + name; }

  // Logged requests of `method` whose path starts with `prefix` (std::runtime_error when the log dropped any).
  std::vector<Json::Value> sent(const std::string& method, const std::string& prefix = kContainerPath) const {
    std::vector<Json::Value> found;
    for (const Json::Value& record : cloud().logSince(0).records) {
      if (record["method"].asString() == method && record["path"].asString().rfind(prefix, 0) == 0) {
        found.push_back(record);
      }
    }
    return found;
  }
  size_t tokenFetches() const { return cloud().requests(kTokenPath).size(); }

  std::string logText() const { return readFile(dir_.file("test.log")); }

 private:
  static std::unique_ptr<CloudStandin> startStandin() {
    CloudStandin::Options options;
    options.tls = false;
    options.publicKeys = {signingKeys().second};
    return std::make_unique<CloudStandin>(options);
  }

  std::unique_ptr<CloudStandin> cloud_ = startStandin();

 protected:
  testing::RecordingTimeSource clock_{::time(nullptr)};
  testing::ScopedTimeSource installedClock_{clock_};
  testing::TempDir dir_;
  testing::ScopedEnv workspace_{"KORVI_WORKING_SPACE", dir_.path()};
  testing::ScopedEnv serviceUrl_{"KORVISERVICE_URL", cloud_->baseUrl()};
  testing::ScopedEnv swiftInternal_{"SWIFT_TOKEN_INTERNAL", std::nullopt};
};

}  // namespace tolvkit::objstore_test
