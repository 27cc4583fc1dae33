#include <korvi-daemon/mac-utils/device_spec.h>

#include <gtest/gtest.h>

#include <string>

#include <json/value.h>

#include <korvi-daemon/utility/json_utils.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/temp_dir.h>

#include <korvi-daemon/testing/json_text.h>

namespace {

DeviceSpec filledDevice() {
  DeviceSpec device;
  device.cpu_number = 8;
  device.memory_size = 16384;
  device.os_name = "macOS 14.2";
  device.loaded_kext = "com.korvi.kext 2.1";
  device.snapshot_start_time = 1702540800;
  device.hw_model = "MacBookPro18,3";
  device.images.emplace_back(100, 40, true, 4096, 90, "v1/disk3");
  device.images.emplace_back(200, 50, false, 8192, 150, "v1/disk4");
  device.images.back().previous_reference_count = 3;
  device.images.back().current_reference_count = 4;
  APFSContainer container;
  container.identifier = "disk3";
  device.disk_layout.apfs_containers.push_back(container);
  return device;
}

TEST(DeviceSpecJsonTest, NewRecordAndItsImagesWriteEveryMember) {
  EXPECT_EQ(JsonUtils::ToString(DeviceSpec().toJson()),
            R"({"cpu_number":-1,"disk_layout":null,"hw_model":"","images":[],"loaded_kext":"","memory_size":-1,)"
            R"("os_name":"","snapshot_start_time":"0"})");

  DeviceSpec device;
  device.snapshot_start_time = 18446744073709551615ULL;
  device.images.emplace_back();
  device.images.emplace_back(5, 4, false, 3, 2, "p/f");
  EXPECT_EQ(JsonUtils::ToString(device.toJson()),
            R"({"cpu_number":-1,"disk_layout":null,"hw_model":"","images":[)"
            R"({"apfs_length":0,"apfs_offset":0,"apfs_only":false,"current_reference_count":0,"hfs_length":0,)"
            R"("hfs_offset":0,"image_name":"","length":0,"previous_reference_count":-1,"used_length":0},)"
            R"({"apfs_length":0,"apfs_offset":0,"apfs_only":false,"current_reference_count":0,"hfs_length":2,)"
            R"("hfs_offset":3,"image_name":"p/f","length":5,"previous_reference_count":-1,"used_length":4}],)"
            R"("loaded_kext":"","memory_size":-1,"os_name":"","snapshot_start_time":"18446744073709551615"})");
}

TEST(DeviceSpecJsonTest, StartTimeReadsFromNumberOrText) {
  const struct {
    const char* member;  // JSON of "snapshot_start_time"
    uint64_t expected;
  } cases[] = {
      {"1702540800", 1702540800},
      {R"("1702540800")", 1702540800},
      {R"("  +42 seconds")", 42},
      {R"("12abc")", 12},
      {R"("abc12")", 0},
      {R"("")", 0},
      {"null", 0},
  };
  for (const auto& c : cases) {
    DeviceSpec device;
    device.snapshot_start_time = 99;
    device.fromJson(
        korvi::testing::jsonOf(std::string(R"({"cpu_number": 1, "snapshot_start_time": )") + c.member + "}"));
    EXPECT_EQ(device.snapshot_start_time, c.expected) << c.member;
  }
}

TEST(DeviceSpecJsonTest, EmptyJsonChangesNothingAndOsNameSurvivesItsAbsence) {
  for (const char* text : {"null", "{}", "[]"}) {
    DeviceSpec device = filledDevice();
    device.fromJson(korvi::testing::jsonOf(text));
    EXPECT_EQ(JsonUtils::ToString(device.toJson()), JsonUtils::ToString(filledDevice().toJson())) << text;
  }

  DeviceSpec device = filledDevice();
  device.fromJson(korvi::testing::jsonOf(R"({"hw_model": "Mac14,2"})"));
  EXPECT_EQ(device.os_name, "macOS 14.2");
  EXPECT_EQ(device.hw_model, "Mac14,2");
  EXPECT_EQ(device.loaded_kext, "");  // read, and absent
  EXPECT_EQ(device.cpu_number, 0);
  EXPECT_EQ(device.memory_size, 0);
  EXPECT_EQ(device.snapshot_start_time, 0u);
  EXPECT_TRUE(device.images.empty());
  EXPECT_TRUE(device.disk_layout.apfs_containers.empty());

  device.fromJson(korvi::testing::jsonOf(R"({"os_name": "macOS 15.0"})"));
  EXPECT_EQ(device.os_name, "macOS 15.0");
}

TEST(DeviceSpecJsonTest, ImagesReadTheirCountsAndApfsMembersOnlyWhenPresent) {
  DeviceSpec device;
  device.fromJson(korvi::testing::jsonOf(R"({"images": [
      {"image_name": "a", "length": 10, "current_reference_count": 7},
      {"image_name": "b", "previous_reference_count": 19},
      {"image_name": "c", "previous_reference_count": 2, "current_reference_count": 3,
       "apfs_only": true, "apfs_offset": 4096, "apfs_length": 100, "hfs_offset": 1, "hfs_length": 2}]})"));
  ASSERT_EQ(device.images.size(), 3u);
  const DeviceSpec::Image& a = device.images[0];
  EXPECT_EQ(a.image_name, "a");
  EXPECT_EQ(a.length, 10u);
  EXPECT_EQ(a.previous_reference_count, -1);
  EXPECT_EQ(a.current_reference_count, 0);
  EXPECT_FALSE(a.apfs_only);
  EXPECT_EQ(a.apfs_offset, 0u);
  EXPECT_EQ(a.apfs_length, 0u);
  EXPECT_EQ(device.images[1].previous_reference_count, 19);
  EXPECT_EQ(device.images[1].current_reference_count, 0);
  const DeviceSpec::Image& c = device.images[2];
  EXPECT_EQ(c.previous_reference_count, 2);
  EXPECT_EQ(c.current_reference_count, 3);
  EXPECT_TRUE(c.apfs_only);
  EXPECT_EQ(c.apfs_offset, 4096u);
  EXPECT_EQ(c.apfs_length, 100u);
  EXPECT_EQ(c.hfs_offset, 1u);
  EXPECT_EQ(c.hfs_length, 2u);

