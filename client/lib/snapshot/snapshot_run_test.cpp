// The snapshot step of a new version over the stand-in Mac: the record stored with its row id in
// the event, the activity logs of excluded volumes, the partial status of a custom list, the
// reports of failed snapshots, the layout retries, and the clean-up of a run that fails after its
// snapshots were taken.
#include <korvi-daemon/snapshot/snapshot_run.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <regex>

#include <korvi-daemon/backup/backup_context.h>
#include <korvi-daemon/kext/io_controller.h>
#include <korvi-daemon/testing/daemon_state.h>
#include <korvi-daemon/testing/fixed_device_info.h>
#include <korvi-daemon/testing/log_capture.h>
#include <tolvkit/testing/macos_standin.h>

namespace snapshot_run_test {

// The class matches 36 characters, the length of a uuid in text form with its four dashes.
// regex_match compares the whole name, so extra text before or after makes it fail.
const std::regex kDaemonName("com\\.tolvern\\.korvibackup\\.[0-9a-f-]{36}");
// Container and group uuid joined by an underscore form the key of a base object in setPolicy and
// also the stem of the image name the first test expects.
const std::string kContainer = "9F3B2D1C-7A6E-4F5B-8C9D-0E1F2A3B4C44";
const std::string kBootGroup = "E1F2A3B4-C5D6-4E7F-8A9B-0C1D2E3F4A66";
const std::string kWork = "8B9C0D1E-2F3A-4B4C-9D6E-7F8A9B0C1DDD";

Json::Value volumeJson(const std::string& identifier, const std::string& uuid, const std::string& name,
                       const std::vector<std::string>& roles, const std::string& mount) {
  Json::Value v;
  v["identifier"] = identifier;
  v["uuid"] = uuid;
  v["name"] = name;
  // Set to an array explicitly, so a volume without roles has an empty list and not a JSON null.
  // The snapshots below get the same treatment.
  v["roles"] = Json::Value(Json::arrayValue);
  for (const std::string& role : roles) v["roles"].append(role);
  v["mount_point"] = mount;
  v["consumed"] = Json::UInt64(1048576);
  v["snapshots"] = Json::Value(Json::arrayValue);
  return v;
}

// Gives each test a Mac with volumes of several kinds and a context that already holds an event.
// The tests change the world through JSON, run the step once or per case, and then compare the
// context, the stored rows and the world.
class SnapshotRunTest : public korvi::testing::DaemonStateTest {
 protected:
  void SetUp() override {
    DaemonStateTest::SetUp();
    // The basic Mac with the daemon's cache volume, a plain volume "Work", a stand-alone Data
    // volume "Extra" and a USB drive holding "Ext1" and "Ext2".
    Json::Value world = mac_.world();
    Json::Value& volumes = world["containers"][0]["volumes"];
    volumes.append(volumeJson("disk3s7", "7A8B9C0D-1E2F-4A3B-8C5D-6E7F8A9B0CCC", "Korvi_Backup_Reserved", {},
                              "/Volumes/Korvi_Backup_Reserved"));
    // "Work" lands at index 5 of the container's volumes, and later tests reach it by that number.
    // Appending another volume before it would make them edit the wrong one.
    volumes.append(volumeJson("disk3s8", kWork, "Work", {}, "/Volumes/Work"));
    volumes.append(volumeJson("disk3s9", "9C0D1E2F-3A4B-4C5D-8E7F-8A9B0C1D2EEE", "Extra", {"Data"}, "/Volumes/Extra"));
    Json::Value disk;
    disk["identifier"] = "disk5";
    disk["media_name"] = "USB Stick";
    disk["bus"] = "USB";
    disk["scheme"] = "GUID_partition_scheme";
    // An external disk together with enable_backup_external set to false in setPolicy is what gets
    // "Ext1" and "Ext2" excluded.
    disk["internal"] = false;
    disk["size"] = Json::UInt64(64ULL << 30);
    disk["uuid"] = "D5D5D5D5-0000-4000-8000-000000000005";
    Json::Value partition;
    partition["identifier"] = "disk5s2";
    partition["content"] = "Apple_APFS";
    partition["name"] = "";
    partition["size"] = Json::UInt64(63ULL << 30);
    partition["uuid"] = "D5D5D5D5-0000-4000-8000-000000000052";
    // The link between partition and container is written on both sides: here disk5s2 names disk6,
    // and below the container lists disk5s2 as its store.
    partition["container"] = "disk6";
    disk["partitions"].append(partition);
    world["disks"].append(disk);
    Json::Value external;
    external["reference"] = "disk6";
    external["uuid"] = "D6D6D6D6-0000-4000-8000-000000000006";
    external["ceiling"] = Json::UInt64(63ULL << 30);
    external["free"] = Json::UInt64(60ULL << 30);
    external["stores"].append("disk5s2");
    external["volumes"].append(
        volumeJson("disk6s1", "D6D6D6D6-0000-4000-8000-0000000000E1", "Ext1", {}, "/Volumes/Ext1"));
    external["volumes"].append(
        volumeJson("disk6s2", "D6D6D6D6-0000-4000-8000-0000000000E2", "Ext2", {}, "/Volumes/Ext2"));
    world["containers"].append(external);
    mac_.setWorld(world);
    for (const char* path : {"/System/Volumes/Data", "/Volumes/Work", "/Volumes/Extra"}) {
      std::filesystem::create_directories(mac_.root() + path);
    }
    // The controller is a singleton that outlives the fixture, so TearDown sets the value back to
    // empty for the tests that follow.
    IOController::getInstance().setLoadedKext("com.tolvern.korvibackup.kext");
    setPolicy(1, {});
  }
  void TearDown() override {
    IOController::getInstance().setLoadedKext("");
    DaemonStateTest::TearDown();
  }

