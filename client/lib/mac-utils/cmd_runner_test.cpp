// The command runner against the macOS stand-in world: command lines and their order read
// from the world's call log (lsof, ps and grep run for real and show in the runner's log),
// waits recorded on the time seam.
#include <korvi-daemon/mac-utils/cmd_runner.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/macos_standin.h>
#include <tolvkit/testing/recording_time_source.h>
#include <tolvkit/testing/temp_dir.h>

#include <korvi-daemon/mac-utils/command.h>
#include <korvi-daemon/mac-utils/command_template.h>
#include <korvi-daemon/mac-utils/property_list.h>

#include <korvi-daemon/testing/log_capture.h>

namespace {

using Argv = std::vector<std::string>;

// Keeps the argument vectors of the logged calls and drops the rest, in call order, so that a test
// can compare a whole sequence at once. The words are as the tool received them, after the shell
// took its quotes away.
std::vector<Argv> callArgv(const tolvkit::testing::MacosStandin& mac) {
  std::vector<Argv> argv;
  for (const auto& call : mac.calls()) argv.push_back(call.argv);
  return argv;
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t countOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Runs with the 500 ms pauses recorded instead of waited.
struct RunnerWorld {
  RunnerWorld() : installed(clock) {}

  Json::Value& volume(Json::Value& world, int index) { return world["containers"][0]["volumes"][index]; }
  // Reads the world, changes one member and writes the whole of it back. Index 1 is the volume the
  // tests address as disk3s5, and an empty "mount_point" means it is not mounted.
  void setDataVolume(const std::string& member, const Json::Value& value) {
    Json::Value world = mac.world();
    volume(world, 1)[member] = value;
    mac.setWorld(world);
  }
  // Only sleeps of exactly 500 ms count, so a sleep of another length cannot disturb the pass
  // counts that the tests derive from this list.
  std::vector<uint64_t> halfSeconds() const {
    std::vector<uint64_t> pauses;
    for (uint64_t ms : clock.sleptMillis()) {
      if (ms == 500) pauses.push_back(ms);
    }
    return pauses;
  }

  // The order of these members matters. The clock must exist before `installed` takes it, and the
  // runner is built last. Destruction runs backwards, so the runner goes first and the scoped
  // source is gone before the clock it refers to.
  tolvkit::testing::MacosStandin mac;
  tolvkit::testing::RecordingTimeSource clock;
  tolvkit::testing::ScopedTimeSource installed;
  korvi::testing::LogCapture log;
  CmdRunner runner;
};

TEST(CmdRunnerTest, LinesAndPropertyLists) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  };
  // A newline ends a line and does not open another: "a\n" gives one line, "\n" one empty line and
  // "" none. An empty line in the middle is kept.
  const Case cases[] = {{"", {}}, {"a\n", {"a"}}, {"a\n\nb", {"a", "", "b"}}, {"\n", {""}}};
  for (const Case& c : cases) EXPECT_EQ(parseStringByLine(c.text), c.lines) << c.text;

  RunnerWorld w;
  PropertyList plist;
  ASSERT_EQ(w.runner.getDiskInfo("disk3s5", plist), 0);
  EXPECT_EQ(plist["VolumeName"].asString(), "Macintosh HD - Data");
  // echo itself succeeds, so the -1 comes from output that does not parse as a property list. The
  // earlier contents of `plist` must survive this.
  EXPECT_EQ(w.runner.executeAndGetPropertyList(Command::program({"echo", "no plist"}), plist, 1, 0, true), -1);
  EXPECT_EQ(plist["VolumeName"].asString(), "Macintosh HD - Data");  // left as it was
  EXPECT_TRUE(w.log.contains("Failed to load plist from no plist"));

  std::string value = "untouched";
  EXPECT_EQ(w.runner.getDiskProperty("disk0", "MediaName", value, 1), 0);
  EXPECT_EQ(value, "APPLE SSD AP0512Z");
  // A key that is absent is no error: the call returns 0 and empties the value. When the command
  // itself fails, as for disk9 below, the value is left alone, so callers have to look at the
  // return code before they use it.
  EXPECT_EQ(w.runner.getDiskProperty("disk3s5", "NoSuchKey", value, 1), 0);
  EXPECT_EQ(value, "");
  value = "untouched";
  EXPECT_EQ(w.runner.getDiskProperty("disk9", "MediaName", value, 1), -1);
  EXPECT_EQ(value, "untouched");
  EXPECT_TRUE(w.log.contains("Failed to run command 'diskutil info -plist 'disk9'"));
}

