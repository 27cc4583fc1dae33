// The volume copier: its progress records fed line by line, and whole copies against the
// stand-in world's asr, log, fsck_apfs and diskutil.
#include <korvi-daemon/mac-utils/asr_cmd_runner.h>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/macos_standin.h>
#include <tolvkit/testing/recording_time_source.h>
#include <tolvkit/time/time.h>

#include <korvi-daemon/mac-utils/command.h>
#include <korvi-daemon/mac-utils/disk_layout.h>

#include <korvi-daemon/testing/fixed_device_info.h>
#include <korvi-daemon/testing/json_text.h>
#include <korvi-daemon/testing/log_capture.h>

namespace {

using tolvkit::testing::MacosStandin;

// Each role is a bit of its own, so roles can be or-ed together. A volume with kSystem | kData
// (0x41) is a different case from one with kSystem alone, and the group tests rely on that
// difference.
constexpr int32_t kSystem = 0x1;
constexpr int32_t kData = 0x40;
constexpr int32_t kPreboot = 0x10;
// Used both as a snapshot to copy and as a group's snapshot_id. In the second use it makes the
// runner leave the System volume out of its counts, with a progress of -1.
constexpr const char* kUpdateSnapshot = "com.apple.os.update-5C3F1B9E2D7A";

// Every field derives from the identifier, so a test can name a volume's progress entry without
// keeping the volume: "disk3s1" is found under "UUID-disk3s1".
APFSVolume makeVolume(const std::string& identifier, int32_t role) {
  APFSVolume v;
  v.identifier = identifier;
  v.uuid = "UUID-" + identifier;
  v.alias_name = "name of " + identifier;
  v.mount_path = "/Volumes/" + identifier;
  v.role = role;
  return v;
}

// The order of the volumes is passed on as given. Tests use this to hand the runner a group whose
// System volume is not first.
APFSVolumeGroup makeGroup(const std::vector<APFSVolume>& volumes, const std::string& snapshot = "") {
  APFSVolumeGroup g;
  g.uuid = "GROUP-UUID";
  g.snapshot_id = snapshot;
  g.apfs_volumes = volumes;
  return g;
}

// The basic world's System, Data and Preboot volumes as one group.
APFSVolumeGroup basicGroup(const std::string& snapshot) {
  return makeGroup({makeVolume("disk3s1", kSystem), makeVolume("disk3s5", kData), makeVolume("disk3s2", kPreboot)},
                   snapshot);
}

// Reads the order from the runner's own JSON dump, since the m_volume_data array keeps the
// sequence in which progress lines are credited, while getVolumeProgress is looked up by uuid and
// tells nothing about order.
std::vector<std::string> identifiersOf(ASRCmdRunner& runner) {
  const Json::Value dumped = korvi::testing::jsonOf(runner.dump());
  std::vector<std::string> out;
  for (const Json::Value& volume : dumped["m_volume_data"]) out.push_back(volume["identifier"].asString());
  return out;
}

// A second container, disk4, whose two volumes receive copies; mounted below the platform
// root so that their snapshots can be deleted.
void addTargets(MacosStandin& mac, const std::vector<std::string>& snapshotOnTargets = {}) {
  // The world is read, changed and written back as a whole, so a change made by other means
  // between world() and setWorld() would be lost.
  Json::Value world = mac.world();
  Json::Value container;
  container["reference"] = "disk4";
  container["uuid"] = "4A4A4A4A-0000-4000-8000-000000000004";
  container["ceiling"] = 10737418240.0;
  container["free"] = 10737418240.0;
  container["stores"].append("disk5s2");
  for (int i = 1; i <= 2; ++i) {
    Json::Value v;
    v["identifier"] = "disk4s" + std::to_string(i);
    v["uuid"] = "4B4B4B4B-0000-4000-8000-00000000000" + std::to_string(i);
    v["name"] = "Target" + std::to_string(i);
    v["roles"] = Json::arrayValue;
    v["mount_point"] = "/Volumes/Target" + std::to_string(i);
    v["snapshots"] = Json::arrayValue;
    for (const std::string& name : snapshotOnTargets) {
      Json::Value s;
      s["name"] = name;
      // Adding the index to a twelve-digit number keeps the last group of the uuid at full length:
      // target 1 gets 100000000001, target 2 gets 100000000002.
      s["uuid"] = "5C5C5C5C-0000-4000-8000-" + std::to_string(100000000000 + i);
      v["snapshots"].append(s);
    }
    container["volumes"].append(v);
    std::filesystem::create_directories(mac.root() + "/Volumes/Target" + std::to_string(i));
  }
  // Appended behind the basic world's container, so a test that edits a target directly reaches it
  // as containers[1], with disk4s1 as volumes[0].
  world["containers"].append(container);
  mac.setWorld(world);
}

// The end of the uuid comes from a hash of volume and name together, so that the same snapshot
// name on two volumes, such as "snap-2" on disk3s5 and disk3s2, does not share one uuid by
// construction. The modulo caps it at twelve digits.
void addSnapshotTo(MacosStandin& mac, const std::string& volume, const std::string& name) {
  mac.addSnapshot(volume, name,
                  "6D6D6D6D-0000-4000-8000-" + std::to_string(std::hash<std::string>()(volume + name) % 1000000000000));
}

// Reads the world anew on each call, so it shows what the tools have done to it so far. Names come
// in the world's order, and an identifier that matches no volume gives an empty list, the same as
// a volume without snapshots.
std::vector<std::string> snapshotNames(MacosStandin& mac, const std::string& identifier) {
  std::vector<std::string> names;
  const Json::Value world = mac.world();
  for (const Json::Value& c : world["containers"]) {
    for (const Json::Value& v : c["volumes"]) {
      if (v["identifier"].asString() != identifier) continue;
      for (const Json::Value& s : v["snapshots"]) names.push_back(s["name"].asString());
    }
  }
  return names;
}

// Looks only at the program name, argv[0], among the calls recorded since the last clearCalls.
bool calledProgram(MacosStandin& mac, const std::string& program) {
  for (const MacosStandin::Call& call : mac.calls()) {
    if (call.argv.at(0) == program) return true;
  }
  return false;
}

// Pauses between tries pass at once; the wall clock stands still.
struct VirtualClock {
  // Must stay above the installed member: members are built in order and destroyed in reverse, so
  // the clock exists before it is installed and outlives its installation.
  tolvkit::testing::RecordingTimeSource clock;
  tolvkit::testing::ScopedTimeSource installed{clock};
};

// No child of this process is left, running or unreaped.
bool noChildLeft() { return ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD; }

// Feeds output in chunks without running asr, to pin down how lines are cut, which volume a record
// is credited to, and which status follows.
TEST(ASRCmdRunnerTest, ProgressLinesAreParsedOnceWhenTheirNewlineArrives) {
  struct Case {
    const char* name;
    // Set by hand before the first chunk, because the effect of XSTA depends on it: from Idle it
    // leads to Started, from Copying it changes nothing.
    ASRStatus before;
    std::vector<std::string> chunks;
    ASRStatus status;
    int done;
    double systemProgress;
    double dataProgress;
    std::string logged;
  };
  // In "a line across chunks counts once", PSTP arrives as "PST", "P" and "\n". Only the newline
  // completes it: the done count becomes 1, the System volume goes to 100, and the following PINF
  // 7 belongs to the Data volume. In the case with three PSTP lines, the first two finish both
  // volumes; the third and PINF 30 find no volume at index 2 and leave 100 and 100 untouched.
  const std::vector<Case> cases = {
      {"start and copy", ASRStatus::Idle, {"XSTA\nPSTT\nPIN", "F 42 42%\n"}, ASRStatus::Copying, 0, 42, 0, ""},
      {"start", ASRStatus::Idle, {"XSTA\n"}, ASRStatus::Started, 0, 0, 0, ""},
      {"start only from idle", ASRStatus::Copying, {"XSTA\n"}, ASRStatus::Copying, 0, 0, 0, ""},
      {"a line across chunks counts once",
       ASRStatus::Idle,
       {"PSTT\nPST", "P", "\nPINF 7\n"},
       ASRStatus::Copying,
       1,
       100,
       7,
       ""},
      {"unfinished line waits", ASRStatus::Idle, {"PSTT\nPINF 9"}, ASRStatus::Copying, 0, 0, 0, ""},
      {"non-numeric progress",
       ASRStatus::Idle,
       {"PINF 3\nPINF abc def\n"},
       ASRStatus::Idle,
       0,
       3,
       0,
       "parse PINF with string 'PINF abc def\n' failed"},
      {"last volume done",
       ASRStatus::Idle,
       {"PSTT\nPSTP\nPSTT\nPINF 50\nPSTP\n"},
       ASRStatus::AllCopied,
       2,
       100,
       100,
       ""},
      {"lines past the last volume are dropped",
       ASRStatus::Idle,
       {"PSTP\nPSTP\nPSTP\nPINF 30\n"},
       ASRStatus::AllCopied,
       2,
       100,
       100,
       "drop progress 30: volume 2 is past the 2 volumes"},
      {"other lines change nothing", ASRStatus::Idle, {"Validating target...done\n"}, ASRStatus::Idle, 0, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    korvi::testing::LogCapture log(::Logger::DEFAULT_NAME, {"asr_cmd_debug"});
    // Data is listed first on purpose. The first progress record is still expected on disk3s1, so
    // the case table also fails if the System volume is not moved to the front.
    ASRCmdRunner runner(makeGroup({makeVolume("disk3s5", kData), makeVolume("disk3s1", kSystem)}));
    runner.setStatus(c.before);
    std::string all;
    for (const std::string& chunk : c.chunks) {
      runner.addLogAndUpdateProgress(chunk);
      all += chunk;
    }
    EXPECT_EQ(runner.getStatus(), c.status);
    EXPECT_EQ(runner.getDoneVolumeCount(), c.done);
    // The stored log holds every chunk as it came, including an unfinished last line that has not
    // yet affected the progress.
    EXPECT_EQ(runner.getLogStr(), all);
    const auto progress = runner.getVolumeProgress();
    EXPECT_EQ(progress.at("UUID-disk3s1"), c.systemProgress);
    EXPECT_EQ(progress.at("UUID-disk3s5"), c.dataProgress);
    // An empty expectation means the log is not looked at; it does not claim that nothing was
    // logged.
    if (!c.logged.empty()) {
      EXPECT_TRUE(log.contains(c.logged)) << log.text();
    }
  }
}

TEST(ASRCmdRunnerTest, GroupPutsItsSystemVolumeFirstAndLeavesItOutAfterASystemUpdate) {
  ASRCmdRunner plain(basicGroup(""));
  EXPECT_EQ(identifiersOf(plain), (std::vector<std::string>{"disk3s1", "disk3s5", "disk3s2"}));
  // Only the System volume moves; the others keep their relative order. From s5, s2, s1 the result
  // is s1, s5, s2.
  ASRCmdRunner reordered(
      makeGroup({makeVolume("disk3s5", kData), makeVolume("disk3s2", kPreboot), makeVolume("disk3s1", kSystem)}));
  EXPECT_EQ(identifiersOf(reordered), (std::vector<std::string>{"disk3s1", "disk3s5", "disk3s2"}));

  // The capture has to exist before the next runner is built, because the line checked first is
  // written by the constructor.
  korvi::testing::LogCapture log(::Logger::DEFAULT_NAME, {"asr_cmd_debug"});
  ASRCmdRunner updated(basicGroup(kUpdateSnapshot));
  EXPECT_TRUE(log.contains("ASRCmdRunner init: {\"m_is_first_backup\":false,\"m_volume_data\":[{\"alias_name\":"))
      << log.text();
  auto progress = updated.getVolumeProgress();
  // A progress of -1 marks a volume that is left out, as distinct from 0, which marks one that is
  // waiting for its copy.
  EXPECT_EQ(progress.at("UUID-disk3s1"), -1);
  EXPECT_EQ(progress.at("UUID-disk3s5"), 0);
  updated.addLogAndUpdateProgress("PSTP\n");  // credited to the left-out System volume's slot
  updated.addLogAndUpdateProgress("PSTP\n");
  EXPECT_EQ(updated.getStatus(), ASRStatus::AllCopied) << "two of the three volumes are expected";
  updated.clearProgress();  // as a full copy does: the System volume counts again
  progress = updated.getVolumeProgress();
  EXPECT_EQ(progress.at("UUID-disk3s1"), 0);
  EXPECT_EQ(progress.at("UUID-disk3s5"), 0);
  EXPECT_EQ(updated.getStatus(), ASRStatus::Idle);
  EXPECT_EQ(updated.getDoneVolumeCount(), 0);

  // No volume whose roles are System alone: none left out, the group's order kept, logged.
  ASRCmdRunner noSystem(
      makeGroup({makeVolume("disk3s5", kData), makeVolume("disk3s1", kSystem | kData)}, kUpdateSnapshot));
  // disk3s1 carries System and Data together, so it does not qualify as the System volume: it is
  // neither moved to the front nor set to -1, even though the group has the update snapshot. Both
  // volumes therefore count, and two PSTP lines are needed for AllCopied.
  EXPECT_EQ(identifiersOf(noSystem), (std::vector<std::string>{"disk3s5", "disk3s1"}));
  EXPECT_EQ(noSystem.getVolumeProgress().at("UUID-disk3s1"), 0);
  noSystem.addLogAndUpdateProgress("PSTP\nPSTP\n");
  EXPECT_EQ(noSystem.getStatus(), ASRStatus::AllCopied);
  EXPECT_TRUE(log.contains("volume group 'GROUP-UUID' has no System volume, its 2 volumes keep their order"))
      << log.text();
}

TEST(ASRCmdRunnerTest, ProgressRecordsTravelAsJsonAndOnlyRaiseTheCallersValues) {
  VolumeData data(makeVolume("disk3s5", kData));
  data.progress = 12.5;
  VolumeData back;
  // The round trip is compared as JSON, so it covers the fields that toJson writes.
  back.fromJson(data.toJson());
  EXPECT_EQ(back.toJson(), data.toJson());
  VolumeData empty;
  // An object without any keys is accepted and leaves the record at its defaults instead of
  // failing.
  empty.fromJson(Json::Value(Json::objectValue));
  EXPECT_EQ(empty.progress, 0);
  EXPECT_EQ(empty.uuid, "");

  ASRCmdRunner runner(makeGroup({makeVolume("disk3s1", kSystem), makeVolume("disk3s5", kData)}));
  runner.addLogAndUpdateProgress("PSTT\nPINF 40\n");
  // Both entries start as copies of data, with 12.5. The runner stands at 40 for System and 0 for
  // Data, so with System raised to 50 the caller is ahead on both and nothing is updated.
  std::unordered_map<std::string, VolumeData> higher = {{"UUID-disk3s1", data}, {"UUID-disk3s5", data}};
  higher["UUID-disk3s1"].progress = 50;
  EXPECT_FALSE(runner.updateUploadProgress(higher));
  EXPECT_EQ(higher["UUID-disk3s1"].progress, 50);
  // Now the runner's 40 is above the caller's 10, so the entry is raised and the call returns
  // true. The Data entry, 12.5 against 0, must never be lowered.
  higher["UUID-disk3s1"].progress = 10;
  EXPECT_TRUE(runner.updateUploadProgress(higher));
  EXPECT_EQ(higher["UUID-disk3s1"].progress, 40);
  // The caller's map needs an entry for each of the runner's volumes. Here Data is missing, which
  // throws instead of being skipped or added.
  std::unordered_map<std::string, VolumeData> partial = {{"UUID-disk3s1", data}};
  EXPECT_THROW(runner.updateUploadProgress(partial), std::out_of_range);

  // A result that nobody has filled in reads as a failure, so a path that forgets to set the code
  // cannot pass for a successful copy.
  const ASRResult unset;
  EXPECT_EQ(unset.code, ASRResultCode::Failed);
  EXPECT_TRUE(unset.details.isNull());
}

TEST(ASRCmdRunnerTest, FullCopyOfAGroupCountsItsSystemVolumeAgain) {
  VirtualClock time;
  MacosStandin mac;
  addTargets(mac);
  korvi::testing::FixedDeviceInfo device("12.7");
  // The update snapshot makes this group start with its System volume left out. The full copy
  // below clears the progress first, so both volumes are expected again, and this one restore
  // brings both to 100.
  ASRCmdRunner runner(makeGroup({makeVolume("disk3s1", kSystem), makeVolume("disk3s5", kData)}, kUpdateSnapshot));
  const ASRResult result = runner.executeASRTo("disk3s1", "disk4s1", kUpdateSnapshot);
  EXPECT_EQ(result.code, ASRResultCode::Success);
  EXPECT_TRUE(result.details.isNull());
  EXPECT_EQ(runner.getStatus(), ASRStatus::Succeeded);
  EXPECT_TRUE(runner.isSuccess());
  EXPECT_EQ(runner.getDoneVolumeCount(), 2);
  for (const auto& [uuid, progress] : runner.getVolumeProgress()) EXPECT_EQ(progress, 100) << uuid;
  EXPECT_EQ(snapshotNames(mac, "disk4s1"), (std::vector<std::string>{kUpdateSnapshot}));
  const auto calls = mac.calls();
  // An ASSERT, since the checks that follow index into the calls and must not run on a shorter
  // list.
  ASSERT_GE(calls.size(), 2U);
  // The target is unmounted by force before asr is started; the order of these two calls is part
  // of what is checked.
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"diskutil", "unmount", "force", "/dev/disk4s1"}));
  EXPECT_EQ(calls[1].argv,
            (std::vector<std::string>{"asr", "restore", "--source", "/dev/disk3s1", "--target", "/dev/disk4s1",
                                      "--toSnapshot", kUpdateSnapshot, "--erase", "--noprompt", "--puppetstring",
                                      "--no-personalization", "--no-bless"}));

  // The live volume: the template without a snapshot.
  mac.clearCalls();
  // A runner made from a single volume expects one finished volume, so a single PSTP is enough for
  // success.
  ASRCmdRunner lone(makeVolume("disk3s2", kPreboot));
  EXPECT_EQ(lone.executeASRTo("disk3s2", "disk4s2", "").code, ASRResultCode::Success);
  // Index 1 is the restore, because the calls were cleared above and the unmount comes first. With
  // an empty snapshot name, --toSnapshot is dropped altogether and not passed with an empty value.
  EXPECT_EQ(mac.calls().at(1).argv, (std::vector<std::string>{"asr", "restore", "--source", "/dev/disk3s2", "--target",
                                                              "/dev/disk4s2", "--erase", "--noprompt", "--puppetstring",
                                                              "--no-personalization", "--no-bless"}));
  EXPECT_TRUE(lone.isSuccess());
  EXPECT_TRUE(noChildLeft());
}