  // Stores a new event in the context, with snapshot_id back at 0, so the same context can run the
  // step again. The ASSERT inside leaves this function but not its caller.
  void setPolicy(int32_t sourceType, const std::vector<std::string>& customVolumes) {
    BackupRestoreEvent event;
    event.id = 5;
    event.main_account_id = "main-7";
    event.version_id = 31;
    event.snapshot_id = 0;
    event.policy.policy_name = "Nightly";
    event.policy.source_type = sourceType;
    event.policy.custom_volume = customVolumes;
    event.policy.enable_backup_external = false;
    // The base object belongs to version 30, one before the event's 31, and exists for the boot
    // group alone. "Work" is thus backed up without one.
    event.base_objects[kContainer + "_" + kBootGroup]["object_id"] = Json::UInt64(11);
    event.base_objects[kContainer + "_" + kBootGroup]["target_version_id"] = Json::UInt64(30);
    ASSERT_EQ(context_->setEventInfo(event, true), 0);
  }

  void addCallFault(const std::string& call, const std::string& volume, int error) {
    Json::Value world = mac_.world();
    Json::Value fault(Json::objectValue);
    fault["call"] = call;
    fault["volume"] = volume;
    fault["errno"] = error;
    // Faults are part of the world, so a later setWorld with a saved copy removes them. A case
    // therefore has to add its faults after that reset.
    world["faults"].append(fault);
    mac_.setWorld(world);
  }

  // The daemon's snapshots on each volume of the world, by identifier.
  std::map<std::string, std::vector<std::string>> daemonSnapshots() {
    std::map<std::string, std::vector<std::string>> found;
    const Json::Value world = mac_.world();
    for (const Json::Value& container : world["containers"]) {
      for (const Json::Value& volume : container["volumes"]) {
        for (const Json::Value& s : volume["snapshots"]) {
          const std::string name = s["name"].asString();
          // A volume without a daemon snapshot gets no map entry, so an empty map means that none
          // is left on the whole Mac, and comparing the map also catches snapshots on unexpected
          // volumes.
          if (name.rfind("com.tolvern.", 0) == 0) found[volume["identifier"].asString()].push_back(name);
        }
      }
    }
    return found;
  }

  std::vector<std::pair<int, Json::Value>> logs() {
    std::vector<std::pair<int, Json::Value>> out;
    for (const LogData& log : storedLogs()) out.emplace_back(log.type, log.event);
    return out;
  }