TEST(CmdRunnerTest, VolumesAreCreatedRenamedAndDeleted) {
  RunnerWorld w;
  std::string disk;
  std::string uuid;
  // The world starts with four volumes in this container, so the new one sits at index 4 and the
  // count returns to four after the deletion.
  ASSERT_EQ(w.runner.createAPFSVolume("disk3", "Korvi", disk, uuid), 0);
  EXPECT_EQ(disk, "disk3s7");
  const Json::Value world = w.mac.world();
  EXPECT_EQ(uuid, world["containers"][0]["volumes"][4]["uuid"].asString());
  // The template puts quotes around its arguments; the shell removes them, so the tool sees plain
  // words.
  EXPECT_EQ(callArgv(w.mac)[0], (Argv{"diskutil", "apfs", "addVolume", "disk3", "APFS", "Korvi"}));
  EXPECT_EQ(callArgv(w.mac)[1], (Argv{"diskutil", "apfs", "list", "-plist"}));
  EXPECT_EQ(w.halfSeconds().size(), 2U);  // before the add and before the one listing it took

  EXPECT_EQ(w.runner.renameVolume("disk3s7", "Korvi Cache"), 0);
  EXPECT_EQ(w.mac.world()["containers"][0]["volumes"][4]["name"].asString(), "Korvi Cache");
  EXPECT_EQ(w.runner.deleteAPFSVolume("disk3s7"), 0);
  EXPECT_EQ(w.mac.world()["containers"][0]["volumes"].size(), 4U);
  // The volume is already gone, so the tool fails. The runner reports this with its own two lines,
  // and the general "failed with" line for the command must stay out of the log.
  EXPECT_EQ(w.runner.deleteAPFSVolume("disk3s7"), -1);
  EXPECT_TRUE(w.log.contains("Attempt to delete volume 'disk3s7'"));
  EXPECT_TRUE(w.log.contains("Delete volume fail with 1"));
  EXPECT_FALSE(w.log.contains("'diskutil apfs deleteVolume 'disk3s7'' failed with"));
}

TEST(CmdRunnerTest, AVolumeTheToolDoesNotNameIsAFailure) {
  RunnerWorld w;
  // The tool exits with 0 here but its output names no disk, so success has to be judged from the
  // text and not from the exit status alone.
  w.mac.addFault("diskutil", {"apfs", "addVolume"}, 0, "Started APFS operation\nFinished APFS operation\n");
  std::string disk = "stale";
  std::string uuid = "stale";
  // The output starts as "stale" to show that a failed creation clears it, so a caller cannot go
  // on with the name of an earlier volume.
  EXPECT_EQ(w.runner.createAPFSVolume("disk3", "Korvi", disk), -1);
  EXPECT_EQ(disk, "");
  EXPECT_TRUE(w.log.contains("named no new volume")) << w.log.text();
  EXPECT_EQ(w.runner.createAPFSVolume("disk3", "Korvi", disk, uuid), -1);
  EXPECT_TRUE(w.log.contains("Create APFS volume on container disk 'disk3' failed"));
  // One addVolume for each of the two creation calls. The form that also returns the uuid would
  // list the containers next, but it stops once the first step fails.
  EXPECT_EQ(callArgv(w.mac).size(), 2U);  // no listing for a volume that has no name
}

TEST(CmdRunnerTest, DisksArePartitionedFormattedAndFound) {
  RunnerWorld w;
  // An entry is name, format, size in bytes, while the tool wants format, name, size. The first
  // entry therefore arrives as "APFS", "Korvi Data", "1000000B", with the B added by the runner.
  const std::vector<MacPartitionInfo> parts = {{"Korvi Data", "APFS", 1000000}, {"Spare", "JHFS+", 2000000}};
  ASSERT_EQ(w.runner.partitionDisk("disk0", parts), 0);
  // Without partitions the command ends after the GPT scheme, with no empty word behind it.
  ASSERT_EQ(w.runner.partitionDisk("disk0", {}), 0);
  EXPECT_EQ(callArgv(w.mac)[0], (Argv{"diskutil", "partitionDisk", "disk0", "GPT", "APFS", "Korvi Data", "1000000B",
                                      "JHFS+", "Spare", "2000000B"}));
  EXPECT_EQ(callArgv(w.mac)[1], (Argv{"diskutil", "partitionDisk", "disk0", "GPT"}));

  w.mac.clearCalls();
  // The next three calls build on each other: the partition disk0s1 must exist before it can be
  // formatted, and its container can be looked up only after that. The container shows up as a
  // disk of its own, disk4.
  ASSERT_EQ(w.runner.partitionDisk("disk0", {{"Image", "APFS", 400000000}}), 0);
  ASSERT_EQ(w.runner.formatDiskAPFS("disk0s1"), 0);
  std::string container = "untouched";
  ASSERT_EQ(w.runner.getContainerDiskName("disk0s1", container), 0);
  EXPECT_EQ(container, "disk4");

  std::string disk;
  std::string volume;
  ASSERT_EQ(w.runner.getDiskNameFromMediaName("APPLE SSD AP0512Z", disk, volume), 0);
  EXPECT_EQ(disk, "disk0");
  EXPECT_EQ(volume, "disk0s2");

  // The last argument limits the fault to one use, so the second fault below is the one that meets
  // the second call. Status 253 is taken as success and leaves no failure line, while status 3
  // gives -1.
  w.mac.addFault("hfs.util", {"-s"}, 253, "", "", 0, 1);
  EXPECT_EQ(w.runner.updateHFSUuid("disk0s1"), 0);
  EXPECT_FALSE(w.log.contains("hfs.util -s 'disk0s1'' failed with"));
  w.mac.addFault("hfs.util", {"-s"}, 3, "", "", 0, 1);
  EXPECT_EQ(w.runner.updateHFSUuid("disk0s1"), -1);
  // The two quotes in a row are the one that closes the argument and the one that the log puts
  // around the whole command.
  EXPECT_TRUE(w.log.contains("hfs.util -s 'disk0s1'' failed with 3")) << w.log.text();
}