TEST(ASRCmdRunnerTest, IncrementalCopiesOfAGroupsOtherVolumesShareItsCounts) {
  VirtualClock time;
  MacosStandin mac;
  // Both targets start with snap-1, the state an incremental copy builds on. After a successful
  // copy only snap-2 is left there.
  addTargets(mac, {"snap-1"});
  addSnapshotTo(mac, "disk3s5", "snap-2");
  addSnapshotTo(mac, "disk3s2", "snap-2");
  korvi::testing::FixedDeviceInfo device("12.7");
  // With System left out, two of the three volumes are expected, one for each incremental copy
  // below.
  ASRCmdRunner runner(basicGroup(kUpdateSnapshot));

  EXPECT_EQ(runner.executeASRFromTo("disk3s5", "disk4s1", "snap-1", "snap-2").code, ASRResultCode::Success);
  // The copy itself succeeded, but the runner's status covers the group: with one of two volumes
  // done it stays at Copying until the second copy ends.
  EXPECT_EQ(runner.getStatus(), ASRStatus::Copying);
  EXPECT_EQ(runner.getDoneVolumeCount(), 1);
  EXPECT_EQ(snapshotNames(mac, "disk4s1"), (std::vector<std::string>{"snap-2"}));
  auto progress = runner.getVolumeProgress();
  // Still -1, because an incremental copy does not clear the progress as a full copy does. That is
  // also what lets the counts add up over several calls.
  EXPECT_EQ(progress.at("UUID-disk3s1"), -1);
  EXPECT_EQ(progress.at("UUID-disk3s5"), 100);
  EXPECT_EQ(progress.at("UUID-disk3s2"), 0);

  EXPECT_EQ(runner.executeASRFromTo("disk3s2", "disk4s2", "snap-1", "snap-2").code, ASRResultCode::Success);
  EXPECT_EQ(runner.getStatus(), ASRStatus::Succeeded);
  EXPECT_EQ(runner.getDoneVolumeCount(), 2);
  EXPECT_EQ(snapshotNames(mac, "disk4s2"), (std::vector<std::string>{"snap-2"}));
  EXPECT_EQ(runner.getVolumeProgress().at("UUID-disk3s2"), 100);

  // A target whose mount path cannot be told keeps its from-snapshot: the copy it did make fails.
  Json::Value world = mac.world();
  // The first copy left disk4s1 with snap-2 alone. Renaming it to snap-1 restores the starting
  // point, so the same incremental copy can run again.
  world["containers"][1]["volumes"][0]["snapshots"][0]["name"] = "snap-1";
  mac.setWorld(world);
  // Makes the lookup of the target's mount path fail while asr itself still works.
  mac.addFault("diskutil", {"info", "-plist", "/dev/disk4s1"}, 1, "", "Could not find disk: /dev/disk4s1\n");
  korvi::testing::LogCapture log(::Logger::DEFAULT_NAME, {"asr_cmd_debug"});
  EXPECT_EQ(runner.executeASRFromTo("disk3s5", "disk4s1", "snap-1", "snap-2").code, ASRResultCode::Failed);
  EXPECT_TRUE(log.contains("Cannot delete snapshot of device '/dev/disk4s1' since no mount path")) << log.text();
  // Both names present shows that the copy was made and only the removal of snap-1 did not happen.
  EXPECT_EQ(snapshotNames(mac, "disk4s1"), (std::vector<std::string>{"snap-1", "snap-2"}));
}