  tolvkit::testing::MacosStandin mac_;
  korvi::testing::FixedDeviceInfo device_{"14.2.1-x64-arm"};
  // Held by pointer so that a test can replace the context between its cases.
  std::unique_ptr<BackupContext> context_ = std::make_unique<BackupContext>();
};

Json::Value names(const std::string& joined) {
  Json::Value body(Json::objectValue);
  body["volume_name"] = joined;
  return body;
}

TEST_F(SnapshotRunTest, TheRecordIsStoredWithItsRowIdInTheEvent) {
  // The first snapshot listing fails once: its lookup pauses 10 s inside the measured step.
  mac_.addFault("diskutil", {"apfs", "listsnapshots"}, 1, "", "", 0, 1);
  ASSERT_EQ(Snapshot::runSnapshot(context_.get()), 0);
  EXPECT_EQ(context_->getStatus(), "");

  // One log per reason, in reason order, names joined; VM and Preboot never named, the cache
  // volume never reported.
  const std::vector<std::pair<int, Json::Value>> expected = {
      {Korvi::LOG_VOLUMES_EXTERNAL_EXCLUDED, names("Ext1, Ext2")},
      {Korvi::LOG_VOLUMES_FS_UNSUPPORTED, names("Extra")},
      {Korvi::LOG_SNAPSHOTS_STARTED, Json::Value()},
      {Korvi::LOG_SNAPSHOTS_FINISHED, Json::Value()}};
  EXPECT_EQ(logs(), expected);
  // The exclusions also go to the service; the step's start and end stay on the Mac.
  EXPECT_EQ(uploadedLogTypes(),
            (std::vector<int>{Korvi::LOG_VOLUMES_EXTERNAL_EXCLUDED, Korvi::LOG_VOLUMES_FS_UNSUPPORTED}));

  const BackupRestoreEvent event = context_->getEventInfo();
  ASSERT_GT(event.snapshot_id, 0);
  std::list<BackupRestoreEvent> storedEvents;
  ASSERT_EQ(SystemDB::getBackupRestoreEventList(storedEvents), 0);
  // setPolicy had already stored the event, so a single entry shows that the run updated it and
  // did not add a second one.
  ASSERT_EQ(storedEvents.size(), 1U);
  EXPECT_EQ(storedEvents.front().snapshot_id, event.snapshot_id);

  SnapshotInfo stored;
  ASSERT_EQ(SystemDB::getSnapshotByID(event.snapshot_id, stored), 0);
  EXPECT_EQ(context_->getSnapshotInfo().id, event.snapshot_id);
  EXPECT_EQ(stored.version_id, 31);
  EXPECT_EQ(stored.main_account_id, "main-7");
  EXPECT_EQ(stored.create_time, 1700000000);
  EXPECT_EQ(stored.status, "");
  // Equal to the create time because both are read before the snapshot call, and so before the
  // pause of the failed listing.
  EXPECT_EQ(stored.device_spec.snapshot_start_time, 1700000000U);
  const APFSContainer& container = stored.device_spec.disk_layout.apfs_containers[0];
  const APFSVolumeGroup& group = container.apfs_volume_groups[0];
  EXPECT_TRUE(std::regex_match(group.snapshot_id, kDaemonName)) << group.snapshot_id;
  const auto work = std::find_if(container.apfs_volumes.begin(), container.apfs_volumes.end(),
                                 [](const APFSVolume& v) { return v.uuid == kWork; });
  ASSERT_NE(work, container.apfs_volumes.end());
  EXPECT_TRUE(std::regex_match(work->snapshot_id, kDaemonName)) << work->snapshot_id;
  // The two members of the boot group carry one shared name, while "Work" has its own. Being an
  // exact comparison, it also proves that "Extra", the cache volume and the USB volumes got none.
  EXPECT_EQ(daemonSnapshots(),
            (std::map<std::string, std::vector<std::string>>{
                {"disk3s1", {group.snapshot_id}}, {"disk3s5", {group.snapshot_id}}, {"disk3s8", {work->snapshot_id}}}));
  const std::string groupImage = kContainer + "_" + kBootGroup + ".img";
  ASSERT_EQ(stored.device_spec.images.size(), 2U);
  EXPECT_EQ(stored.device_spec.images[0].image_name, "main-7/0/31/" + groupImage);
  EXPECT_EQ(stored.device_spec.images[1].image_name, "main-7/0/31/" + kContainer + "_" + kWork + ".img");
  EXPECT_EQ(stored.device_spec.loaded_kext, "com.tolvern.korvibackup.kext");
  // There is an entry for each of the two images, although just the group has a base object. The
  // key is the bare image name, without the account and version path used above.
  ASSERT_EQ(stored.base_images.size(), 2U);
  EXPECT_EQ(stored.base_images.at(groupImage).object_id, 11U);
  EXPECT_EQ(stored.base_images.at(groupImage).base_version_id, 30);

  const RunningTaskPerformanceData performance = state().getRunningTaskPerformanceData();
  EXPECT_EQ(performance.snapshot_id, static_cast<uint64_t>(event.snapshot_id));
  ASSERT_EQ(performance.data.count("snapshot"), 1U);
  // The 10 s pause is 10000000000 ns. The next check is stricter: slept microseconds times 1000
  // must equal the measured time, which holds when the test clock moves by sleeps alone and they
  // all fall inside the measured part.
  EXPECT_GE(performance.data.at("snapshot").time, 10000000000ULL);
  EXPECT_EQ(performance.data.at("snapshot").time, clock_.totalSleptMicros() * 1000);
}

TEST_F(SnapshotRunTest, ACustomListNamingWhatIsNotBackedUpMakesTheRunPartial) {
  struct Case {
    std::string name;
    std::vector<std::string> list;
    // Adding the third member excludes the group, but "Work" can still be snapshotted, so the run
    // succeeds and the system entry alone makes it partial.
    bool bootGroupBroken;  // a third member makes the boot group unsupported
    std::string status;
  };
  const std::vector<Case> cases = {
      {"all found", {"Work", "Macintosh HD - Data"}, false, ""},
      {"a vanished volume", {"Work", "Gone"}, false, "partial"},
      {"the system group left out", {"Work", "$System_Volume"}, true, "partial"},
  };
  const Json::Value clean = mac_.world();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json::Value world = clean;
    if (c.bootGroupBroken) {
      Json::Value update = volumeJson("disk3s10", "0D1E2F3A-4B5C-4D6E-9F8A-9B0C1D2E3FFF", "Update", {"Update"}, "");
      // Membership is recorded twice, in the volume and in the group's own list, and both are
      // filled in to keep the world consistent.
      update["group"] = kBootGroup;
      world["containers"][0]["volumes"].append(update);
      world["volume_groups"][0]["volumes"].append("disk3s10");
    }
    mac_.setWorld(world);
    // The context is shared by the cases and the step sets "partial" but does not clear it, so
    // without this reset a case would inherit the status of the one before.
    context_->setStatus("");
    setPolicy(3, c.list);
    const size_t before = storedLogs().size();
    ASSERT_EQ(Snapshot::runSnapshot(context_.get()), 0);
    EXPECT_EQ(context_->getStatus(), c.status);
    std::vector<std::pair<int, Json::Value>> added = logs();
    // Logs pile up over the cases, so those present before this run are cut off; otherwise an
    // earlier missing-volume log would count for a later case.
    added.erase(added.begin(), added.begin() + static_cast<long>(before));
    const bool logged = std::any_of(added.begin(), added.end(), [](const auto& log) {
      return log.first == Korvi::LOG_POLICY_VOLUME_MISSING && log.second["plan_name"].asString() == "Nightly";
    });
    // In both partial cases the name ends up in the list of missing entries, the path that writes
    // the log, so log and status go together here.
    EXPECT_EQ(logged, !c.status.empty());
  }
}

