/*
 * Runs the job through `handle` against a real database and checks folders, log lines, activity
 * log and stored counts. The first fixture stores a base record and the run's own record, shaped
 * by a `Setup`, and also compares the disk extents of clone and base. The second provokes failures
 * and expects `Error`. In both, `prepare` hands the job a `NextJob` as successor, and its counter
 * `next_` tells whether control got that far. A context has to pass `startRun` and
 * `initResumeInfo` before `prepare` is called.
 */
#include <korvi-daemon/image_backup/prepare_cache_folder_job.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <json/value.h>

#include <tolvkit/testing/file_content.h>

#include <korvi-daemon/testing/cache_folders.h>
#include <korvi-daemon/testing/file_extents.h>
#include <korvi-daemon/testing/sqlite_peer.h>

namespace {

using korvi::backup_testing::BackedCacheVolumeTest;
using korvi::backup_testing::backedUpGroup;
using korvi::backup_testing::backedUpVolume;
using korvi::backup_testing::CacheFolderTest;
using korvi::backup_testing::imageKey;
using korvi::backup_testing::kGroupUuid;
using korvi::backup_testing::kVolumeUuid;
using korvi::backup_testing::NextJob;
using korvi::backup_testing::recordOf;
using korvi::backup_testing::RunLog;
using korvi::testing::fileExtents;

// The start of this name is what makes `checkVolumeGroupBase` skip the system pair; the part after
// the dash does not matter to it.
const std::string kSealedSystemSnapshot = "com.apple.os.update-5C3F1B9E2D7A";

// The defaults of `Setup` describe a base that gets cloned, so a case names just the fields in
// which it departs from that.
class PrepareCacheFolderTest : public BackedCacheVolumeTest {
 protected:
  // One image: a stand-alone volume, or the group when `group`.
  struct Setup {
    bool group = false;
    int64_t baseSnapshot = 1;  // 1: the base record's id; else this value
    // The clone count in the base's image: 3 gives the run previous 3 and current 4.
    int64_t baseReferences = 3;
    // The run's own container is fixed at 1000, so any other value here stands for a resize.
    uint64_t baseContainerSize = 1000;
    bool baseFolder = true;
    // Kept apart from `baseFolder` because the job demands both the folder and its rows, and each
    // has to be missing once. Without the folder this has no effect.
    bool baseRows = true;
    // False leaves the snapshot out of `mac_`, while the base record goes on naming it.
    bool baseSnapshotOnDisk = true;
    std::string groupSnapshot = "korvi-snap-6";
    bool systemVolumeReplaced = false;  // the base's System member had another uuid
    // How often the retry count is raised before the job: with 2 the base is still cloned, with 3
    // a new folder is made.
    int retries = 0;
  };

  // Builds the base record and the run's own from one recipe, so that they agree in everything the
  // arguments do not change. A difference the job finds is then one that the case asked for.
  static SnapshotInfo layoutOf(const Setup& s, int64_t version, const std::string& snapshot, int64_t references,
                               uint64_t containerSize) {
    SnapshotInfo record = s.group ? recordOf(version, {backedUpGroup(kGroupUuid, snapshot)}, {})
                                  : recordOf(version, {}, {backedUpVolume(kVolumeUuid, "disk3s2")});
    APFSContainer& container = record.device_spec.disk_layout.apfs_containers[0];
    container.total_size = containerSize;
    // `backedUpVolume` is given no snapshot here, so the id is set by hand; `checkVolumeBase`
    // reads it from the base record.
    if (!s.group) container.apfs_volumes[0].snapshot_id = snapshot;
    DeviceSpec::Image image;
    // The path differs between the two records, "1/2/3/" and "1/2/6/", so the job can match the
    // images by key but not by full name.
    image.image_name = "1/2/" + std::to_string(version) + "/" + imageKey(s.group ? kGroupUuid : kVolumeUuid) + ".img";
    image.current_reference_count = references;
    record.device_spec.images.push_back(image);
    return record;
  }

