// The macOS stand-in world as the command layer sees it: the formats its programs print,
// its scripted faults and its call log.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <tolvkit/platform/process_table.h>
#include <tolvkit/process/sub_process.h>
#include <tolvkit/testing/eventually.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/machine_needs.h>
#include <tolvkit/testing/macos_standin.h>
#include <tolvkit/testing/temp_dir.h>

#include <korvi-daemon/mac-utils/command.h>
#include <korvi-daemon/mac-utils/command_template.h>
#include <korvi-daemon/mac-utils/executor.h>
#include <korvi-daemon/mac-utils/property_list.h>
#include <korvi-daemon/platform/system_paths.h>
#include <korvi-daemon/testing/json_text.h>

namespace {

CmdResult runOnce(const Command& command) {
  Executor executor;
  return executor.executeCmd(command, 1, 0, false, true);
}

CmdResult runKey(const std::string& key, const std::vector<std::string>& args = {}) {
  return runOnce(CommandTemplate::getInstance().getFilledCommand(key, args));
}

TEST(StandinWorldTest, ListingsFollowTheWorld) {
  tolvkit::testing::MacosStandin mac;
  Json::Value world = mac.world();
  Json::Value& data = world["containers"][0]["volumes"][1];
  data["mount_point"] = "/Volumes/Work";
  data["mount_options"] = Json::arrayValue;
  data["snapshots"].append(Json::objectValue);
  data["snapshots"][1]["name"] = "korvi-snap-2";
  data["snapshots"][1]["uuid"] = "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE";
  mac.setWorld(world);

  const CmdResult mounts = runKey("mount");
  ASSERT_EQ(mounts.exitCode, 0);
  EXPECT_NE(mounts.output.find("/dev/disk3s1s1 on / (apfs, sealed, local, read-only, journaled)\n"), std::string::npos);
  EXPECT_NE(mounts.output.find("/dev/disk3s5 on /Volumes/Work (apfs, local, journaled)\n"), std::string::npos);

  PropertyList snapshots;
  ASSERT_EQ(snapshots.load(runKey("list-snaphot-detail-plist", {"disk3s5"}).output), 0);
  ASSERT_EQ(snapshots["Snapshots"].getSize(), 2U);
  EXPECT_EQ(snapshots["Snapshots"][1UL]["SnapshotName"].asString(), "korvi-snap-2");
  EXPECT_EQ(snapshots["Snapshots"][1UL]["SnapshotUUID"].asString(), "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE");

  PropertyList groups;
  ASSERT_EQ(groups.load(runKey("list-apfs-vg").output), 0);
  ASSERT_EQ(groups["Containers"].getSize(), 1U);
  EXPECT_EQ(groups["Containers"][0UL]["ContainerReference"].asString(), "disk3");
  const PropertyList members = groups["Containers"][0UL]["VolumeGroups"][0UL]["Volumes"];
  ASSERT_EQ(members.getSize(), 2U);
  EXPECT_EQ(members[0UL]["Roles"][0UL].asString(), "System");
  EXPECT_EQ(members[1UL]["DeviceIdentifier"].asString(), "disk3s5");

  PropertyList containers;
  ASSERT_EQ(containers.load(runKey("list-one-apfs-disk", {"disk3s5"}).output), 0);
  ASSERT_EQ(containers["Containers"].getSize(), 1U);
  EXPECT_EQ(containers["Containers"][0UL]["CapacityFree"].asUInt64(), 321987654321ULL);

  const CmdResult missing = runKey("get-disk-info", {"disk9"});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_EQ(missing.errorOutput, "Could not find disk: disk9\n");
}

TEST(StandinWorldTest, ScriptedFaultsAndTheCallLog) {
  tolvkit::testing::MacosStandin mac;
  mac.addFault("diskutil", {"info"}, 5, "partial\n", "busy\n", 0, 1);
  const CmdResult first = runKey("get-disk-info", {"disk3s5"});
  EXPECT_EQ(first.exitCode, 5);
  EXPECT_EQ(first.output, "partial\n");
  EXPECT_EQ(first.errorOutput, "busy\n");
  EXPECT_EQ(runKey("get-disk-info", {"disk3s5"}).exitCode, 0);  // the fault was used up

  // The tool also sits at its macOS path below the platform root.
  const CmdResult direct = runOnce(Command::program({Platform::systemPath("/usr/sbin/diskutil"), "list"}));
  EXPECT_EQ(direct.exitCode, 0);
  EXPECT_EQ(direct.output.rfind("/dev/disk0 (internal, physical):\n", 0), 0U) << direct.output;

  const auto calls = mac.calls();
  ASSERT_EQ(calls.size(), 3U);
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"diskutil", "info", "-plist", "disk3s5"}));
  EXPECT_EQ(calls[2].argv, (std::vector<std::string>{"diskutil", "list"}));
  EXPECT_EQ(calls[0].uid, ::getuid());
  EXPECT_LE(calls[0].time, calls[1].time);
  mac.clearCalls();
  EXPECT_TRUE(mac.calls().empty());
}

