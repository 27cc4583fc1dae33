// Test fixture of the cloud API client: one stand-in for a suite that answers as the backup,
// authentication and encryption-key hosts of the production site in zones "us" and "eu", a real
// libcurl sender aimed at it, the settings and credential stores in memory, and the account's key
// registered for signature checks.
#pragma once

#include <gtest/gtest.h>

#include <json/value.h>

#include <memory>
#include <string>
#include <vector>

#include <korvi-crypto-utils/crypto_utils.h>
#include <korvi-daemon/cache/credential_store.h>
#include <korvi-daemon/cache/store.h>
#include <korvi-daemon/protocol/api_service.h>
#include <korvi-daemon/protocol/connection_manager.h>
#include <korvi-daemon/protocol/http_sender.h>
#include <korvi-daemon/protocol/request_service.h>
#include <tolvkit/testing/cloud_standin.h>
#include <tolvkit/transfer_agent/restclient/restclient.h>

namespace korvi::testing {

class ApiFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    RestClient::init();
    tolvkit::testing::CloudStandin::Options options;
    options.certHosts = hosts();
    cloud_ = new tolvkit::testing::CloudStandin(options);
    keys_ = new std::pair<std::string, std::string>(KorviTolvern::Crypto::GenerateRSAKey());
    cloud_->addPublicKey(keys_->second);
  }
  static void TearDownTestSuite() {
    delete cloud_;
    cloud_ = nullptr;
    delete keys_;
    keys_ = nullptr;
  }
  void SetUp() override {
    cloud_->clearScript();
    cloud_->clearLog();
    Cache::KVService::getInstance().initialize(new Cache::MemoryStore);
    CredentialStoreService::getInstance().initialize(new NoCipher, new Cache::MemoryStore);
    CredentialStoreService::getInstance().set("private_key", keys_->first);
    ConnectionManager::getInstance()->clearConnectionInfo();
  }
  void TearDown() override { ConnectionManager::getInstance()->clearConnectionInfo(); }

  static std::vector<std::string> hosts() {
    std::vector<std::string> names = {"127.0.0.1"};
    for (const char* zone : {"us", "eu"}) {
      for (const char* service : {"backup", "auth", "encryption-key"}) {
        names.push_back(std::string(service) + "." + zone + ".korvi.example");
      }
    }
    return names;
  }

  // A sender that reaches the stand-in under every test host name.
  static Korvi::Http::CurlSender* sender() {
    auto* s = new Korvi::Http::CurlSender(0, {200});
    s->setCAPath(cloud_->caFile());
    std::vector<std::string> entries;
    for (const std::string& host : hosts()) {
      if (host != "127.0.0.1") entries.push_back(cloud_->connectTo(host));
    }
    s->setConnectTo(entries);
    return s;
  }

  // `service` initialised with the daemon's chain over the stand-in, zone "us".
  static void wire(Korvi::APIService& service, Korvi::APIUser user = Korvi::APIUser::Agent) {
    service.initialize(Korvi::prepareRequestService(sender(), user),
                       Korvi::prepareUrlInfo(Korvi::Site::Production, "us"));
  }

  static void connect(uint64_t deviceId, const std::string& token) {
    ConnectionInfo info;
    info.device_id = deviceId;
    info.token = token;
    ConnectionManager::getInstance()->setConnectionInfo(info, Korvi::Http::ProxyInfo());
  }

  // The one logged request to `path`.
  static Json::Value only(const std::string& path) {
    const std::vector<Json::Value> found = cloud_->requests(path);
    EXPECT_EQ(found.size(), 1u) << path;
    return found.empty() ? Json::Value() : found[0];
  }

  static tolvkit::testing::CloudStandin& cloud() { return *cloud_; }
  static const std::string& publicKey() { return keys_->second; }

 private:
  static inline tolvkit::testing::CloudStandin* cloud_ = nullptr;
  static inline std::pair<std::string, std::string>* keys_ = nullptr;
};

}  // namespace korvi::testing