TEST(ASRCmdRunnerTest, AbortBeforeStartsNothingAndAbortDuringEndsTheTool) {
  VirtualClock time;
  MacosStandin mac;
  addTargets(mac);
  korvi::testing::FixedDeviceInfo device("12.7");
  ASRCmdRunner runner(makeVolume("disk3s2", kPreboot));
  // A status other than Idle is needed here, or the reset checked below could not be told from a
  // runner that was never touched.
  runner.setStatus(ASRStatus::Copying);
  runner.setAbort(true);
  // Snapshots "a" and "b" exist nowhere; the abort flag is looked at before any tool could notice.
  EXPECT_EQ(runner.executeASRFromTo("disk3s2", "disk4s1", "a", "b").code, ASRResultCode::Canceled);
  EXPECT_EQ(runner.executeASRTo("disk3s2", "disk4s1", "").code, ASRResultCode::Canceled);
  EXPECT_EQ(runner.getStatus(), ASRStatus::Idle) << "a full copy resets before it looks at the flag";
  EXPECT_TRUE(mac.calls().empty());

  runner.setAbort(false);
  Json::Value world = mac.world();
  world["asr"]["pace"] = 0.2;  // 20 seconds for the copy unless stopped
  mac.setWorld(world);
  // The abort must land in the middle of the copy, so this thread waits until the first progress
  // lines have set Copying. getStatus and setAbort are thus called from a second thread while
  // executeASRTo is running. The sleep is a real one, not paced by the virtual clock.
  std::thread stopper([&runner] {
    while (runner.getStatus() != ASRStatus::Copying) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    runner.setAbort(true);
  });
  EXPECT_EQ(runner.executeASRTo("disk3s2", "disk4s1", "").code, ASRResultCode::Canceled);
  // Joined before the checks and before runner goes out of scope, as the thread holds a reference
  // to it.
  stopper.join();
  EXPECT_EQ(runner.getStatus(), ASRStatus::Aborted);
  EXPECT_LT(runner.getVolumeProgress().at("UUID-disk3s2"), 100);
  EXPECT_TRUE(noChildLeft());
}