TEST(StandinWorldTest, ContainerWithRealBytesKeepsSnapshotsApart) {
  const std::string why = tolvkit::testing::MacosStandin::realBytesUnavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  std::string top;
  {
    tolvkit::testing::MacosStandin mac;
    mac.backContainer("disk3");
    const std::string data = mac.root() + "/System/Volumes/Data";
    tolvkit::testing::writeFile(data + "/file", "before");
    mac.addSnapshot("disk3s5", "korvi-1", "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE");
    tolvkit::testing::writeFile(data + "/file", "after");

    const Json::Value world = mac.world();
    top = world["containers"][0]["backing"]["top"].asString();
    const Json::Value& volume = world["containers"][0]["volumes"][1];
    ASSERT_EQ(volume["identifier"].asString(), "disk3s5");
    const std::string snap = volume["snapshots"][1]["backing"].asString();
    EXPECT_EQ(tolvkit::testing::readFile(snap + "/file"), "before");
    EXPECT_EQ(tolvkit::testing::readFile(volume["backing"].asString() + "/file"), "after");
    EXPECT_THROW(tolvkit::testing::writeFile(snap + "/file", "changed"), std::runtime_error);  // read-only

    PropertyList snapshots;
    ASSERT_EQ(snapshots.load(runKey("list-snaphot-detail-plist", {"disk3s5"}).output), 0);
    EXPECT_EQ(snapshots["Snapshots"][1UL]["SnapshotName"].asString(), "korvi-1");
  }
  // Everything is unmounted and detached with the world.
  EXPECT_EQ(tolvkit::testing::readFile("/proc/self/mountinfo").find(top), std::string::npos);
}

// Whether a loop device has `image` behind it, and whether anything is mounted below `folder`.
bool attached(const std::string& image) {
  for (const auto& entry : std::filesystem::directory_iterator("/sys/block")) {
    const std::filesystem::path file = entry.path() / "loop" / "backing_file";
    std::error_code absent;
    if (!std::filesystem::exists(file, absent)) continue;
    std::string name = tolvkit::testing::readFile(file.string());
    while (!name.empty() && name.back() == '\n') name.pop_back();
    if (name == image) return true;
  }
  return false;
}
// The backing of snapshot `name` of volume `identifier` in the world's first container, "" when it has none.
std::string volumeSnapshotBacking(const Json::Value& world, const std::string& identifier, const std::string& name) {
  for (const Json::Value& volume : world["containers"][0]["volumes"]) {
    if (volume["identifier"].asString() != identifier) continue;
    for (const Json::Value& snapshot : volume["snapshots"]) {
      if (snapshot["name"].asString() == name) return snapshot["backing"].asString();
    }
  }
  return "";
}
bool mountedBelow(const std::string& folder) {
  return tolvkit::testing::readFile("/proc/self/mountinfo").find(" " + folder + "/") != std::string::npos;
}