TEST_F(SnapshotRunTest, FailedSnapshotsAreReportedAsTheServiceExpects) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::vector<std::string> list;  // a custom list when not empty
    std::string exception;          // "" : no report
    std::string message;
  };
  const std::vector<Case> cases = {
      {"nothing selected", [] {}, {"Gone"}, "Korvi::Agent::NoCustomeVolumeMatch", "no avalible snapshot volumes"},
      {"every volume full",
       [this] {
         // The system volume disk3s1 has no fault, so the run can take a snapshot there before the
         // Data member fails. The report must still be the lack of space.
         addCallFault("create", "disk3s5", 28);
         addCallFault("create", "disk3s8", 28);
       },
       {},
       "Korvi::Agent::SnapshotNoEnoughSpace",
       "no volume has enough space to take snapshot"},
      {"nothing mountable",
       [this] {
         // With no mount point the volume has to be mounted first, and the fault below makes that
         // fail. The run returns -1, yet the empty expectation shows that this kind of failure is
         // not reported as a backup error.
         Json::Value world = mac_.world();
         world["containers"][0]["volumes"][5]["mount_point"] = "";  // Work
         mac_.setWorld(world);
         mac_.addFault("diskutil", {"mount"}, 1, "", "Volume failed to mount\n");
       },
       {"Work"},
       "",
       ""},
  };
  const Json::Value clean = mac_.world();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mac_.setWorld(clean);
    context_ = std::make_unique<BackupContext>();  // a reported error stays for the context's life
    // A non-empty list selects source type 3, the custom list. This has to follow the new context,
    // which starts without an event.
    setPolicy(c.list.empty() ? 1 : 3, c.list);
    c.arrange();
    EXPECT_EQ(Snapshot::runSnapshot(context_.get()), -1);
    const BackupContext::BackupError error = context_->getBackupError();
    EXPECT_EQ(error.exception, c.exception);
    EXPECT_EQ(error.message, c.message);
    EXPECT_EQ(context_->getEventInfo().snapshot_id, 0);
    std::vector<SnapshotInfo> rows;
    ASSERT_EQ(SystemDB::getSnapshotList("", rows), 0);
    EXPECT_TRUE(rows.empty());
  }
}