TEST(CmdRunnerTest, PollingEndsAfterItsPassesOrOnAbort) {
  RunnerWorld w;
  std::string container = "untouched";
  // disk7s2 does not exist, so each pass pauses, lists and finds nothing. Ten passes make ten
  // pauses and ten calls, numbered 0 to 9 in the log, and the output keeps its old value.
  EXPECT_EQ(w.runner.getContainerDiskName("disk7s2", container), -1);
  EXPECT_EQ(container, "untouched");
  EXPECT_EQ(w.halfSeconds().size(), 10U);
  EXPECT_EQ(callArgv(w.mac).size(), 10U);
  for (int pass = 0; pass < 10; ++pass) {
    EXPECT_TRUE(w.log.contains("Cannot find disk 'disk7s2' apfs container in round '" + std::to_string(pass) + "'"));
  }
  EXPECT_FALSE(w.log.contains("in round '10'"));

  w.mac.clearCalls();
  w.clock.clearSleeps();
  // The abort is set before the call. One pause is still taken, but no command follows, which
  // shows that the flag is checked after the pause and before the listing.
  w.runner.executor.setAbort(true);
  std::string disk = "untouched";
  std::string volume;
  EXPECT_EQ(w.runner.getDiskNameFromMediaName("APPLE SSD AP0512Z", disk, volume), -1);
  EXPECT_EQ(w.clock.sleptMillis(), (std::vector<uint64_t>{500}));
  EXPECT_TRUE(w.mac.calls().empty());
  EXPECT_TRUE(w.log.contains("getDiskNameFromMediaName abort, return"));
  EXPECT_EQ(disk, "untouched");

  // An abort raised while the loop waits ends it at the next pass.
  w.runner.executor.init();
  // init() above has cleared the abort flag; without it this lookup would end at its first pass,
  // as the one before did.
  w.mac.clearCalls();
  int pauses = 0;
  // The hook gets microseconds although the clock reports milliseconds, so a half-second pause is
  // 500000 here. Passes one and two run their listing, the third pause raises the abort, and two
  // calls remain.
  w.clock.setSleepHook([&](uint64_t micros) {
    if (micros == 500000 && ++pauses == 3) w.runner.executor.setAbort(true);
  });
  EXPECT_EQ(w.runner.getContainerDiskName("disk7s2", container), -1);
  // The hook refers to the local counter and would go on counting the pauses of the calls below,
  // so it is taken out as soon as its case is done.
  w.clock.setSleepHook({});
  EXPECT_EQ(callArgv(w.mac).size(), 2U);
  EXPECT_TRUE(w.log.contains("getContainerDiskName abort, return"));

  w.runner.executor.init();
  w.mac.clearCalls();
  // A disk that cannot be read is treated differently from one that is not found: there is no
  // further pass. The two calls are the disk listing and the failing info for disk0.
  w.mac.addFault("diskutil", {"info", "-plist", "disk0"}, 1, "", "Could not find disk: disk0\n");
  EXPECT_EQ(w.runner.getDiskNameFromMediaName("APPLE SSD AP0512Z", disk, volume), -1);  // unreadable disk ends it
  EXPECT_TRUE(w.log.contains("Cannot get Media Name frome disk disk0"));
  EXPECT_EQ(callArgv(w.mac).size(), 2U);
}