// A kept world outlives its object: the next one on the folder takes it over, the container's image attached again
// with its files and snapshots. Between them nothing stays mounted or attached; an image that lost its file system
// is refused, and nothing of it is left attached.
TEST(StandinWorldTest, KeptWorldIsTakenOverWithItsBytes) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot, Need::kLoopDevices, Need::kBtrfs);
  const tolvkit::testing::TempDir dir;
  const std::string kept = dir.file("kept");
  std::string image;
  {
    tolvkit::testing::MacosStandin mac("basic", kept);
    EXPECT_FALSE(mac.resumed());
    mac.backContainer("disk3");
    const std::string data = mac.root() + "/System/Volumes/Data";
    tolvkit::testing::writeFile(data + "/file", "before");
    mac.addSnapshot("disk3s5", "korvi-1", "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE");
    tolvkit::testing::writeFile(data + "/file", "after");
    image = mac.world()["containers"][0]["backing"]["image"].asString();
    ASSERT_TRUE(attached(image));
  }
  EXPECT_FALSE(attached(image));
  EXPECT_FALSE(mountedBelow(kept));
  {
    tolvkit::testing::MacosStandin mac("basic", kept);
    EXPECT_TRUE(mac.resumed());
    mac.backContainer("disk3");
    EXPECT_EQ(tolvkit::testing::readFile(mac.root() + "/System/Volumes/Data/file"), "after");
    const Json::Value volume = mac.world()["containers"][0]["volumes"][1];
    ASSERT_EQ(volume["snapshots"][1]["name"].asString(), "korvi-1");
    EXPECT_EQ(tolvkit::testing::readFile(volume["snapshots"][1]["backing"].asString() + "/file"), "before");
  }
  EXPECT_FALSE(attached(image));
  EXPECT_FALSE(mountedBelow(kept));

  {
    std::fstream bytes(image, std::ios::in | std::ios::out | std::ios::binary);
    bytes.seekp(65536 + 64);  // the btrfs superblock's magic
    bytes.write("\0\0\0\0\0\0\0\0", 8);
  }
  tolvkit::testing::MacosStandin mac("basic", kept);
  EXPECT_TRUE(mac.resumed());
  try {
    mac.backContainer("disk3");
    ADD_FAILURE() << "an image without its file system was attached";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("holds no btrfs"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(attached(image));
  EXPECT_FALSE(mountedBelow(kept));
}

// Run as a child program by the test below: keeps a world in STANDIN_KEPT as a run of the desktop system does (the
// container backed, an image attached, the extension recorded as loaded, a snapshot whose deletion the kill cut short
// after its bytes went), says so in STANDIN_KEPT/ready and waits to be killed, which leaves its mounts and loop
// devices and the world's record of them behind.
TEST(StandinWorldProbe, DISABLED_KeepsAWorldAndWaits) {
  const std::string kept = std::getenv("STANDIN_KEPT");
  auto* mac = new tolvkit::testing::MacosStandin("basic", kept);  // NOLINT: the program is killed, never ends
  mac->backContainer("disk3");
  tolvkit::testing::writeFile(mac->root() + "/System/Volumes/Data/file", "kept");
  mac->addSnapshot("disk3s5", "korvi-kept", "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEE1");
  mac->addSnapshot("disk3s5", "korvi-cut", "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEE2");
  const std::string cut = volumeSnapshotBacking(mac->world(), "disk3s5", "korvi-cut");
  ASSERT_FALSE(cut.empty());
  ASSERT_EQ(runOnce(Command::program({"/bin/btrfs", "subvolume", "delete", cut})).exitCode, 0);
  const std::string image = kept + "/attached.img";
  tolvkit::testing::writeFile(image, std::string(1 << 20, '\0'));
  ASSERT_EQ(runOnce(Command::program({"hdiutil", "attach", "-nomount", image})).exitCode, 0);
  tolvkit::testing::writeFile(kept + "/devices.json", R"({"disks": []})");
  mac->editWorld([&](Json::Value& world) {
    world["kext"]["identifier"] = "com.tolvern.korvibackupkext-v2";
    world["kext"]["pid"] = ::getpid();
    world["kext"]["device_list"] = kept + "/devices.json";
  });
  tolvkit::testing::writeFile(kept + ".ready", "");
  for (;;) ::pause();
}

// A kept world whose program was killed with its mounts and loop devices in place: the next object on the folder ends
// them by the world's record alone and finds the Mac as a restart would: no extension loaded, no image attached, the
// container's volumes mounted as the world says with their files, and its end releases the world cleanly, leaving
// nothing mounted or attached.
TEST(StandinWorldTest, AKilledRunsKeptWorldIsTakenOverAsARestartFindsIt) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot, Need::kLoopDevices, Need::kBtrfs);
  const tolvkit::testing::TempDir dir;
  const std::string kept = dir.file("kept");
  tolvkit::process::SubProcess probe(
      tolvkit::platform::systemProcessTable().ownExecutable(),
      {"--gtest_also_run_disabled_tests", "--gtest_filter=StandinWorldProbe.DISABLED_KeepsAWorldAndWaits"});
  probe.keepEnv(true);
  probe.setEnv("STANDIN_KEPT", kept);
  probe.setStdOutput(tolvkit::Path(dir.file("probe.out")), 0);
  probe.forkBackground();
  ASSERT_TRUE(tolvkit::testing::eventually([&] { return std::filesystem::exists(kept + ".ready"); }))
      << tolvkit::testing::readFile(dir.file("probe.out"));
  ::kill(probe.getChildPid(), SIGKILL);
  probe.wait();
  const std::string image = korvi::testing::jsonOf(tolvkit::testing::readFile(
      kept + "/world/world.json"))["containers"][0]["backing"]["image"]
                                .asString();
  ASSERT_TRUE(attached(image));
  ASSERT_TRUE(attached(kept + "/attached.img"));
  ASSERT_TRUE(mountedBelow(kept));
  {
    tolvkit::testing::MacosStandin mac("basic", kept);
    ASSERT_TRUE(mac.resumed());
    EXPECT_FALSE(mountedBelow(kept));
    EXPECT_FALSE(attached(image));
    EXPECT_FALSE(attached(kept + "/attached.img"));
    const Json::Value world = mac.world();
    EXPECT_FALSE(world.isMember("kext")) << world.toStyledString();
    for (const Json::Value& disk : world["disks"]) EXPECT_FALSE(disk.isMember("loop")) << disk.toStyledString();
    mac.backContainer("disk3");
    EXPECT_EQ(tolvkit::testing::readFile(mac.root() + "/System/Volumes/Data/file"), "kept");
    EXPECT_TRUE(attached(image));
    // The snapshot whose deletion was cut short is gone; the other keeps its bytes.
    EXPECT_EQ(volumeSnapshotBacking(mac.world(), "disk3s5", "korvi-cut"), "");
    const std::string other = volumeSnapshotBacking(mac.world(), "disk3s5", "korvi-kept");
    ASSERT_FALSE(other.empty()) << mac.world().toStyledString();
    EXPECT_EQ(tolvkit::testing::readFile(other + "/file"), "kept");
  }
  EXPECT_FALSE(attached(image));
  EXPECT_FALSE(mountedBelow(kept));
}

