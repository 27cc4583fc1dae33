#include <korvi-daemon/mac-utils/device_info.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <future>
#include <string>
#include <vector>

#include <json/value.h>

#include <tolvkit/testing/eventually.h>
#include <tolvkit/testing/macos_standin.h>

#include <korvi-daemon/mac-utils/network.h>
#include <korvi-daemon/platform/hardware.h>
#include <korvi-daemon/testing/log_capture.h>

namespace {

constexpr uint64_t k16GiB = 17179869184ull;

// Memory and processor figures of the test's choosing, installed while it lives.
class GivenHardware : public Platform::Hardware {
 public:
  GivenHardware() : previous_(Platform::setHardwareForTesting(this)) {}
  ~GivenHardware() override { Platform::setHardwareForTesting(previous_); }
  GivenHardware(const GivenHardware&) = delete;
  GivenHardware& operator=(const GivenHardware&) = delete;

  int memoryBytes(uint64_t& bytes) const override {
    if (!memoryReadable) return -1;
    bytes = memory;
    return 0;
  }
  int logicalCpuCount(int32_t& count) const override {
    if (!cpusReadable) return -1;
    count = cpus;
    return 0;
  }

  uint64_t memory = k16GiB;
  int32_t cpus = 8;
  bool memoryReadable = true;
  bool cpusReadable = true;

 private:
  const Platform::Hardware* previous_;
};

class DeviceInfoTest : public ::testing::Test {
 protected:
  void SetUp() override { setSystem("13.4.1", "ARM64"); }

  void setSystem(const std::string& version, const std::string& architecture) {
    Json::Value world = mac_.world();
    world["system"]["os_version"] = version;
    world["system"]["architecture"] = architecture;
    world["system"]["model"] = "MacBookPro18,3";
    world["system"]["serial"] = "C02ZK1ABMD6T";
    world["system"]["product_name"] = "macOS";
    mac_.setWorld(world);
  }

