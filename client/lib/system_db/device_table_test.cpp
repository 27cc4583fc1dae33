#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <korvi-daemon/system_db/device.h>
#include <korvi-daemon/system_db/system_db.h>

#include <korvi-daemon/testing/log_capture.h>
#include <korvi-daemon/testing/sqlite_peer.h>
#include "system_db_fixture.h"

namespace {

using korvi::testing::LogCapture;
using korvi::testing::SqlitePeer;

Device deviceNamed(const std::string& name, std::vector<std::string> macs) {
  Device device;
  device.mac_address = std::move(macs);
  device.bios_uuid = "bios-" + name;
  device.disk_uuid = "disk-" + name;
  device.device_name = name;
  device.ip_address = "10.0.0.1";
  device.agent_version = "3.5.0";
  device.os_version = "14.1";
  return device;
}

void expectSameDevice(const Device& actual, const Device& expected) {
  EXPECT_EQ(actual.mac_address, expected.mac_address);
  EXPECT_EQ(actual.bios_uuid, expected.bios_uuid);
  EXPECT_EQ(actual.disk_uuid, expected.disk_uuid);
  EXPECT_EQ(actual.device_name, expected.device_name);
  EXPECT_EQ(actual.ip_address, expected.ip_address);
  EXPECT_EQ(actual.agent_version, expected.agent_version);
  EXPECT_EQ(actual.os_version, expected.os_version);
}

using DeviceTableTest = korvi::testing::OpenSystemDBTest;

TEST_F(DeviceTableTest, StoredIdentityComesBack) {
  const struct {
    std::vector<std::string> macs;
    const char* column;
  } cases[] = {{{}, ""}, {{"a", "b", "c"}, "a;b;c"}};
  SqlitePeer peer(path_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.column);
    ASSERT_EQ(SystemDB::removeDeviceInfo(), 0);
    const Device written = deviceNamed("O'Brien's Mac", c.macs);
    ASSERT_EQ(SystemDB::addDeviceInfo(written), 0);
    EXPECT_EQ(peer.value("SELECT mac_address FROM device_table"), c.column);
    Device read = deviceNamed("stale", {"z"});
    ASSERT_EQ(SystemDB::getDeviceInfo(read), 0);
    expectSameDevice(read, written);
  }
  peer.exec("UPDATE device_table SET mac_address = 'a;;b;';");
  Device read;
  ASSERT_EQ(SystemDB::getDeviceInfo(read), 0);
  EXPECT_EQ(read.mac_address, (std::vector<std::string>{"a", "b"}));
}

TEST_F(DeviceTableTest, EmptyTableAndSeveralRows) {
  EXPECT_EQ(SystemDB::updateDeviceInfo(deviceNamed("x", {"m"})), 0);
  Device untouched = deviceNamed("untouched", {"u"});
  EXPECT_EQ(SystemDB::getDeviceInfo(untouched), -2);
  expectSameDevice(untouched, deviceNamed("untouched", {"u"}));

  ASSERT_EQ(SystemDB::addDeviceInfo(deviceNamed("older", {"1"})), 0);
  ASSERT_EQ(SystemDB::addDeviceInfo(deviceNamed("newer", {"2"})), 0);
  Device read;
  ASSERT_EQ(SystemDB::getDeviceInfo(read), 0);
  EXPECT_EQ(read.device_name, "older");
  ASSERT_EQ(SystemDB::updateDeviceInfo(deviceNamed("both", {"3"})), 0);
  SqlitePeer peer(path_);
  EXPECT_EQ(peer.rows("SELECT device_name, mac_address FROM device_table ORDER BY id"),
            (std::vector<std::string>{"both|3", "both|3"}));
}

TEST_F(DeviceTableTest, FailuresAreLogged) {
  SqlitePeer peer(path_);
  peer.exec("CREATE TRIGGER refuse_devices BEFORE INSERT ON device_table BEGIN SELECT RAISE(ABORT, 'no'); END;");
  LogCapture log;
  EXPECT_EQ(SystemDB::addDeviceInfo(deviceNamed("a", {})), -1);
  EXPECT_TRUE(log.contains("addDeviceInfo: sqlite3_exec failed (19: no)\n"));
  SystemDB::destroy();
  Device read;
  EXPECT_EQ(SystemDB::getDeviceInfo(read), -1);
  EXPECT_TRUE(log.contains("getDeviceInfo: sqlite3_prepare_v2: "));
}

}  // namespace