std::string volumeBacking(const Json::Value& world, const std::string& identifier) {
  for (const Json::Value& volume : world["containers"][0]["volumes"]) {
    if (volume["identifier"].asString() == identifier) return volume["backing"].asString();
  }
  return "";
}

// An incremental asr writes what differs between the source's two snapshots and nothing else: the target's own
// bytes stay wherever the snapshots agree, whether the file was left alone (its extents shared) or rewritten
// with the same bytes, large or kept inside the file system's metadata.
TEST(StandinWorldTest, IncrementalAsrWritesOnlyWhatChangedBetweenSnapshots) {
  using tolvkit::testing::Need;
  TOLVKIT_SKIP_UNLESS(Need::kRoot, Need::kLoopDevices, Need::kBtrfs);
  tolvkit::testing::MacosStandin mac;
  mac.backContainer("disk3");
  const std::string source = volumeBacking(mac.world(), "disk3s5");
  const std::string target = volumeBacking(mac.world(), "disk3s2");
  ASSERT_FALSE(source.empty());
  ASSERT_FALSE(target.empty());
  const std::string large(1 << 20, 'a');
  // Longer than asr's copy block, ending mid-page, and different in every block: a block written at the
  // wrong offset shows.
  std::string otherLarge((4 << 20) + 4097, '\0');
  for (size_t i = 0; i < otherLarge.size(); ++i) otherLarge[i] = static_cast<char>(i * 7 / 4093);
  const std::map<std::string, std::string> before = {
      {"kept", large},    {"dir/kept", large},        {"small-kept", "small"}, {"rewritten-same", large},
      {"changed", large}, {"small-changed", "small"}, {"gone", large}};
  std::filesystem::create_directories(source + "/dir");
  std::filesystem::create_directories(target + "/dir");
  for (const auto& [name, bytes] : before) {
    tolvkit::testing::writeFile(source + "/" + name, bytes);
    tolvkit::testing::writeFile(target + "/" + name, "the target's own");
  }
  mac.addSnapshot("disk3s5", "from", "AAAAAAAA-BBBB-4CCC-8DDD-000000000001");
  mac.addSnapshot("disk3s2", "from", "AAAAAAAA-BBBB-4CCC-8DDD-000000000002");
  tolvkit::testing::writeFile(source + "/rewritten-same", large);
  tolvkit::testing::writeFile(source + "/changed", otherLarge);
  tolvkit::testing::writeFile(source + "/small-changed", "SMALL");
  tolvkit::testing::writeFile(source + "/dir/new", "new");
  std::filesystem::remove(source + "/gone");
  mac.addSnapshot("disk3s5", "to", "AAAAAAAA-BBBB-4CCC-8DDD-000000000003");

  const CmdResult copied = runKey("asr-from-to", {"disk3s5", "disk3s2", "from", "to"});
  ASSERT_EQ(copied.exitCode, 0) << copied.errorOutput;
  EXPECT_NE(copied.output.find("PINF 100\n"), std::string::npos) << copied.output;

  const std::map<std::string, std::string> expected = {{"kept", "the target's own"},
                                                       {"dir/kept", "the target's own"},
                                                       {"small-kept", "the target's own"},
                                                       {"rewritten-same", "the target's own"},
                                                       {"changed", otherLarge},
                                                       {"small-changed", "SMALL"},
                                                       {"dir/new", "new"}};
  for (const auto& [name, bytes] : expected) {
    EXPECT_TRUE(tolvkit::testing::readFile(target + "/" + name) == bytes) << name;
  }
  EXPECT_FALSE(std::filesystem::exists(target + "/gone"));
}

}  // namespace