  // Stores the base record and the run's own; the run's context gets its resume record.
  void startPrepared(BackupContext& ctx, const Setup& s) {
    // Snapshots stay on the backed volumes: each run names its base's anew.
    baseSnapshot_ = "korvi-base-" + std::to_string(++runs_);
    SnapshotInfo base = layoutOf(s, 3, baseSnapshot_, s.baseReferences, s.baseContainerSize);
    if (s.systemVolumeReplaced) {
      // Changes the system member in the base record alone. The run's record keeps its uuid, so
      // the pair differs in uuid but not in role.
      base.device_spec.disk_layout.apfs_containers[0].apfs_volume_groups[0].apfs_volumes[0].uuid =
          "00000000-0000-4000-8000-000000000001";
    }
    // Has to come first: it sets `baseId_`, which the link to the base and the name of the base
    // folder are made from.
    ASSERT_EQ(SystemDB::addSnapshot(base, baseId_), 0);
    if (s.baseSnapshotOnDisk) {
      for (const char* identifier :
           s.group ? std::vector<const char*>{"disk3s1", "disk3s5"} : std::vector<const char*>{"disk3s2"}) {
        // `substr(6)` takes the digit after "disk3s", so disk3s1 and disk3s5 get snapshot uuids
        // ending in 1 and 5.
        mac_.addSnapshot(identifier, baseSnapshot_,
                         "66666666-6666-4666-8666-66666666666" + std::string(identifier).substr(6));
      }
    }
    SnapshotInfo own = layoutOf(s, 6, s.groupSnapshot, 0, 1000);
    BaseImage link;
    link.base_version_id = 3;
    // The value 1 is replaced by the real id. 0 and -1 go in as they are, and `loadBaseRecord`
    // takes both for no base.
    link.base_snapshot_id = s.baseSnapshot == 1 ? baseId_ : s.baseSnapshot;
    own.base_images[imageKey(s.group ? kGroupUuid : kVolumeUuid) + ".img"] = link;
    startRun(ctx, own);
    ASSERT_TRUE(ctx.initResumeInfo());
    for (int i = 0; i < s.retries; ++i) ctx.increaseRetryCount(key(s));
    if (s.baseFolder) {
      writeCaches(baseFolder(s), kAll);
      if (s.baseRows) recordFolder(baseFolder(s), baseId_);
    }
  }
  static std::string key(const Setup& s) { return imageKey(s.group ? kGroupUuid : kVolumeUuid); }
  std::string baseFolder(const Setup& s) const { return key(s) + "_" + std::to_string(baseId_); }
  static std::string ownFolder(const Setup& s, BackupContext& ctx) {
    return key(s) + "_" + std::to_string(ctx.getSnapshotInfo().id);
  }
  // Resets `next_` first, so a 1 afterwards means that this very call went on to the following
  // job.
  int prepare(BackupContext& ctx) {
    next_ = 0;
    PrepareCacheFolderJob job(new NextJob(next_));
    return job.handle(&ctx);
  }
  // Every file below the folder, relative, with its content.
  std::vector<std::pair<std::string, std::string>> contents(const std::string& folder) const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path(folder))) {
      if (!entry.is_regular_file()) continue;
      out.emplace_back(std::filesystem::relative(entry.path(), path(folder)).string(),
                       tolvkit::testing::readFile(entry.path().string()));
    }
    // Directory iteration has no fixed order; sorting lets the lists of two folders be compared
    // directly.
    std::sort(out.begin(), out.end());
    return out;
  }
  // Extents of the clone's files that lie outside the metadata: each the base file's own, shared.
  void expectSharedExtents(const std::string& clone, const std::string& base) const {
    size_t shared = 0;
    for (const auto& [file, bytes] : contents(clone)) {
      const auto ours = fileExtents(path(clone) + "/" + file);
      const auto theirs = fileExtents(path(base) + "/" + file);
      // Ends the helper before the loop could index `theirs` past its end.
      ASSERT_EQ(ours.size(), theirs.size()) << file;
      for (size_t i = 0; i < ours.size(); ++i) {
        // Inline data sits in the metadata and has no blocks that could be shared.
        if (ours[i].inlined()) continue;
        EXPECT_TRUE(ours[i].shared()) << file;
        // A plain copy would have the same bytes in other blocks; the equal physical position
        // shows that the file was cloned.
        EXPECT_EQ(ours[i].physical, theirs[i].physical) << file;
        ++shared;
      }
    }
    // If all files were inline, the loop would compare nothing and still pass; this demands at
    // least one shared extent.
    EXPECT_GT(shared, 0u);
  }

  int64_t baseId_ = 0;
  int next_ = 0;
  // Not reset between the cases: with a reused name, the case whose snapshot is gone could find
  // the one of an earlier case.
  int runs_ = 0;
  std::string baseSnapshot_;
};

