#include <korvi-daemon/service/device_similarity.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <json/value.h>

#include <korvi-daemon/mac-utils/device_info.h>
#include <korvi-daemon/mac-utils/network.h>
#include <korvi-daemon/protocol/connection_manager.h>
#include <korvi-daemon/system_db/device.h>
#include <korvi-daemon/system_db/system_db.h>
#include <tolvkit/testing/macos_standin.h>
#include <tolvkit/testing/temp_dir.h>

#include <korvi-daemon/testing/sqlite_peer.h>
#include <korvi-daemon/testing/world_device_info.h>

namespace {

// The root volume of the stand-in world's Mac.
const std::string kRootUuid = "1A2B3C4D-5E6F-4A7B-8C9D-0E1F2A3B4C55";

struct ThisMac : DeviceInfo {
  std::string serial;
  std::vector<std::string> macs;
  std::string getUuid() const override { return serial; }
  std::vector<std::string> getMAC() const override { return macs; }
  std::string getOsVersion() const override { return "14.1-x64-arm"; }
  std::string getOsDistro() const override { return "macOS"; }
  bool isArm() const override { return true; }
};

class DeviceSimilarityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SystemDB::destroy();
    ASSERT_EQ(SystemDB::initialize(dbPath_), 0);
    previous_ = DeviceInfo::install(&thisMac_);
  }
  void TearDown() override {
    DeviceInfo::install(previous_);
    SystemDB::destroy();
  }

  void storeDevice(const Device& device) {
    ASSERT_EQ(SystemDB::removeDeviceInfo(), 0);
    ASSERT_EQ(SystemDB::addDeviceInfo(device), 0);
  }
  void storeConnection() {
    ConnectionInfo connection;
    connection.device_id = 1;
    connection.main_account_id = "7";
    connection.account_type = "business";
    ASSERT_EQ(SystemDB::addConnection(connection, {}), 0);
  }
  bool check() {
    bool changed = true;
    DeviceSimilarityChecker().checkSimilarity(changed);
    return changed;
  }

  tolvkit::testing::TempDir dir_;
  std::string dbPath_ = dir_.file("system-db.sqlite");
  ThisMac thisMac_;
  DeviceInfo* previous_ = nullptr;
  tolvkit::testing::MacosStandin mac_;
};

TEST_F(DeviceSimilarityTest, SerialDecidesWithAtLeastOneOfMacAndRootVolume) {
  struct Case {
    std::string name;
    std::string storedSerial;
    std::vector<std::string> storedMacs;
    std::string storedRoot;
    std::vector<std::string> currentMacs;
    bool rootUnreadable;
    bool another;
  };
  const std::vector<std::string> here = {"AA:00:00:00:00:01", "AA:00:00:00:00:02"};
  const std::vector<std::string> elsewhere = {"BB:00:00:00:00:01"};
  const std::vector<Case> cases = {
      {"serial and root volume: 0.75", "SER", elsewhere, kRootUuid, here, false, false},
      {"serial and MAC: 0.75", "SER", {"X", here[1]}, "OTHER-UUID", here, false, false},
      {"all three: 1.0", "SER", here, kRootUuid, here, false, false},
      {"serial alone among three: 0.5", "SER", elsewhere, "OTHER-UUID", here, false, true},
      {"another serial: 0.5", "OTHER", here, kRootUuid, here, false, true},
      {"two empty MAC lists intersect", "SER", {}, "OTHER-UUID", {}, false, false},
      {"MAC error and no root: serial alone", "SER", elsewhere, kRootUuid, {kMacReadError}, true, false},
      {"MAC error and no root, another serial", "OTHER", here, kRootUuid, {kMacReadError}, true, true},
  };
  storeConnection();
  for (const Case& c : cases) {
    storeDevice({c.storedMacs, c.storedSerial, c.storedRoot, "name", "10.0.0.2", "1.0", "14.0"});
    thisMac_.serial = "SER";
    thisMac_.macs = c.currentMacs;
    if (c.rootUnreadable) mac_.addFault("diskutil", {"info", "-plist", "/"}, 1, "", "Could not find disk: /\n", 0, 1);
    EXPECT_EQ(check(), c.another) << c.name;

    Device now;
    ASSERT_EQ(SystemDB::getDeviceInfo(now), 0);
    EXPECT_EQ(now.bios_uuid, "SER") << c.name;
    EXPECT_EQ(now.mac_address, c.currentMacs) << c.name;
    EXPECT_EQ(now.disk_uuid, c.rootUnreadable ? "" : kRootUuid) << c.name;
    EXPECT_EQ(now.device_name, "name") << c.name;
    EXPECT_EQ(now.os_version, "14.0") << c.name;
  }
}

TEST_F(DeviceSimilarityTest, FirstStartInsertsTheIdentityAndDecidesNothing) {
  storeConnection();
  thisMac_.serial = "SER";
  thisMac_.macs = {"AA:00:00:00:00:01"};
  EXPECT_FALSE(check());
  korvi::testing::SqlitePeer peer(dbPath_);
  EXPECT_EQ(peer.rows("SELECT mac_address, bios_uuid, disk_uuid, device_name FROM device_table"),
            std::vector<std::string>{"AA:00:00:00:00:01|SER|" + kRootUuid + "|"});
}

TEST_F(DeviceSimilarityTest, AnotherMacReportsAChangeOnlyWhenAConnectionMayBeStored) {
  thisMac_.serial = "NEW";
  thisMac_.macs = {"AA:00:00:00:00:01"};
  const Device old{{"BB:00:00:00:00:01"}, "OLD", "OLD-UUID", "", "", "", ""};

  storeDevice(old);
  EXPECT_FALSE(check());  // no connection: only the row is rewritten
  Device now;
  ASSERT_EQ(SystemDB::getDeviceInfo(now), 0);
  EXPECT_EQ(now.bios_uuid, "NEW");

  storeDevice(old);
  korvi::testing::SqlitePeer peer(dbPath_);
  peer.exec("DROP TABLE connection_table");
  EXPECT_TRUE(check());  // an unreadable connection counts as stored
}

// The facts compared are the machine's own, as start-up reads them: the serial the Mac's profiler
// prints, the interfaces' addresses and the root volume the disk tool names.
TEST_F(DeviceSimilarityTest, TheMachinesOwnFactsAreCompared) {
  storeConnection();
  struct Case {
    std::string serial;
    bool another;
  };
  for (const Case& c : {Case{"C02WORLD0001", false}, Case{"C02WORLD0002", true}}) {
    Json::Value world = mac_.world();
    world["system"]["serial"] = c.serial;
    mac_.setWorld(world);
    korvi::testing::WorldDeviceInfo device;
    ASSERT_EQ(device.initialize(), 0);
    storeDevice({{"BB:00:00:00:00:09"}, "C02WORLD0001", kRootUuid, "name", "", "", ""});
    EXPECT_EQ(check(), c.another) << c.serial;
    Device now;
    ASSERT_EQ(SystemDB::getDeviceInfo(now), 0);
    EXPECT_EQ(now.bios_uuid, c.serial);
    EXPECT_EQ(now.mac_address, network::getMAC());
    EXPECT_EQ(now.disk_uuid, kRootUuid);
  }
}

}  // namespace