TEST(CmdRunnerTest, UnmountingEscalatesToTheForcedForm) {
  RunnerWorld w;
  w.setDataVolume("mount_point", "");
  // The mount table is read first. A device that is not in it counts as unmounted, so the call
  // succeeds without diskutil.
  EXPECT_EQ(w.runner.unmountVolume("disk3s5"), 0);
  EXPECT_TRUE(w.log.contains("'/dev/disk3s5 on' already unmount, skip unmount command"));
  EXPECT_EQ(callArgv(w.mac), (std::vector<Argv>{{"mount"}}));

  w.setDataVolume("mount_point", "/System/Volumes/Data");
  w.mac.clearCalls();
  // Neither of these two faults has a use limit, so the plain form and the forced form both keep
  // failing for the rest of the test.
  w.mac.addFault("diskutil", {"unmount", "disk3s5"}, 1, "",
                 "Unmount of disk3s5 failed: at least one volume could not be unmounted\n");
  w.mac.addFault("diskutil", {"unmount", "force"}, 1, "", "Forced unmount of disk3s5 failed\n");
  EXPECT_EQ(w.runner.unmountVolume("disk3s5"), -1);
  // One look at the mount table, one plain unmount, then ten forced attempts before the runner
  // gives up.
  std::vector<Argv> expected = {{"mount"}, {"diskutil", "unmount", "disk3s5"}};
  for (int i = 0; i < 10; ++i) expected.push_back({"diskutil", "unmount", "force", "disk3s5"});
  EXPECT_EQ(callArgv(w.mac), expected);
  const std::string text = w.log.text();
  // lsof runs for real and is missing from the world's call log, so its place between the plain
  // and the forced unmount is checked by positions in the log text. The assertion comes first
  // because a missing match gives npos, against which the next comparison would mean nothing.
  const size_t lsof = text.find(".-run command 'lsof +f -- '/dev/disk3s5'");
  ASSERT_NE(lsof, std::string::npos);
  EXPECT_LT(text.find(".-run command 'diskutil unmount 'disk3s5'"), lsof);
  EXPECT_LT(lsof, text.find(".-run command 'diskutil unmount force 'disk3s5'"));

  w.mac.clearCalls();
  // This fault hits one listing only. With no mount table to consult, the plain unmount is skipped
  // and the forced form is call 1, directly after the listing. The -1 comes from the forced fault
  // set above, which still applies.
  w.mac.addFault("mount", {}, 1, "", "mount: cannot list\n", 0, 1);
  EXPECT_EQ(w.runner.unmountPath("/System/Volumes/Preboot"), -1);  // the listing failed: straight to force
  EXPECT_EQ(callArgv(w.mac)[1], (Argv{"diskutil", "unmount", "force", "/System/Volumes/Preboot"}));

  w.mac.clearCalls();
  // The forced fault above is for "unmount" and does not match "unmountDisk", so after one plain
  // failure the forced command gets through. In between, the disk is listed to find its volumes,
  // and lsof runs on disk3s1 and disk3s6 but not on disk3 itself.
  w.mac.addFault("diskutil", {"unmountDisk", "disk3"}, 1, "", "Unmount of disk3 failed\n", 0, 1);
  EXPECT_EQ(w.runner.unmountDisk("disk3", 0), 0);
  EXPECT_EQ(callArgv(w.mac), (std::vector<Argv>{{"diskutil", "unmountDisk", "disk3"},
                                                {"diskutil", "list", "-plist", "disk3"},
                                                {"diskutil", "unmountDisk", "force", "disk3"}}));
  EXPECT_TRUE(w.log.contains(".-run command 'lsof +f -- '/dev/disk3s1'"));
  EXPECT_TRUE(w.log.contains(".-run command 'lsof +f -- '/dev/disk3s6'"));
  EXPECT_FALSE(w.log.contains(".-run command 'lsof +f -- '/dev/disk3'"));
  EXPECT_EQ(w.mac.world()["containers"][0]["volumes"][1]["mount_point"].asString(), "");
}