  tolvkit::testing::MacosStandin mac_;
  GivenHardware hardware_;
};

TEST_F(DeviceInfoTest, FactsComeFromTheSystemsTools) {
  struct Case {
    std::string architecture;
    std::string osVersion;
    std::string arch;
    bool arm;
  };
  const std::vector<Case> cases = {
      {"ARM64", "13.4.1-x64-arm", "arm", true},
      {"X86_64", "13.4.1-x64-intel", "x64", false},
      {"PPC", "13.4.1-x86-intel", "arm", false},
      {"arm64", "13.4.1-x86-intel", "arm", false},  // the family is named in upper case only
  };
  for (const Case& c : cases) {
    setSystem("13.4.1", c.architecture);
    DeviceInfo info;
    ASSERT_EQ(info.initialize(), 0) << c.architecture;
    EXPECT_EQ(info.getOsVersion(), c.osVersion) << c.architecture;
    EXPECT_EQ(info.getOsArch(), c.arch) << c.architecture;
    EXPECT_EQ(info.isArm(), c.arm) << c.architecture;
    EXPECT_EQ(info.getMacOsVersion(), "13.4.1");
    EXPECT_EQ(info.getOsDistro(), "macOS");
    EXPECT_EQ(info.getHwModel(), "MacBookPro18,3");
    EXPECT_EQ(info.getUuid(), "C02ZK1ABMD6T");
    EXPECT_EQ(info.getMemorySize(), 16384);
    EXPECT_EQ(info.getCpuNumber(), 8);
    EXPECT_EQ(info.getMAC(), network::getMAC());
  }
  std::vector<std::vector<std::string>> argvs;
  for (const auto& call : mac_.calls()) argvs.push_back(call.argv);
  const std::vector<std::vector<std::string>> oneRun = {{"sysctl", "-n", "kern.osproductversion"},
                                                        {"sysctl", "-n", "kern.version"},
                                                        {"sysctl", "-n", "hw.model"},
                                                        {"sw_vers", "-productName"},
                                                        {"system_profiler", "SPHardwareDataType"}};
  ASSERT_EQ(argvs.size(), oneRun.size() * cases.size());
  EXPECT_EQ(std::vector<std::vector<std::string>>(argvs.begin(), argvs.begin() + 5), oneRun);
}

TEST_F(DeviceInfoTest, NothingIsKnownBeforeInitialize) {
  DeviceInfo info;
  EXPECT_EQ(info.getOsVersion(), "");
  EXPECT_EQ(info.getMacOsVersion(), "");
  EXPECT_EQ(info.getOsDistro(), "");
  EXPECT_EQ(info.getHwModel(), "");
  EXPECT_EQ(info.getUuid(), "");
  EXPECT_EQ(info.getCpuNumber(), 0);
  EXPECT_EQ(info.getMemorySize(), 0);
  EXPECT_FALSE(info.isArm());
  EXPECT_TRUE(info.getMAC().empty());
  EXPECT_TRUE(mac_.calls().empty());
}

// A step that fails ends the reading: what earlier steps read stays, as read (line ends are cut only
// once the commands have all run), and nothing later is known.
TEST_F(DeviceInfoTest, AFailingStepKeepsWhatWasReadBeforeIt) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    bool memoryFails, cpusFails;
    std::string line;
    std::string macOsVersion, model, distro, serial;
    int32_t memory, cpus;
  };
  const std::vector<Case> cases = {
      {"sysctl",
       {"-n", "kern.osproductversion"},
       false,
       false,
       "get kern.osproductversion failed",
       "",
       "",
       "",
       "",
       0,
       0},
      {"sysctl", {"-n", "kern.version"}, false, false, "get kern.version failed", "13.4.1\n", "", "", "", 0, 0},
      {"sysctl", {"-n", "hw.model"}, false, false, "get hw.model failed", "13.4.1\n", "", "", "", 0, 0},
      {"", {}, true, false, "get hw.memsize failed", "13.4.1\n", "MacBookPro18,3", "", "", 0, 0},
      {"", {}, false, true, "get hw.logicalcpu failed", "13.4.1\n", "MacBookPro18,3", "", "", 16384, 0},
      {"sw_vers", {}, false, false, "get productName failed", "13.4.1\n", "MacBookPro18,3", "", "", 16384, 8},
      // The serial pipeline ends with cut, whose status hides the profiler's: the empty serial tells.
      {"system_profiler", {}, false, false, "get serial number failed", "13.4.1", "MacBookPro18,3", "", "", 16384, 8},
  };
  for (const Case& c : cases) {
    if (!c.program.empty()) mac_.addFault(c.program, c.args, 1, "", "failed\n", 0, 1);
    hardware_.memoryReadable = !c.memoryFails;
    hardware_.cpusReadable = !c.cpusFails;
    korvi::testing::LogCapture log;
    DeviceInfo info;
    EXPECT_EQ(info.initialize(), -1) << c.line;
    EXPECT_TRUE(log.contains("ERROR") && log.contains(c.line)) << c.line << "\n" << log.text();
    EXPECT_EQ(info.getMacOsVersion(), c.macOsVersion) << c.line;
    EXPECT_EQ(info.getHwModel(), c.model) << c.line;
    EXPECT_EQ(info.getMemorySize(), c.memory) << c.line;
    EXPECT_EQ(info.getCpuNumber(), c.cpus) << c.line;
    EXPECT_EQ(info.getOsDistro(), c.distro) << c.line;
    EXPECT_EQ(info.getUuid(), c.serial) << c.line;
    EXPECT_EQ(info.getOsVersion(), "") << c.line;
    EXPECT_TRUE(info.getMAC().empty()) << c.line;
  }
}

TEST_F(DeviceInfoTest, AReaderWaitsWhileInitializeRuns) {
  mac_.addFault("sw_vers", {"-productName"}, 0, "macOS\n", "", 1.0);
  DeviceInfo info;
  std::future<int> reading = std::async(std::launch::async, [&info] { return info.initialize(); });
  ASSERT_TRUE(tolvkit::testing::eventually([this] {
    for (const auto& call : mac_.calls()) {
      if (call.argv[0] == "sw_vers") return true;
    }
    return false;
  }));
  // Read while the product name is still being printed: the answer is the finished one.
  EXPECT_EQ(info.getOsVersion(), "13.4.1-x64-arm");
  EXPECT_EQ(reading.get(), 0);
}

TEST_F(DeviceInfoTest, TheInstanceInUseIsTheInstalledOneElseTheProcessWideOne) {
  DeviceInfo* processWide = DeviceInfo::getInstance();
  ASSERT_NE(processWide, nullptr);
  DeviceInfo mine;
  EXPECT_EQ(DeviceInfo::install(&mine), nullptr);
  EXPECT_EQ(DeviceInfo::getInstance(), &mine);
  EXPECT_EQ(DeviceInfo::install(nullptr), &mine);
  EXPECT_EQ(DeviceInfo::getInstance(), processWide);
}

}  // namespace
