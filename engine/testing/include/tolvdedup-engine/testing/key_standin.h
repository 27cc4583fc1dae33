// Test helper: the cloud stand-in with its key service on real keys (the setting
// "key_password"), as one instance for the backup service's key calls and the key
// service, the environment pointing the agents at it, a virtual clock for the agents'
// retry pauses, and an account the stand-in accepts.
#pragma once

#include <time.h>

#include <memory>
#include <string>
#include <utility>

#include <json/value.h>

#include <korvi-crypto-utils/crypto_utils.h>
#include <tolvkit/testing/cloud_standin.h>
#include <tolvkit/testing/recording_time_source.h>
#include <tolvkit/testing/scoped_env.h>
#include <tolvkit/testing/temp_dir.h>
#include <tolvkit/transfer_agent/restclient/auth_info.h>

namespace DedupEngine::testing {

// One signing key pair for the whole test program: generating RSA keys is slow.
inline const std::pair<std::string, std::string>& standinSigningKeys() {
  static const auto keys = KorviTolvern::Crypto::GenerateRSAKey();
  return keys;
}

// A plain-HTTP stand-in (the agents open their own connections and cannot be handed a test CA) that accepts the
// requests of accounts holding `standinSigningKeys()`, dated by a recording clock far from the wall clock, with
// `settings` on top; `keptFolder` keeps its objects and memory for a later instance (CloudStandin::Options).
inline std::unique_ptr<tolvkit::testing::CloudStandin> startSignedStandin(Json::Value settings = Json::objectValue,
                                                                          const std::string& keptFolder = "") {
  tolvkit::testing::CloudStandin::Options options;
  options.tls = false;
  options.keptFolder = keptFolder;
  options.publicKeys = {standinSigningKeys().second};
  auto cloud = std::make_unique<tolvkit::testing::CloudStandin>(options);
  settings["date_skew_seconds"] = 100000000;
  cloud->configure(settings);
  return cloud;
}

class KeyStandin {
 public:
  // The agents open their own connections and cannot be handed a test CA: plain HTTP.
  explicit KeyStandin(const std::string& password, int iterations = 1000)
      : cloud_(startSignedStandin(settings(password, iterations))),
        keyUrl_("KORVI_KEY_SERVICE_URL", cloud_->baseUrl()),
        serviceUrl_("KORVISERVICE_URL", cloud_->baseUrl()),
        workspace_("KORVI_WORKING_SPACE", dir_.path()) {}

  tolvkit::testing::CloudStandin& cloud() { return *cloud_; }
  tolvkit::testing::RecordingTimeSource& clock() { return clock_; }
  // The working space (config.txt lives here).
  const tolvkit::testing::TempDir& workspace() const { return dir_; }

  static tolvkit::AuthInfo account(int maxRetry = 0) {
    return tolvkit::AuthInfo("acct-1", standinSigningKeys().first, "sso-secret-42", "dedup-token-7", 0, maxRetry);
  }

 private:
  static Json::Value settings(const std::string& password, int iterations) {
    Json::Value settings;
    settings["key_password"] = password;
    settings["key_iteration"] = iterations;
    return settings;
  }

  tolvkit::testing::RecordingTimeSource clock_{::time(nullptr)};
  tolvkit::testing::ScopedTimeSource installedClock_{clock_};
  tolvkit::testing::TempDir dir_;
  std::unique_ptr<tolvkit::testing::CloudStandin> cloud_;
  tolvkit::testing::ScopedEnv keyUrl_;
  tolvkit::testing::ScopedEnv serviceUrl_;
  tolvkit::testing::ScopedEnv workspace_;
};

}  // namespace DedupEngine::testing