TEST(CmdRunnerTest, MountingFindsMountsOrReportsALockedVolume) {
  RunnerWorld w;
  std::string mountPath;
  // Starts as true so that the check below proves the call wrote false for a volume that was
  // mounted already.
  bool mountedHere = true;
  ASSERT_EQ(w.runner.getMountPathAndMount("disk3s5", mountPath, mountedHere), 0);
  EXPECT_EQ(mountPath, "/System/Volumes/Data");
  EXPECT_FALSE(mountedHere);
  EXPECT_EQ(callArgv(w.mac), (std::vector<Argv>{{"diskutil", "info", "-plist", "disk3s5"}}));

  w.setDataVolume("mount_point", "");
  ASSERT_EQ(w.runner.getMountPathAndMount("disk3s5", mountPath, mountedHere), 0);
  EXPECT_EQ(mountPath, "/Volumes/Macintosh HD - Data");
  EXPECT_TRUE(mountedHere);
  EXPECT_TRUE(std::filesystem::is_directory(w.mac.root() + mountPath));

  w.mac.clearCalls();
  // The call above left the volume mounted, so the mount point has to be emptied again before the
  // locked case.
  w.setDataVolume("mount_point", "");
  w.setDataVolume("locked", true);
  EXPECT_FALSE(w.runner.getLogInfo().hasLog);
  // A locked volume ends the call after a single mount attempt. The reason reaches the caller
  // through getLogInfo, which was empty before and now carries the type and the volume's name.
  EXPECT_EQ(w.runner.getMountPathAndMount("disk3s5", mountPath), -1);
  EXPECT_EQ(callArgv(w.mac),
            (std::vector<Argv>{{"diskutil", "info", "-plist", "disk3s5"}, {"diskutil", "mount", "disk3s5"}}));
  const LogInfo info = w.runner.getLogInfo();
  EXPECT_TRUE(info.hasLog);
  EXPECT_EQ(info.logType, 7099);
  EXPECT_EQ(info.params["volume_name"].asString(), "Macintosh HD - Data");

  // clearCalls empties the world's call log but not the runner's own log, which still holds the
  // earlier mounts. The count is therefore taken as a difference. The disk stands without quotes
  // because the template has a bare placeholder there.
  const size_t mountsBefore = countOf(w.log.text(), ".-run command 'diskutil mount disk3s5");
  w.mac.clearCalls();
  w.clock.clearSleeps();
  w.setDataVolume("locked", false);
  // The fault answers in place of the tool with status 0, so the volume stays unmounted. Each of
  // the ten passes mounts again, and the flag has to end as false although the mount commands
  // reported success.
  w.mac.addFault("diskutil", {"mount"}, 0, "Volume mounted\n");  // but never shows a mount point
  mountedHere = true;
  EXPECT_EQ(w.runner.getMountPathAndMount("disk3s5", mountPath, mountedHere), -1);
  EXPECT_FALSE(mountedHere);
  EXPECT_EQ(w.halfSeconds().size(), 10U);
  EXPECT_EQ(countOf(w.log.text(), ".-run command 'diskutil mount disk3s5"), mountsBefore + 10);

  w.mac.clearCalls();
  // Faults are part of the world, so emptying "faults" removes the unlimited mount fault. The
  // fault added next fails once, which lets the second pass succeed.
  w.mac.setWorld([&] {
    Json::Value world = w.mac.world();
    world["faults"] = Json::arrayValue;
    return world;
  }());
  w.mac.addFault("diskutil", {"mount"}, 1, "", "mount failed\n", 0, 1);
  ASSERT_EQ(w.runner.mountDefaultHFS("disk3s5", mountPath), 0);
  EXPECT_EQ(mountPath, "/Volumes/Macintosh HD - Data");
  // The second pass clears the product's own volume before it mounts again.
  EXPECT_EQ(callArgv(w.mac),
            (std::vector<Argv>{{"diskutil", "info", "-plist", "disk3s5"},
                               {"diskutil", "mount", "disk3s5"},
                               {"mount"},
                               {"diskutil", "unmount", "force", "/Library/Tolvern/Korvi Backup/Korvi_Backup_volume"},
                               {"diskutil", "mount", "disk3s5"},
                               {"diskutil", "info", "-plist", "disk3s5"}}));
}

TEST(CmdRunnerTest, RawImagesAttachAndDetach) {
  RunnerWorld w;
  tolvkit::testing::TempDir dir;
  const std::string plain = dir.file("plain.img");
  const std::string gpt = dir.file("gpt.img");
  {
    // The stream is a temporary and closes at the end of the statement, so the bytes are in the
    // file before the image is attached.
    std::ofstream(plain, std::ios::binary) << std::string(4096, '\0');
    std::string bytes(4096, '\0');
    // The GPT header starts in the second 512-byte sector with the signature "EFI PART". This
    // alone sets the two images apart: the plain one is attached once, the other is attached,
    // detached and attached again.
    bytes.replace(512, 8, "EFI PART");
    std::ofstream(gpt, std::ios::binary) << bytes;
  }
  std::string disk;
  ASSERT_EQ(w.runner.hdiutilAttachAndGetDiskName(plain, disk, true), 0);
  EXPECT_EQ(disk, "disk4");
  EXPECT_EQ(callArgv(w.mac).size(), 1U);  // no detach
  const std::string loop = w.mac.world()["disks"][1]["loop"].asString();
  if (tolvkit::testing::MacosStandin::realBytesUnavailable().empty()) {
    ASSERT_FALSE(loop.empty());  // the image's bytes are a block device
    EXPECT_EQ(std::filesystem::file_size(plain), 4096U);
  }
  EXPECT_EQ(w.runner.hdiutildetach("disk4"), 0);
  EXPECT_EQ(w.mac.world()["disks"].size(), 1U);
  if (!loop.empty()) {
    // substr(5) drops "/dev/" to get the name used under /sys/block. A size of 0 means that the
    // loop device no longer has a file behind it.
    EXPECT_EQ(tolvkit::testing::readFile("/sys/block/" + loop.substr(5) + "/size"), "0\n");  // released
  }

  w.mac.clearCalls();
  ASSERT_EQ(w.runner.hdiutilAttachAndGetDiskName(gpt, disk, true), 0);
  EXPECT_EQ(disk, "disk4");
  const std::vector<Argv> calls = callArgv(w.mac);
  ASSERT_EQ(calls.size(), 3U);
  EXPECT_EQ(calls[0],
            (Argv{"hdiutil", "attach", "-imagekey", "diskimage-class=CRawDiskImage", "-nomount", gpt, "-plist"}));
  EXPECT_EQ(calls[1], (Argv{"hdiutil", "detach", "disk4"}));
  EXPECT_EQ(calls[2], calls[0]);

  w.mac.clearCalls();
  // The fault matches "detach disk4" but not "detach -force disk4", so the forced form is free to
  // work. The empty container list below makes each lookup pass come up empty.
  w.mac.addFault("hdiutil", {"detach", "disk4"}, 16, "", "hdiutil: couldn't unmount \"disk4\" - Resource busy\n", 0, 1);
  w.mac.addFault("diskutil", {"apfs", "list"}, 0, "<plist><dict><key>Containers</key><array/></dict></plist>");
  EXPECT_EQ(w.runner.hdiutildetach("disk4"), 0);
  const std::vector<Argv> detach = callArgv(w.mac);
  EXPECT_EQ(detach.front(), (Argv{"hdiutil", "detach", "disk4"}));
  EXPECT_EQ(detach.back(), (Argv{"hdiutil", "detach", "-force", "disk4"}));
  // Added up: 1 + 10 + 1 = 12 calls.
  EXPECT_EQ(detach.size(), 12U);  // the orderly detach, ten container passes, the forced detach

  EXPECT_EQ(w.runner.hdiutilAttachAndGetDiskName(dir.file("missing.img"), disk, false), -1);
  EXPECT_TRUE(w.log.contains("failed to get disk info"));
}