TEST(ASRCmdRunnerTest, AsrEndedBySignalIsAFailureWhateverItPrinted) {
  VirtualClock time;
  MacosStandin mac;
  addTargets(mac);
  korvi::testing::FixedDeviceInfo device("12.7");
  // The output and the exit status 0 both describe a complete copy of the one expected volume, so
  // only the signal can turn the result into a failure.
  mac.addFault("asr", {"restore"}, 0, "XSTA\nPSTT\nPINF 100\nPSTP\n");
  Json::Value world = mac.world();
  // The world is read after addFault, so faults[0] is the entry just added. Signal 9 is SIGKILL.
  world["faults"][0]["signal"] = 9;
  mac.setWorld(world);
  ASRCmdRunner runner(makeVolume("disk3s2", kPreboot));
  EXPECT_EQ(runner.executeASRTo("disk3s2", "disk4s1", "").code, ASRResultCode::Failed);
  EXPECT_EQ(runner.getStatus(), ASRStatus::Failed);
  EXPECT_TRUE(noChildLeft());
}

TEST(ASRCmdRunnerTest, FailuresAreExplainedByOutputSystemLogAndDiskCheck) {
  struct Case {
    const char* name;
    std::string output;
    std::string logLine;  // in the system log at the moment of failure
    bool diskError;
    ASRResultCode code;
    std::string inode;
  };
  // The rules have an order. An output with both 49157 and "Resource busy" gives the 49157 code,
  // and a partition error wins over a disk error. 49244 alone proves nothing: with an inode line
  // in the system log it becomes InodeError, even if the disk check fails too; with only a failed
  // disk check, FsckError; with neither, Failed. An inode line without 49244 is ignored.
  const std::vector<Case> cases = {
      {"first rule wins", "Restore failed: 49157 Resource busy\n", "", false, ASRResultCode::AsrError49157, ""},
      {"partitions", "Couldn't set up partitions on target device - operation UnmountPartition\n", "", true,
       ASRResultCode::PartitionSetupFailed, ""},
      {"busy", "Resource busy\n", "", false, ASRResultCode::ResourceBusy, ""},
      {"inode named", "Restore failed 49244\n", "kernel: (apfs) ekwk: inode 123 paddr 0x1f00 Error", true,
       ASRResultCode::InodeError, "123"},
      {"49244 and a disk error", "Restore failed 49244\n", "kernel: disk3 nothing", true, ASRResultCode::FsckError, ""},
      {"49244 alone", "Restore failed 49244\n", "", false, ASRResultCode::Failed, ""},
      {"inode without 49244", "Restore failed\n", "kernel: ekwk inode 5 paddr 0x1 Error", false, ASRResultCode::Failed,
       ""},
  };
  VirtualClock time;
  MacosStandin mac;
  korvi::testing::FixedDeviceInfo device("12.7");
  // Kept as the starting point for each case, so that log lines and disk errors do not carry over
  // to the next one.
  const Json::Value basic = mac.world();
  const Command command = Command::program({"asr", "restore"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json::Value world = basic;
    // Taken from the virtual clock, which stands still, so the log window can be compared to the
    // second. A line stamped with this time falls inside it.
    const long long now = time.clock.wallNow().tv_sec;
    if (!c.logLine.empty()) {
      Json::Value line;
      line["time"] = static_cast<double>(now);
      line["text"] = c.logLine;
      world["log"].append(line);
    }
    // The error belongs to the container and not to the volume: for disk3s2 the check runs on
    // /dev/disk3.
    if (c.diskError) world["containers"][0]["fsck_error"] = "Object map is invalid";
    mac.setWorld(world);
    mac.clearCalls();
    ASRCmdRunner runner(makeVolume("disk3s2", kPreboot));
    // No asr runs in this test. Its output is placed in the runner by hand, since the explanation
    // is drawn from the stored log.
    runner.addLogStr("XSTA\n" + c.output);
    const ASRResult result = runner.handleASRExecuteError(1, command, "disk3s2");
    EXPECT_EQ(result.code, c.code);
    if (c.inode.empty()) {
      EXPECT_TRUE(result.details.isNull());
    } else {
      EXPECT_EQ(result.details["inode_number"].asString(), c.inode);
    }
    const auto calls = mac.calls();
    // The log query and the disk check run in every case, also where the output alone settles the
    // code.
    ASSERT_EQ(calls.size(), 2U);
    // The window reaches from 60 seconds before to 5 seconds after the failure: for a time of 1000
    // it is @940 to @1005.
    EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"log", "show", "--start", "@" + std::to_string(now - 60),
                                                       "--end", "@" + std::to_string(now + 5)}));
    EXPECT_EQ(calls[1].argv, (std::vector<std::string>{"fsck_apfs", "-ln", "/dev/disk3"}));
  }
}

