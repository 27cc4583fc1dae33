#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

#include <json/value.h>

#include <korvi-daemon/event_handlers/pull_event_handler.h>
#include <korvi-daemon/event_list/async_event.h>
#include <korvi-daemon/system_db/device.h>
#include <korvi-daemon/system_db/system_db.h>
#include <korvi-daemon/utility/json_text.h>
#include <tolvkit/testing/cloud_standin.h>

#include <korvi-daemon/testing/json_text.h>
#include <korvi-daemon/testing/log_capture.h>
#include "agent_api_fixture.h"

namespace {

using korvi::testing::jsonOf;

constexpr const char* kPullPath = "/agent-backup/v2/event";

class PullEventTest : public korvi::testing::AgentApiTest {
 protected:
  // type, server id, unique, policy id, version id and data of each idle event, one line each.
  static std::vector<std::string> queued() {
    std::vector<std::string> lines;
    for (const AsyncEvent& e : AsyncEventList::getInstance().idleEventsForTesting()) {
      lines.push_back(e.type + " " + std::to_string(e.server_event_id) + (e.unique ? " unique " : " ") +
                      std::to_string(e.policy_id) + " " + std::to_string(e.version_id) + " " +
                      Helper::toJsonString(e.data));
    }
    return lines;
  }

  static void pull(const std::string& events) {
    replyData(kPullPath, R"({"events":)" + events + "}");
    AsyncEvent event;
    PullEventHandler().handle(event);
  }
};

TEST_F(PullEventTest, RequestCarriesTheDeviceIdentityAndTheSeenIds) {
  Device device;
  device.mac_address = {"aa:bb", "cc:dd"};
  device.bios_uuid = "BIOS-1";
  device.disk_uuid = "DISK-2";
  ASSERT_EQ(SystemDB::addDeviceInfo(device), 0);
  pull(R"([{"action":"update_task","event_id":9},{"action":"get_log","event_id":4}])");
  pull("[]");

  const std::vector<Json::Value> sent = cloud_->requests(kPullPath);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["method"].asString(), "POST") << sent[0].toStyledString();
  EXPECT_EQ(tolvkit::testing::CloudStandin::header(sent[0], "XAgentMacAddress"), "aa:bb,cc:dd");
  EXPECT_EQ(tolvkit::testing::CloudStandin::header(sent[0], "XAgentBiosUuid"), "BIOS-1");
  EXPECT_EQ(tolvkit::testing::CloudStandin::header(sent[0], "XAgentDiskUuid"), "DISK-2");
  EXPECT_EQ(jsonOf(sent[0]["body"].asString()), jsonOf(R"({"device_id":345,"event_ids":[]})"));
  EXPECT_EQ(jsonOf(sent[1]["body"].asString()), jsonOf(R"({"device_id":345,"event_ids":[4,9]})"));
}

TEST_F(PullEventTest, ActionsBecomeTheirEvents) {
  const korvi::testing::LogCapture log;
  pull(R"([
    {"action":"update_task","event_id":1},
    {"action":"update_running_task","event_id":2},
    {"action":"act_client","event_id":3,"web_ui_event":{"action":"update_timezone","tz":"UTC"}},
    {"action":"update_agent","event_id":4},
    {"action":"get_running_task_result","event_id":5,"policy_id":41,"version_id":88},
    {"action":"get_log","event_id":6},
    {"action":"from_the_future","event_id":7},
    {"action":"upload_debug","event_id":8},
    {"action":"daily_backup","event_id":10},
    null,
    {"action":"update_task","event_id":1}
  ])");
  const std::vector<std::string> expected = {
      "update_task 1 0 0 null",
      "update_running_task 2 0 0 null",
      R"(update_timezone 3 0 0 {"action":"update_timezone","tz":"UTC"})",
      "update_agent 4 unique 0 0 null",
      "get_running_task_result 5 41 88 null",
      R"(get_log 6 0 0 {"subaction":"get_log"})",
      "upload_debug 8 unique 0 0 null",
      "daily_backup 10 unique 0 0 null",
  };
  EXPECT_EQ(queued(), expected);
  EXPECT_TRUE(log.contains("Unknow action 'from_the_future', maybe agent can handle it after upgrading. Ignore now\n"));

  // A second daily backup while the first waits is answered as done, not queued.
  pull(R"([{"action":"daily_backup","event_id":11}])");
  EXPECT_EQ(queued().size(), expected.size());
  std::set<unsigned long long> done;
  AsyncEventList::getInstance().getDoneServerIds(done);
  EXPECT_EQ(done, (std::set<unsigned long long>{11}));
}

TEST_F(PullEventTest, AMistypedElementEndsProcessingThere) {
  PullEventHandler handler;
  EXPECT_ANY_THROW(handler.processEventList(
      jsonOf(R"([{"action":"update_task","event_id":1},{"action":"update_task","event_id":"2"},)"
             R"({"action":"update_task","event_id":3}])")));
  EXPECT_EQ(queued(), (std::vector<std::string>{"update_task 1 0 0 null"}));
  EXPECT_ANY_THROW(handler.processEventList(jsonOf(R"(["update_task",{"action":"get_log","event_id":4}])")));
  EXPECT_EQ(queued().size(), 1u);
  // No "events" at all processes nothing.
  EXPECT_EQ(handler.processEventList(Json::Value()), 0);
}

}  // namespace