TEST(CmdRunnerTest, BackedVolumeIsReallyUnmountedAndMounted) {
  const std::string why = tolvkit::testing::MacosStandin::realBytesUnavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  // No RunnerWorld here: the recording clock is not installed, so pauses are not replaced in this
  // test.
  tolvkit::testing::MacosStandin mac;
  mac.backContainer("disk3");
  CmdRunner runner;
  const std::string at = mac.root() + "/System/Volumes/Preboot";
  // The file is written through the mount. It must vanish from this folder after the unmount and
  // come back under the new mount path, which shows that it lives in the volume and not in the
  // folder beneath.
  tolvkit::testing::writeFile(at + "/kept", "bytes");
  ASSERT_EQ(runner.unmountVolume("disk3s2"), 0);
  EXPECT_EQ(tolvkit::testing::readFile("/proc/self/mountinfo").find(at), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(at + "/kept"));

  std::string mountPath;
  bool mountedHere = false;
  ASSERT_EQ(runner.getMountPathAndMount("disk3s2", mountPath, mountedHere), 0);
  EXPECT_EQ(mountPath, "/Volumes/Preboot");
  EXPECT_TRUE(mountedHere);
  EXPECT_EQ(tolvkit::testing::readFile(mac.root() + mountPath + "/kept"), "bytes");
  EXPECT_EQ(runner.unmountPath("/Volumes/Preboot"), 0);
  EXPECT_FALSE(std::filesystem::exists(mac.root() + mountPath + "/kept"));
}

TEST(CmdRunnerTest, SnapshotsAreListedAndLookedFor) {
  RunnerWorld w;
  std::filesystem::create_directories(w.mac.root() + "/System/Volumes/Data");
  Json::Value snapshots = Json::arrayValue;
  for (const char* name : {"a", "b", "prefix-1"}) {
    Json::Value s;
    s["name"] = name;
    s["uuid"] = std::string("UUID-") + name;
    snapshots.append(s);
  }
  w.setDataVolume("snapshots", snapshots);
  // Names are appended, not replaced, and the log line prints the whole list, including the entry
  // that was there before the call.
  std::vector<std::string> names = {"earlier"};
  ASSERT_EQ(w.runner.getVolumeSnapshotList("disk3s5", names), 0);
  EXPECT_EQ(names, (std::vector<std::string>{"earlier", "a", "b", "prefix-1"}));
  EXPECT_TRUE(w.log.contains("Found snapshot { earlier, a, b, prefix-1 } on 'disk3s5'"));

  // Cuts the list to "a" and "b"; a cleared `names` then shows the new finds alone.
  snapshots.resize(2);
  w.setDataVolume("snapshots", snapshots);
  names.clear();
  ASSERT_EQ(w.runner.getVolumeSnapshotList("disk3s5", names), 0);
  EXPECT_TRUE(w.log.contains("Found snapshot { a, b } on 'disk3s5'"));
  w.setDataVolume("snapshots", Json::arrayValue);
  names = {"kept"};
  ASSERT_EQ(w.runner.getVolumeSnapshotList("disk3s5", names), 0);
  EXPECT_EQ(names, (std::vector<std::string>{"kept"}));
  EXPECT_FALSE(w.log.contains("No snapshot found on 'disk3s5'"));  // "kept" was there before
  names.clear();
  ASSERT_EQ(w.runner.getVolumeSnapshotList("disk3s5", names), 0);
  EXPECT_TRUE(w.log.contains("No snapshot found on 'disk3s5'"));

  // More names than one 8192-byte buffer holds come in several batches.
  snapshots = Json::arrayValue;
  for (int i = 0; i < 300; ++i) {
    Json::Value s;
    s["name"] = "korvi-snapshot-" + std::to_string(i);
    snapshots.append(s);
  }
  w.setDataVolume("snapshots", snapshots);
  names.clear();
  ASSERT_EQ(w.runner.listSnapshots("/System/Volumes/Data", names), 0);
  // This stops the test on a wrong count, because the next line reads index 299. A batch that was
  // lost or read twice would change the count.
  ASSERT_EQ(names.size(), 300U);
  EXPECT_EQ(names[299], "korvi-snapshot-299");
  EXPECT_EQ(w.runner.listSnapshots("/Volumes/Nowhere", names), -1);
  EXPECT_TRUE(w.log.contains("open '/Volumes/Nowhere' failed with error No such file or directory"));
}

