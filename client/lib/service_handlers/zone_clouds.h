// Test helper of this folder: the service's three zones as three cloud stand-ins, each answering as
// the backup, authentication and encryption-key hosts of its zone on the production site
// ("backup.<zone>.korvi.example" ...), and a real libcurl sender that reaches each host at its own
// instance and trusts all three. Each instance holds the account of its zone (setAccount), whose
// state the account requests answer from; faults are scripted per test on the zone they concern. One
// signing key is accepted by all three, as if the sign-in had registered it.
#pragma once

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <korvi-crypto-utils/crypto_utils.h>
#include <korvi-daemon/cache/credential_store.h>
#include <korvi-daemon/protocol/api_service.h>
#include <korvi-daemon/protocol/http_sender.h>
#include <korvi-daemon/protocol/request_service.h>
#include <korvi-daemon/utility/json_text.h>
#include <tolvkit/testing/cloud_standin.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/temp_dir.h>
#include <tolvkit/transfer_agent/restclient/restclient.h>

#include "handler_fixture.h"

namespace korvi::testing {

class ZoneClouds {
 public:
  static inline const std::vector<std::string> kZones = {"us", "eu", "tw"};

  ZoneClouds() : signingKeys_(KorviTolvern::Crypto::GenerateRSAKey()) {
    RestClient::init();
    std::string bundle;
    for (const std::string& zone : kZones) {
      tolvkit::testing::CloudStandin::Options options;
      options.certHosts = hostsOf(zone);
      options.publicKeys = {signingKeys_.second};
      clouds_[zone] = std::make_unique<tolvkit::testing::CloudStandin>(options);
      bundle += tolvkit::testing::readFile(clouds_[zone]->caFile());
    }
    tolvkit::testing::writeFile(caBundle(), bundle);
  }

  tolvkit::testing::CloudStandin& operator[](const std::string& zone) { return *clouds_.at(zone); }

  // Scripts, logs and accounts of every zone forgotten: no zone has an account until a test sets one.
  void reset() {
    for (auto& [zone, cloud] : clouds_) {
      cloud->clearScript();
      cloud->clearLog();
      cloud->control("DELETE", "account");
    }
  }

  // Merges `members` (JSON object text) over the account of `zone`, the stand-in's defaults when it
  // has none; answers the whole account as the stand-in holds it.
  Json::Value setAccount(const std::string& zone, const std::string& members = "{}") {
    return clouds_.at(zone)->control("POST", "account", Helper::fromJsonString(members));
  }
  // The account of `zone` with what the stand-in recorded ("forks", "logouts"); null when none.
  Json::Value account(const std::string& zone) { return clouds_.at(zone)->control("GET", "account"); }

  // The private key whose signatures every zone accepts.
  const std::string& signingKey() const { return signingKeys_.first; }

  // Wires the process's API client to the three zones, zone `zone` current.
  void wire(const std::string& zone = "us") {
    auto* sender = new Korvi::Http::CurlSender(0, {200});
    sender->setCAPath(caBundle());
    std::vector<std::string> entries;
    for (const std::string& z : kZones) {
      for (const std::string& host : hostsOf(z)) entries.push_back(clouds_.at(z)->connectTo(host));
    }
    sender->setConnectTo(entries);
    Korvi::APIService::getInstance()->initialize(Korvi::prepareRequestService(sender, Korvi::APIUser::Agent),
                                                 Korvi::prepareUrlInfo(Korvi::Site::Production, zone));
  }

  static std::vector<std::string> hostsOf(const std::string& zone) {
    return {"backup." + zone + ".korvi.example", "auth." + zone + ".korvi.example",
            "encryption-key." + zone + ".korvi.example"};
  }

 private:
  std::string caBundle() const { return dir_.file("ca-bundle.pem"); }

  tolvkit::testing::TempDir dir_;
  std::pair<std::string, std::string> signingKeys_;  // private, public
  std::map<std::string, std::unique_ptr<tolvkit::testing::CloudStandin>> clouds_;
};

// The handler fixture over the three zones, the API client wired with zone "us" current and the
// credential store in memory. One set of zones serves the whole test program (each start makes
// certificates and three servers): scripts and logs are cleared per test, and a suite that changes
// a setting sets it in its own SetUp.
class ZoneCloudTest : public HandlerTest {
 protected:
  void SetUp() override {
    static ZoneClouds shared;
    zones_ = &shared;
    HandlerTest::SetUp();
    zones_->reset();
    zones_->wire("us");
    Korvi::APIService::getInstance()->setScopeAPI(false);
    CredentialStoreService::getInstance().initialize(new NoCipher, new Cache::MemoryStore);
  }
  void TearDown() override {
    Korvi::APIService::getInstance()->setScopeAPI(false);
    HandlerTest::TearDown();
  }

  static ZoneClouds& zones() { return *zones_; }
  static std::string credential(const std::string& key) {
    std::string value;
    CredentialStoreService::getInstance().get(key, value);
    return value;
  }

  static inline ZoneClouds* zones_ = nullptr;
};

}  // namespace korvi::testing