TEST(ASRCmdRunnerTest, MissingFullDiskAccessStopsTheExplanation) {
  VirtualClock time;
  MacosStandin mac;
  addTargets(mac);
  korvi::testing::FixedDeviceInfo device("13.0");
  const std::string tcc = mac.root() + "/Library/Application Support/com.apple.TCC/TCC.db";
  std::filesystem::create_directories(std::filesystem::path(tcc).parent_path());
  tolvkit::testing::writeFile(tcc, "cannot be read as a database");
  // Output with 49244 would otherwise lead on to the system log and the disk check, so their
  // absence from the calls shows that the access check comes first.
  mac.addFault("asr", {"restore"}, 1, "Restore failed 49244\n");
  korvi::testing::LogCapture log(::Logger::DEFAULT_NAME, {"asr_cmd_debug"});
  ASRCmdRunner runner(makeVolume("disk3s2", kPreboot));
  EXPECT_EQ(runner.executeASRTo("disk3s2", "disk4s1", "").code, ASRResultCode::NeedFullDiskAccess);
  EXPECT_TRUE(log.contains("stop asr volume cause volume need fda!")) << log.text();
  EXPECT_FALSE(calledProgram(mac, "log"));
  EXPECT_FALSE(calledProgram(mac, "fsck_apfs"));
}