// The data volume, mounted at its folder, holds one snapshot "prefix-1".
void giveDataVolumeASnapshot(RunnerWorld& w) {
  std::filesystem::create_directories(w.mac.root() + "/System/Volumes/Data");
  Json::Value snapshots = Json::arrayValue;
  snapshots.append(Json::objectValue);
  snapshots[0]["name"] = "prefix-1";
  w.setDataVolume("snapshots", snapshots);
}

TEST(CmdRunnerTest, SnapshotTestUnmountsOnlyWhatItMounted) {
  RunnerWorld w;
  giveDataVolumeASnapshot(w);

  EXPECT_TRUE(w.runner.isVolumeHasSnapshot("disk3s5", "prefix-1"));
  // The name has to match in full; the beginning of a snapshot's name is not enough.
  EXPECT_FALSE(w.runner.isVolumeHasSnapshot("disk3s5", "prefix"));
  // Reads the second word of each call, so it relies on the mounted case running diskutil alone; a
  // bare "mount" would have no such word.
  for (const Argv& call : callArgv(w.mac)) EXPECT_NE(call[1], "unmount");

  // Now the check has to mount the volume itself, and it must leave it unmounted again afterwards.
  w.setDataVolume("mount_point", "");
  w.mac.clearCalls();
  EXPECT_TRUE(w.runner.isVolumeHasSnapshot("disk3s5", "prefix-1"));
  EXPECT_EQ(callArgv(w.mac).back(), (Argv{"diskutil", "unmount", "force", "disk3s5"}));
  EXPECT_EQ(w.mac.world()["containers"][0]["volumes"][1]["mount_point"].asString(), "");

  // The answer is false here as well, although the snapshot exists. Only the log tells a volume
  // that could not be mounted from one without the snapshot.
  w.mac.addFault("diskutil", {"mount"}, 1, "", "failed\n");
  EXPECT_FALSE(w.runner.isVolumeHasSnapshot("disk3s5", "prefix-1"));
  EXPECT_TRUE(w.log.contains("cannot get mount path of volume 'disk3s5'"));
}