TEST_F(SnapshotRunTest, ARunFailingAfterItsSnapshotsDeletesThem) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    bool workUnmounted;  // "Work" is mounted for its snapshot, and again for the clean-up
  };
  const std::vector<Case> cases = {
      // The system volume's snapshot was taken before its Data member failed.
      {"the runner fails",
       [this] {
         // "Work" fails as well, so no item is complete and the runner gives up with the system
         // volume's snapshot already taken.
         addCallFault("create", "disk3s5", 28);
         addCallFault("create", "disk3s8", 28);
       },
       false},
      {"no connection names the images", [] { ConnectionManager::getInstance()->clearConnectionInfo(); }, false},
      {"no connection names the images, Work not mounted",
       [this] {
         Json::Value world = mac_.world();
         world["containers"][0]["volumes"][5]["mount_point"] = "";  // Work
         mac_.setWorld(world);
         // The snapshots succeed and the run fails later, when the images are to be named. Nothing
         // in the loop restores the connection, so a case that needs one would have to stand
         // before these.
         ConnectionManager::getInstance()->clearConnectionInfo();
       },
       true},
  };
  const Json::Value clean = mac_.world();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    korvi::testing::LogCapture log(Logger::DEFAULT_NAME, {"snapshot"});
    mac_.setWorld(clean);
    c.arrange();
    // Called after the case is arranged and right before the run, so the counts below cover the
    // commands of this run alone.
    mac_.clearCalls();
    EXPECT_EQ(Snapshot::runSnapshot(context_.get()), -1);
    EXPECT_TRUE(daemonSnapshots().empty()) << log.text();
    size_t mounts = 0;
    size_t unmounts = 0;
    for (const auto& call : mac_.calls()) {
      const std::vector<std::string>& argv = call.argv;
      // A volume can be addressed by identifier or by mount path, so both forms of the last
      // argument count. The size test comes first and also covers the reads of argv[0] and argv[1]
      // below.
      const bool work = argv.size() >= 3 && (argv.back() == "disk3s8" || argv.back() == "/Volumes/Work");
      if (!work || argv[0] != "diskutil") continue;
      mounts += argv[1] == "mount";
      unmounts += argv[1] == "unmount";
    }
    // The unmounted volume is mounted once for its snapshot and once for the deletion, with an
    // unmount after each, which makes two and two. A volume that was mounted beforehand is neither
    // mounted nor unmounted.
    EXPECT_EQ(mounts, c.workUnmounted ? 2u : 0u);
    EXPECT_EQ(unmounts, c.workUnmounted ? 2u : 0u);
    EXPECT_EQ(mac_.world()["containers"][0]["volumes"][5]["mount_point"].asString(),
              c.workUnmounted ? "" : "/Volumes/Work");
    // The user's own snapshots stay.
    const Json::Value world = mac_.world();
    // The volumes at 0 and 1 are the boot group's members, where the daemon's snapshots sat beside
    // existing ones. One left on each means that the clean-up removed just its own.
    EXPECT_EQ(world["containers"][0]["volumes"][0]["snapshots"].size(), 1U);
    EXPECT_EQ(world["containers"][0]["volumes"][1]["snapshots"].size(), 1U);
    std::vector<SnapshotInfo> rows;
    ASSERT_EQ(SystemDB::getSnapshotList("", rows), 0);
    EXPECT_TRUE(rows.empty());
    EXPECT_EQ(context_->getEventInfo().snapshot_id, 0);
  }
}

TEST_F(SnapshotRunTest, AnUnreadableLayoutIsTriedFiveTimes) {
  korvi::testing::LogCapture log(Logger::DEFAULT_NAME, {"snapshot"});
  // Unlike the listing fault in the first test, this one is not limited to a single use, so all
  // five attempts meet it.
  mac_.addFault("diskutil", {"apfs", "list"}, 1, "", "Unable to list\n");
  clock_.clearSleeps();
  EXPECT_EQ(Snapshot::runSnapshot(context_.get()), -1);
  const std::vector<uint64_t> slept = clock_.sleptMillis();
  // Five and not four, because the step also pauses after the last failed attempt. The earlier
  // sleeps were cleared, so just this run is counted.
  EXPECT_EQ(std::count(slept.begin(), slept.end(), 1000U), 5) << ::testing::PrintToString(slept);
  EXPECT_NE(log.text().find("VolumeInfoManager initialize fail in 5 round"), std::string::npos);
  EXPECT_NE(log.text().find("Cannot initialize VolumeInfoManager"), std::string::npos);
  // The run ends before the layout is analyzed, so neither an exclusion nor the start of the
  // snapshots has been logged.
  EXPECT_TRUE(storedLogs().empty());
}

}  // namespace snapshot_run_test
