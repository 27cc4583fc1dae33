// Test support of the backup jobs that call the service: the backup run's state over real stores
// (BackupRunTest), the daemon's API client over one cloud stand-in for the suite (its daemon
// module answers every call 200 {"operation": <name>} unless a rule answers), and a connected
// device kDevice of account "17" (image prefixes want a numeric account).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <json/value.h>

#include <tolvkit/testing/cloud_standin.h>

#include <korvi-daemon/protocol/api_service.h>
#include <korvi-daemon/protocol/connection_manager.h>
#include <korvi-daemon/protocol/http_sender.h>
#include <korvi-daemon/protocol/request_service.h>
#include <korvi-daemon/utility/json_utils.h>

#include <korvi-daemon/testing/backup_run.h>

namespace korvi::backup_testing {

class ServiceRunTest : public BackupRunTest {
 protected:
  static constexpr uint64_t kDevice = 345;
  // The service calls of the backup jobs.
  static constexpr const char* kStartPath = "/agent-backup/v1/backup/start";
  static constexpr const char* kBasePath = "/agent-backup/v1/backup/base-object";
  static constexpr const char* kDeviceRecordPath = "/agent-backup/v1/agent/device-spec";
  static constexpr const char* kProgressPath = "/agent-backup/v1/device/345/progress";

  static void SetUpTestSuite() { cloud_ = new tolvkit::testing::CloudStandin(); }
  static void TearDownTestSuite() {
    delete cloud_;
    cloud_ = nullptr;
  }

  void SetUp() override {
    BackupRunTest::SetUp();
    cloud_->clearScript();
    cloud_->clearLog();
    sender_ = new Korvi::Http::CurlSender(0, {200});
    sender_->setCAPath(cloud_->caFile());
    const std::string base = cloud_->baseUrl();
    Korvi::APIService::getInstance()->initialize(Korvi::prepareRequestService(sender_, Korvi::APIUser::Agent),
                                                 Korvi::UrlInfo{base, base, base});
    ConnectionInfo connection;
    connection.main_account_id = "17";
    connection.device_id = kDevice;
    ConnectionManager::getInstance()->setConnectionInfo(connection, {});
  }
  void TearDown() override {
    sender_ = nullptr;
    Korvi::APIService::getInstance()->initialize(nullptr, Korvi::UrlInfo{});
    cloud_->clearScript();
    BackupRunTest::TearDown();
  }

  static tolvkit::testing::CloudStandin& cloud() { return *cloud_; }
  // The next request to `path` is answered 200 {"data": <data>}.
  static void replyData(const std::string& path, const std::string& data) {
    cloud_->script(tolvkit::testing::CloudStandin::replyRule(path, 200, R"({"data":)" + data + "}"));
  }
  // The parsed bodies of the requests to `path`, in order.
  static std::vector<Json::Value> bodies(const std::string& path) {
    std::vector<Json::Value> out;
    for (const Json::Value& request : cloud_->requests(path))
      out.push_back(JsonUtils::FromString(request["body"].asString()));
    return out;
  }
  // The client gives up on an exchange after `limit` (time-outs are shown with a lowered limit).
  void setClientTimeLimit(std::chrono::milliseconds limit) { sender_->setTimeouts(limit, limit); }

  static inline tolvkit::testing::CloudStandin* cloud_ = nullptr;
  Korvi::Http::CurlSender* sender_ = nullptr;  // owned by the API client
};

}  // namespace korvi::backup_testing