// The volume's information is read once to find or make its mount: the listing that follows uses that mount path.
TEST(CmdRunnerTest, SnapshotTestReadsTheVolumeOnce) {
  const Argv info = {"diskutil", "info", "-plist", "disk3s5"};
  struct Case {
    const char* name;
    const char* mountPoint;  // nullptr: the world's own, mounted
    std::vector<Argv> calls;
  };
  // When the volume starts unmounted, the second info call reads the path that the mount has just
  // produced. The listing adds no info call of its own in either case.
  const std::vector<Case> cases = {
      {"mounted", nullptr, {info}},
      {"unmounted", "", {info, {"diskutil", "mount", "disk3s5"}, info, {"diskutil", "unmount", "force", "disk3s5"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunnerWorld w;
    giveDataVolumeASnapshot(w);
    if (c.mountPoint != nullptr) w.setDataVolume("mount_point", c.mountPoint);
    // Cleared after the setup, so that the comparison covers the calls of the snapshot check
    // alone.
    w.mac.clearCalls();
    EXPECT_TRUE(w.runner.isVolumeHasSnapshot("disk3s5", "prefix-1"));
    EXPECT_EQ(callArgv(w.mac), c.calls);
    EXPECT_TRUE(w.log.contains("Found snapshot { prefix-1 } on 'disk3s5'"));
  }
}

TEST(CmdRunnerTest, BootVolumeAndItsKernelExtensionPolicy) {
  RunnerWorld w;
  std::string device;
  ASSERT_EQ(w.runner.getBootByBless(device), 0);
  // The device is a snapshot, s1 of the volume disk3s1, and the group lookup below has to get from
  // there to the volume group.
  EXPECT_EQ(device, "/dev/disk3s1s1");
  std::string group = "untouched";
  ASSERT_EQ(w.runner.getBlessedVolumeGroupUuid(group), 0);
  EXPECT_EQ(group, "E1F2A3B4-C5D6-4E7F-8A9B-0C1D2E3F4A66");

  const std::string bputil = w.mac.root() + "/usr/bin/bputil";
  w.mac.clearCalls();
  EXPECT_FALSE(w.runner.check3rdPartyKextStatus());  // the world's policy says Disabled
  EXPECT_EQ(callArgv(w.mac).back(), (Argv{"bputil", "-d", "-v", "E1F2A3B4-C5D6-4E7F-8A9B-0C1D2E3F4A66"}));
  EXPECT_TRUE(w.log.contains("3rd party kexts is disabled"));
  EXPECT_TRUE(
      w.log.contains("arch -arm64 /bin/zsh -c '/usr/bin/bputil -d -v E1F2A3B4-C5D6-4E7F-8A9B-0C1D2E3F4A66' | grep -i "
                     "'3rd party kexts'"));

  Json::Value world = w.mac.world();
  world["boot"]["kexts"] = "Enabled";
  w.mac.setWorld(world);
  EXPECT_TRUE(w.runner.check3rdPartyKextStatus());

  // A group identifier is the tool's text, never shell text.
  const std::string marker = w.mac.root() + "/injected";
  // Pasted into a quoted script, this text would close the quotes and create the marker file.
  // Passed as an argument it reaches bputil as one word, and the marker must not exist.
  const std::string hostile = "x'; touch '" + marker + "'; echo '";
  // The volume's "group" has to change along with the group's own "uuid", or the lookup could no
  // longer connect the two.
  world["volume_groups"][0]["uuid"] = hostile;
  world["containers"][0]["volumes"][0]["group"] = hostile;
  world["boot"]["kexts"] = "Disabled";
  w.mac.setWorld(world);
  EXPECT_FALSE(w.runner.check3rdPartyKextStatus());
  EXPECT_EQ(callArgv(w.mac).back(), (Argv{"bputil", "-d", "-v", hostile}));
  EXPECT_FALSE(std::filesystem::exists(marker));

  w.mac.addFault("bless", {}, 1, "", "Can't get boot device\n", 0, 1);
  EXPECT_FALSE(w.runner.check3rdPartyKextStatus());
  EXPECT_EQ(callArgv(w.mac).back(), (Argv{"bputil", "-d"}));
  EXPECT_TRUE(w.log.contains("fail to get blessed volume group UUID, execute bputil -d without -v option"));
  EXPECT_TRUE(w.log.contains("arch -arm64 /bin/zsh -c '/usr/bin/bputil -d' | grep -i '3rd party kexts'"));

  // With no tool there is nothing for grep to match: it exits with 1 and no text, and the check
  // answers true. An absent policy tool is thus not taken as disabled extensions.
  std::filesystem::remove(bputil);  // a Mac without the policy tool
  EXPECT_TRUE(w.runner.check3rdPartyKextStatus());
  EXPECT_TRUE(w.log.contains("failed with 1, detail ''"));
}

TEST(CmdRunnerTest, VolumeSettingsAndProcessWatch) {
  RunnerWorld w;
  EXPECT_EQ(w.runner.disableSpotlightIndexing("/System/Volumes/Data"), 0);
  EXPECT_EQ(w.runner.disableTimeMachineBackup("/System/Volumes/Data"), 0);
  const Json::Value data = w.mac.world()["containers"][0]["volumes"][1];
  EXPECT_FALSE(data["spotlight"].asBool());
  EXPECT_TRUE(data["time_machine_excluded"].asBool());
  EXPECT_EQ(w.runner.disableSpotlightIndexing("/Volumes/Nowhere"), -1);
  EXPECT_EQ(w.runner.disableTimeMachineBackup("/Volumes/Nowhere"), -1);

  const std::string assistant = w.mac.root() + "/System/Applications/Utilities/Migration Assistant.app";
  std::filesystem::create_directories(assistant);
  EXPECT_EQ(w.runner.openMigrationAssistant(), 0);
  EXPECT_EQ(callArgv(w.mac).back(), (Argv{"open", assistant}));

  w.clock.clearSleeps();
  // Three passes with a pause each, then -1. The search's own processes also carry the name in
  // their command lines, but those lines contain "grep" and are filtered out.
  EXPECT_EQ(w.runner.monitorProcess("korvi-never-started-process", 3, 0, true, true), -1);
  EXPECT_EQ(countOf(w.log.text(), "korvi-never-started-process' | grep -v grep 1>&1' failed return 1"), 3U)
      << w.log.text();
  EXPECT_EQ(w.halfSeconds().size(), 3U);
  EXPECT_EQ(w.runner.monitorProcess("client_mac-utils", 1, 0, true, true), 0);  // this test program
}

}  // namespace