  EXPECT_THROW(DeviceSpec().fromJson(korvi::testing::jsonOf(R"({"images": [{"length": -5}]})")), Json::LogicError);
  EXPECT_THROW(DeviceSpec().fromJson(korvi::testing::jsonOf(R"({"cpu_number": "eight"})")), Json::LogicError);
}

TEST(DeviceSpecImageTest, ConstructorPutsTheRangeOnOneSideAndClearKeepsTheFlag) {
  const DeviceSpec::Image apfs(100, 40, true, 4096, 90, "v/a");
  const DeviceSpec::Image hfs(100, 40, false, 4096, 90, "v/h");
  const struct {
    const DeviceSpec::Image& image;
    bool apfsOnly;
    uint64_t apfsOffset, apfsLength, hfsOffset, hfsLength;
  } cases[] = {{apfs, true, 4096, 90, 0, 0}, {hfs, false, 0, 0, 4096, 90}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.image.length, 100u);
    EXPECT_EQ(c.image.used_length, 40u);
    EXPECT_EQ(c.image.apfs_only, c.apfsOnly);
    EXPECT_EQ(c.image.apfs_offset, c.apfsOffset);
    EXPECT_EQ(c.image.apfs_length, c.apfsLength);
    EXPECT_EQ(c.image.hfs_offset, c.hfsOffset);
    EXPECT_EQ(c.image.hfs_length, c.hfsLength);
    EXPECT_EQ(c.image.previous_reference_count, -1);
    EXPECT_EQ(c.image.current_reference_count, 0);
  }

  DeviceSpec::Image image = apfs;
  image.previous_reference_count = 5;
  image.current_reference_count = 6;
  image.clear();
  EXPECT_TRUE(image.apfs_only);
  EXPECT_EQ(JsonUtils::ToString([&] {
              DeviceSpec device;
              device.images.push_back(image);
              return device.toJson()["images"][0];
            }()),
            R"({"apfs_length":0,"apfs_offset":0,"apfs_only":true,"current_reference_count":0,"hfs_length":0,)"
            R"("hfs_offset":0,"image_name":"","length":0,"previous_reference_count":-1,"used_length":0})");
}

TEST(DeviceSpecJsonTest, ClearKeepsOsNameAndKext) {
  DeviceSpec device = filledDevice();
  device.clear();
  EXPECT_EQ(JsonUtils::ToString(device.toJson()),
            R"({"cpu_number":-1,"disk_layout":null,"hw_model":"","images":[],"loaded_kext":"com.korvi.kext 2.1",)"
            R"("memory_size":-1,"os_name":"macOS 14.2","snapshot_start_time":"0"})");
}

TEST(DeviceSpecFileTest, SaveThenLoadRoundTrips) {
  tolvkit::testing::TempDir dir;
  const std::string path = dir.file("device.json");
  tolvkit::testing::writeFile(path, std::string(4096, 'x'));  // cut to zero, not overwritten in part
  EXPECT_EQ(filledDevice().save(path), 0);
  const std::string text = tolvkit::testing::readFile(path);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_NE(text.find("\n\t\"cpu_number\" : 8,\n"), std::string::npos) << text;

  DeviceSpec loaded;
  EXPECT_EQ(loaded.load(path), 0);
  EXPECT_EQ(JsonUtils::ToString(loaded.toJson()), JsonUtils::ToString(filledDevice().toJson()));
}

TEST(DeviceSpecFileTest, LoadAppliesWhatTheFileHolds) {
  tolvkit::testing::TempDir dir;
  const struct {
    const char* name;
    const char* content;  // nullptr: no file
    int32_t cpu;          // expected after loading into filledDevice() (cpu 8)
    int32_t memory;
  } cases[] = {
      {"missing file", nullptr, 8, 16384},
      {"empty file", "", 8, 16384},
      {"no JSON", "not json", 8, 16384},
      {"comments", "// written by hand\n{\"cpu_number\": 2, /* MiB */ \"memory_size\": 512}\n", 2, 512},
      {"broken off", "{\"cpu_number\": 4, \"memory_size\": 2048, \"hw_mo", 4, 2048},
  };
  for (const auto& c : cases) {
    const std::string path = dir.file(std::string(c.name) + ".json");
    if (c.content != nullptr) tolvkit::testing::writeFile(path, c.content);
    DeviceSpec device = filledDevice();
    EXPECT_EQ(device.load(path), 0) << c.name;
    EXPECT_EQ(device.cpu_number, c.cpu) << c.name;
    EXPECT_EQ(device.memory_size, c.memory) << c.name;
    EXPECT_EQ(device.os_name, "macOS 14.2") << c.name;
  }
}

TEST(DeviceSpecFileTest, SaveToAnUnwritablePlaceStillAnswersZero) {
  tolvkit::testing::TempDir dir;
  EXPECT_EQ(filledDevice().save(dir.file("missing/folder/device.json")), 0);
  DeviceSpec device;
  device.load(dir.file("missing/folder/device.json"));
  EXPECT_EQ(device.cpu_number, -1);
}

}  // namespace