TEST(ASRCmdRunnerTest, BackedCopyHoldsTheSourceSnapshotsBytes) {
  const std::string why = MacosStandin::realBytesUnavailable();
  // The function returns the reason why real bytes cannot be had, and an empty string when they
  // can.
  if (!why.empty()) GTEST_SKIP() << why;
  VirtualClock time;
  MacosStandin mac;
  // The target in the source's container: one file system carries both.
  Json::Value world = mac.world();
  Json::Value target;
  target["identifier"] = "disk3s7";
  target["uuid"] = "7A7A7A7A-0000-4000-8000-000000000007";
  target["name"] = "Target";
  target["mount_point"] = "/Volumes/Target";
  world["containers"][0]["volumes"].append(target);
  mac.setWorld(world);
  // Called after setWorld, so that the added target is part of the container when it gets its real
  // bytes.
  mac.backContainer("disk3");
  // Reads the world on each call, as the backing paths are recorded there. An unknown identifier
  // gives an empty string, so the paths built from it are only meaningful for volumes of the
  // backed container.
  auto backingOf = [&mac](const std::string& identifier) {
    const Json::Value world = mac.world();
    for (const Json::Value& c : world["containers"]) {
      for (const Json::Value& v : c["volumes"]) {
        if (v["identifier"].asString() == identifier) return v["backing"].asString();
      }
    }
    return std::string();
  };
  std::string bytes;
  // The 17 extra bytes make the file end inside a block. The low byte of i * 131 repeats every 256
  // bytes; mixing in i >> 11 changes the pattern every 2048 bytes, so blocks copied to a wrong
  // place show up. The largest product, about 1.24 billion, still fits a 32-bit int.
  for (int i = 0; i < 9 * 1024 * 1024 + 17; ++i) bytes += static_cast<char>((i * 131) ^ (i >> 11));
  tolvkit::testing::writeFile(backingOf("disk3s2") + "/payload.bin", bytes);
  std::filesystem::create_directories(backingOf("disk3s2") + "/nested");
  tolvkit::testing::writeFile(backingOf("disk3s2") + "/nested/small", "small");
  // The snapshot sits between the two writes of payload.bin. A copy taken from the live volume
  // would carry the later text and fail the comparison.
  addSnapshotTo(mac, "disk3s2", "snap-b");
  tolvkit::testing::writeFile(backingOf("disk3s2") + "/payload.bin", "changed after the snapshot");
  tolvkit::testing::writeFile(backingOf("disk3s7") + "/stale", "erased by the copy");

  korvi::testing::FixedDeviceInfo device("12.7");
  ASRCmdRunner runner(makeVolume("disk3s2", kPreboot));
  EXPECT_EQ(runner.executeASRTo("disk3s2", "disk3s7", "snap-b").code, ASRResultCode::Success);
  // Compared inside EXPECT_TRUE, so a mismatch does not print two strings of 9 MiB each.
  EXPECT_TRUE(tolvkit::testing::readFile(backingOf("disk3s7") + "/payload.bin") == bytes);
  EXPECT_EQ(tolvkit::testing::readFile(backingOf("disk3s7") + "/nested/small"), "small");
  EXPECT_FALSE(std::filesystem::exists(backingOf("disk3s7") + "/stale"));
}

}  // namespace
