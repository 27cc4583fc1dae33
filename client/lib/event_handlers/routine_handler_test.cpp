#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <korvi-daemon/event_handlers/routine_handler.h>
#include <korvi-daemon/mac-utils/network.h>
#include <korvi-daemon/protocol/api_plugins.h>
#include <korvi-daemon/system_db/device.h>
#include <korvi-daemon/utility/utility.h>
#include <tolvkit/testing/recording_time_source.h>

#include <korvi-daemon/testing/fixed_device_info.h>
#include <korvi-daemon/testing/log_capture.h>
#include "agent_api_fixture.h"

namespace {

using tolvkit::testing::CloudStandin;

constexpr char kDeviceRecordPath[] = "/agent-backup/v1/device/345";

class RoutineTest : public korvi::testing::AgentApiTest {
 protected:
  void SetUp() override {
    AgentApiTest::SetUp();
    storeConnection();
  }

  static void store(const Device& device) {
    SystemDB::removeDeviceInfo();
    ASSERT_EQ(SystemDB::addDeviceInfo(device), 0);
  }
  static Device stored() {
    Device device;
    SystemDB::getDeviceInfo(device);
    return device;
  }
  // A record that matches this computer on the report's four facts.
  static Device current(const std::string& osVersion) {
    Device device;
    device.device_name = AgentBackup::getComputerName();
    device.ip_address = AgentInfoRunner::chooseIp(network::getIps()).value_or("");
    device.agent_version = Korvi::kAgentVersion;
    device.os_version = osVersion;
    return device;
  }

  // Runs the "agent_info" routine until the service aborts at sleep number `stopAt`.
  void runRoutine(size_t stopAt, const std::function<void(size_t sleeps)>& onSleep = {}) {
    size_t sleeps = 0;
    clock_.setSleepHook([&](uint64_t) {
      ++sleeps;
      if (onSleep) onSleep(sleeps);
      if (sleeps == stopAt) BackupDataManager::getInstance().setServiceAbort(true, ABORT_REASON_NONE);
    });
    tolvkit::testing::ScopedTimeSource installed(clock_);
    AsyncEvent event;
    event.data["subaction"] = "agent_info";
    RoutineHandler().handle(event);
    clock_.setSleepHook({});
    BackupDataManager::getInstance().setServiceAbort(false, ABORT_REASON_NONE);
    // The abort is seen before the next one-second sleep.
    EXPECT_EQ(sleeps, stopAt);
  }

  tolvkit::testing::RecordingTimeSource clock_;
};

TEST(AgentInfoRunnerTest, ReportedAddressPrefersIpv4) {
  const std::pair<std::vector<std::string>, std::optional<std::string>> cases[] = {
      {{"fe80::1%eth0", "10.0.0.5", "192.168.1.2"}, "10.0.0.5"},
      {{"fe80::1%eth0", "2001:db8::7"}, "fe80::1%eth0"},
      {{"172.16.0.9"}, "172.16.0.9"},
      {{}, std::nullopt},
  };
  for (const auto& [ips, expected] : cases) EXPECT_EQ(AgentInfoRunner::chooseIp(ips), expected);
}

TEST_F(RoutineTest, OtherSubactionsOnlyLogStartAndStop) {
  korvi::testing::LogCapture log;
  Json::Value other(Json::objectValue);
  other["subaction"] = "other";
  for (const Json::Value& data : {Json::Value(), Json::Value(Json::objectValue), other}) {
    AsyncEvent event;
    event.id = 9;
    event.data = data;
    RoutineHandler handler;
    handler.setWorkerId(2);
    handler.handle(event);
    const std::string subaction = data["subaction"].asString();
    EXPECT_TRUE(log.contains("AsyncWorker (2) (9): RoutineHandler(" + subaction + ") start"));
    EXPECT_TRUE(log.contains("AsyncWorker (2) (9): RoutineHandler(" + subaction + ") stop"));
  }
  EXPECT_FALSE(log.contains("AgentInfoRunner"));
  EXPECT_TRUE(cloud_->log().empty());
}

TEST_F(RoutineTest, ReportsOnlyChangesAtOnceAndEverySixHours) {
  auto device = std::make_unique<korvi::testing::FixedDeviceInfo>("13.4.1");
  store(current("13.4.1"));
  bool sentEarly = false;
  // The system is updated after the first pass; the second pass, 21600 sleeps later, reports it.
  runRoutine(21605, [&](size_t sleeps) {
    if (sleeps == 100) {
      device.reset();
      device = std::make_unique<korvi::testing::FixedDeviceInfo>("14.0");
    }
    if (sleeps == 21600) sentEarly = !cloud_->requests(kDeviceRecordPath).empty();
  });
  EXPECT_FALSE(sentEarly);  // nothing had changed at the first pass
  const auto sent = cloud_->requests(kDeviceRecordPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["method"].asString(), "PATCH");
  EXPECT_EQ(sent[0]["body"].asString(), R"({"os_version":"14.0"})");
  EXPECT_EQ(stored().os_version, "14.0");
}

TEST_F(RoutineTest, AFailedReportStoresNothingAndASuccessStoresWhatWasSent) {
  korvi::testing::FixedDeviceInfo device("13.4.1");
  Device old;
  old.device_name = "old-name";
  old.ip_address = "203.0.113.1";
  store(old);
  korvi::testing::LogCapture log;
  cloud_->script(CloudStandin::replyRule(kDeviceRecordPath, 400, "{}"));
  runRoutine(3);
  EXPECT_TRUE(log.contains("Failed to update device info: ["));
  EXPECT_EQ(stored().device_name, "old-name");
  EXPECT_EQ(stored().os_version, "");

  runRoutine(3);
  const auto sent = cloud_->requests(kDeviceRecordPath);
  ASSERT_EQ(sent.size(), 2u);
  const Device now = stored();
  EXPECT_EQ(now.device_name, AgentBackup::getComputerName());
  EXPECT_EQ(now.agent_version, Korvi::kAgentVersion);
  EXPECT_EQ(now.os_version, "13.4.1");
  // Without an interface address the stored one stays.
  EXPECT_EQ(now.ip_address, AgentInfoRunner::chooseIp(network::getIps()).value_or("203.0.113.1"));
  // The failed pass's fields are sent again in full.
  EXPECT_EQ(sent[0]["body"].asString(), sent[1]["body"].asString());
}

}  // namespace