// The cases share one fixture, so each one clears folders, tables and events before the next
// starts.
TEST_F(PrepareCacheFolderTest, EachImageGetsACloneOfAUsableBaseOrANewEmptyFolder) {
  struct Case {
    const char* what;
    Setup setup;
    bool cloned;
    bool missingBaseReported;  // activity log 7094
    int64_t previous;          // the run's image's reference counts afterwards
    int64_t current;
    const char* line;
  };
  // Counts follow from the base check, not from the folder: a base at 3 gives 3 and 4 even where
  // the folder or its rows are missing and an empty one is made. Where the check rejects the base,
  // previous stays -1 and current is 0. At 19 the sum 20 reaches the limit, so current is 0 but
  // nothing is reported, because the base itself was usable. The two last cases differ in the
  // group's snapshot name: the update name excuses the replaced system volume, the ordinary one
  // does not.
  const Case cases[] = {
      {"no base", {.baseSnapshot = -1}, false, false, -1, 0, "new cache folder, cache path"},
      {"a base without a local snapshot", {.baseSnapshot = 0}, false, false, -1, 0, "new cache folder"},
      {"a resized container",
       {.baseContainerSize = 2000},
       false,
       true,
       -1,
       0,
       "container size '1000' mismatch as base size '2000', full backup"},
      {"a base snapshot gone from the disk",
       {.baseSnapshotOnDisk = false},
       false,
       true,
       -1,
       0,
       "base snapshot, will perform full backup"},
      {"a clone chain of 18", {.baseReferences = 18}, true, false, 18, 19, "tried clone from"},
      {"a clone chain of 19",
       {.baseReferences = 19},
       false,
       false,
       19,
       0,
       "reference count reach 20, force full backup"},
      {"a base folder without rows", {.baseRows = false}, false, false, 3, 4, "new cache folder"},
      {"a base folder gone", {.baseFolder = false}, false, false, 3, 4, "new cache folder"},
      {"three retries", {.retries = 3}, false, false, 3, 4, "new cache folder"},
      {"two retries", {.retries = 2}, true, false, 3, 4, "tried clone from"},
      {"a group", {.group = true}, true, false, 3, 4, "tried clone from"},
      {"a group after a system update",
       {.group = true, .groupSnapshot = kSealedSystemSnapshot, .systemVolumeReplaced = true},
       true,
       false,
       3,
       4,
       "tried clone from"},
      {"a group with a replaced system volume",
       {.group = true, .systemVolumeReplaced = true},
       false,
       true,
       -1,
       0,
       "new cache folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BackupContext ctx;
    startPrepared(ctx, c.setup);
    // Activity entries pile up over the cases, so each case measures against the number before its
    // own run.
    const size_t logsBefore = activity().size();
    RunLog log;
    ASSERT_EQ(prepare(ctx), JobResponse::Done);
    EXPECT_EQ(next_, 1);
    EXPECT_TRUE(log.contains(c.line)) << log.text();
    const std::string own = ownFolder(c.setup, ctx);
    ASSERT_TRUE(std::filesystem::is_directory(path(own)));
    if (c.cloned) {
      EXPECT_EQ(contents(own), contents(baseFolder(c.setup)));
      expectSharedExtents(own, baseFolder(c.setup));
    } else {
      EXPECT_TRUE(std::filesystem::is_empty(path(own)));
      // A disk cache holds block copies of every user's files: root's alone.
      EXPECT_EQ(std::filesystem::status(path(own)).permissions() & std::filesystem::perms::all,
                std::filesystem::perms(0700));
    }
    const std::vector<LogData> logs = activity();
    if (c.missingBaseReported) {
      ASSERT_EQ(logs.size(), logsBefore + 1);
      // The newest entry is expected in front: the group case finds its own names there although
      // two volume cases reported before it.
      EXPECT_EQ(logs.front().type, 7094);
      // The uuids of the two members differ from the group's in the last digit, 1 and 5, hence the
      // cut at 35 of 36 characters.
      EXPECT_EQ(logs.front().event["volume_name"].asString(),
                c.setup.group ? "name-" + kGroupUuid.substr(0, 35) + "1, name-" + kGroupUuid.substr(0, 35) + "5"
                              : "name-" + kVolumeUuid);
    } else {
      EXPECT_EQ(logs.size(), logsBefore);
    }
    // Looks at the context's record and at the one read back from the database, as the job's
    // update has to reach both.
    for (const SnapshotInfo& record : {ctx.getSnapshotInfo(), storedSnapshot(ctx.getSnapshotInfo().id)}) {
      ASSERT_EQ(record.device_spec.images.size(), 1u);
      EXPECT_EQ(record.device_spec.images[0].previous_reference_count, c.previous);
      EXPECT_EQ(record.device_spec.images[0].current_reference_count, c.current);
    }
    // The next case starts on an empty volume and empty tables.
    for (const auto& entry : std::filesystem::directory_iterator(mount_)) std::filesystem::remove_all(entry.path());
    ASSERT_EQ(SystemDB::clearMacCacheFile(), 0);
    ASSERT_EQ(SystemDB::removeAllSnapshot(), 0);
    SystemDB::removeBackupRestoreEvent(ctx.getEventInfo());
    SystemDB::removeAllResumeInfo();
  }
}

// Both images have a filled folder and rows under this run's id; they differ just in the
// completion mark on the group, so that mark alone decides what is kept.
TEST_F(PrepareCacheFolderTest, AFolderOfAnUnfinishedTryIsRebuiltAndACompletedImagesStays) {
  SnapshotInfo own = recordOf(6, {backedUpGroup(kGroupUuid)}, {backedUpVolume(kVolumeUuid, "disk3s2")});
  for (const std::string& uuid : {kGroupUuid, kVolumeUuid}) {
    DeviceSpec::Image image;
    image.image_name = imageKey(uuid) + ".img";
    own.device_spec.images.push_back(image);
    // An entry is needed even without a base: a missing one is an error in `loadBaseRecord`, a
    // default one means a full backup.
    own.base_images[image.image_name] = BaseImage();
  }
  BackupContext ctx;
  startRun(ctx, own);
  ASSERT_TRUE(ctx.initResumeInfo());
  // Uses the same key that `handle` derives from the group's image name; under another key the
  // group's folder would be rebuilt too.
  ASSERT_TRUE(ctx.setComplete(imageKey(kGroupUuid)));
  const int64_t id = ctx.getSnapshotInfo().id;
  for (const std::string& uuid : {kGroupUuid, kVolumeUuid}) {
    writeCaches(folderName(uuid, id), kInterval | kSmallWrite);
    recordFolder(folderName(uuid, id), id);
  }
  const auto groupBefore = contents(folderName(kGroupUuid, id));
  const auto groupRows = storedRows(folderName(kGroupUuid, id));

  ASSERT_EQ(prepare(ctx), JobResponse::Done);
  EXPECT_EQ(contents(folderName(kGroupUuid, id)), groupBefore);
  EXPECT_EQ(storedRows(folderName(kGroupUuid, id)), groupRows);
  // The volume has no base, so its rebuilt folder is empty, and the rows of the earlier try must
  // be gone with the old files.
  EXPECT_TRUE(std::filesystem::is_empty(path(folderName(kVolumeUuid, id))));
  EXPECT_TRUE(storedRows(folderName(kVolumeUuid, id)).empty());
}

// ---- without real bytes ----

class PrepareFailureTest : public CacheFolderTest {
 protected:
  // The run backs up one volume without base.
  void startPlain(BackupContext& ctx, const std::string& imageName = imageKey(kVolumeUuid) + ".img") {
    // Layout, image list and base entry all get the same image name, so the job passes its lookups
    // and stops where the test wants it to.
    SnapshotInfo own = recordOf(6, {}, {backedUpVolume(kVolumeUuid, "disk3s2")});
    own.device_spec.disk_layout.apfs_containers[0].apfs_volumes[0].image_name = imageName;
    DeviceSpec::Image image;
    image.image_name = imageName;
    own.device_spec.images.push_back(image);
    own.base_images[imageName] = BaseImage();
    startRun(ctx, own);
    ASSERT_TRUE(ctx.initResumeInfo());
  }
  int prepare(BackupContext& ctx) {
    next_ = 0;
    PrepareCacheFolderJob job(new NextJob(next_));
    return job.handle(&ctx);
  }
  int next_ = 0;
};

TEST_F(PrepareFailureTest, AFolderNameNotMadeOfTwoUuidsAndARecordIdIsRefusedBeforeAnythingIsRemoved) {
  BackupContext ctx;
  startPlain(ctx, "c1_v3.img");
  // This is the path the job would use as its target if it accepted the key "c1_v3". The folder
  // inside it would vanish if removal came before the check of the name.
  const std::string foreign = path("c1_v3_" + std::to_string(ctx.getSnapshotInfo().id));
  std::filesystem::create_directories(foreign + "/kept");
  RunLog log;
  EXPECT_EQ(prepare(ctx), JobResponse::Error);
  EXPECT_EQ(next_, 0);
  EXPECT_TRUE(std::filesystem::exists(foreign + "/kept"));
  EXPECT_TRUE(log.contains("refuse cache folder of image key 'c1_v3'")) << log.text();
  EXPECT_TRUE(log.contains("Cannot prepare folder of volume with uuid '" + kVolumeUuid + "'"));
}

TEST_F(PrepareFailureTest, FailuresEndTheRun) {
  struct Case {
    const char* what;
    std::string fault;  // SQL, or "" for an empty mount path
    std::string undo;
    const char* line;
  };
  // The faults follow the order of the steps in `handle`: mount path, reading the rows, deleting
  // them, storing the record. The two triggers let the job prepare the folder first and then abort
  // the one statement, so the error comes after the work on disk.
  const Case cases[] = {
      {"no cache volume", "", "", "cache volume mount path cannot be get"},
      {"unreadable cache rows", "ALTER TABLE mac_cache_file_table RENAME TO gone",
       "ALTER TABLE gone RENAME TO mac_cache_file_table", "cannot get cache files from db"},
      {"rows that cannot be deleted",
       "CREATE TRIGGER keep BEFORE DELETE ON mac_cache_file_table BEGIN SELECT RAISE(ABORT, 'x'); END;",
       "DROP TRIGGER keep", "remove cache folder failed"},
      {"a record that cannot be stored",
       "CREATE TRIGGER keep BEFORE UPDATE ON snapshot_table BEGIN SELECT RAISE(ABORT, 'x'); END;", "DROP TRIGGER keep",
       "failed to update snapshot info"},
  };
  // One context serves all cases. That works because a failing run does not store its record, and
  // because each fault is undone before the next case.
  BackupContext ctx;
  startPlain(ctx);
  const std::string own = folderName(kVolumeUuid, ctx.getSnapshotInfo().id);
  for (const Case& c : cases) {
    writeCaches(own, kInterval);  // left by an earlier try
    // Needed by the delete case: SQLite fires such a trigger once for each affected row, so
    // without a recorded row the delete would succeed.
    recordFolder(own, ctx.getSnapshotInfo().id);
    korvi::testing::SqlitePeer peer(dir_.file("system-db.sqlite"));
    if (c.fault.empty()) {
      ASSERT_EQ(Cache::KVService::getInstance().set(Cache::KVService::KEY_CACHE_VOL_MOUNT_PATH, ""), 0);
    } else {
      peer.exec(c.fault);
    }
    RunLog log;
    EXPECT_EQ(prepare(ctx), JobResponse::Error) << c.what;
    EXPECT_EQ(next_, 0) << c.what;
    EXPECT_TRUE(log.contains("ERROR") && log.contains(c.line)) << c.what << log.text();
    if (c.fault.empty()) {
      ASSERT_EQ(Cache::KVService::getInstance().set(Cache::KVService::KEY_CACHE_VOL_MOUNT_PATH, mount_), 0);
    } else {
      peer.exec(c.undo);
    }
    // The cases leave the folder in different states, still filled when the job stopped early or
    // rebuilt and empty when it failed late, so each starts anew.
    std::filesystem::remove_all(path(own));
    ASSERT_EQ(SystemDB::clearMacCacheFile(), 0);
  }
  {  // an image the record's images do not name
    SnapshotInfo record = ctx.getSnapshotInfo();
    // The volume stays in the layout and in the base entries, so the first lookup in
    // `loadBaseRecord` is the one that fails. This comes last because it changes the shared
    // context for good.
    record.device_spec.images.clear();
    ASSERT_EQ(ctx.setSnapshotInfo(record, true), 0);
    RunLog log;
    EXPECT_EQ(prepare(ctx), JobResponse::Error);
    EXPECT_TRUE(log.contains("cannot find image uuid '" + imageKey(kVolumeUuid) + "' in device spec images"));
    EXPECT_TRUE(log.contains("Error while checking volume '" + kVolumeUuid + "' base snapshot exist"));
  }
  EXPECT_EQ(Cache::KVService::getInstance().set(Cache::KVService::KEY_CACHE_VOL_MOUNT_PATH, mount_), 0);
}

}  // namespace
