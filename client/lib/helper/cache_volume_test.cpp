/*
 * Drives createDefaultSkipVolume() against a simulated Mac and checks what it leaves behind: the
 * volume's name, files and permissions, the cache_volume_* settings, the tool command lines and
 * the pauses taken. The fixture points the process-wide singletons at databases in a temporary
 * folder, while mac_ holds the volumes and records the calls. A test places its volumes and, where
 * wanted, a stored UUID, makes the one call and reads the results back. How a volume is matched
 * decides its fate: one matched by the stored UUID keeps its content, one matched by name alone is
 * emptied, or passed over when it shows "/" as its mount point.
 */
#include <korvi-daemon/helper/cache_volume.h>

#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <list>
#include <string>
#include <vector>

#include <json/value.h>

#include <korvi-daemon/cache/store.h>
#include <korvi-daemon/log/client_log_service.h>
#include <korvi-daemon/log/log_db.h>
#include <korvi-daemon/service/paths_impl.h>
#include <korvi-daemon/system_db/system_db.h>
#include <korvi-daemon/system_db/system_db_store.h>
#include <korvi-daemon/utility/paths.h>
#include <tolvkit/scoped_resource/scoped_flock.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/machine_needs.h>
#include <tolvkit/testing/macos_standin.h>
#include <tolvkit/testing/open_to_others.h>
#include <tolvkit/testing/other_user.h>
#include <tolvkit/testing/recording_time_source.h>
#include <tolvkit/testing/scoped_env.h>
#include <tolvkit/testing/temp_dir.h>

#include <korvi-daemon/testing/world_volume.h>

namespace {

// The name the volume in use is expected to carry after a successful run; a volume that already
// has it must not be renamed.
const std::string kReserved = "Korvi_Backup_Reserved";
// Still accepted as a cache volume's name, but changed to kReserved. The mount point is not moved
// by that, so paths below go on using this name after the rename.
const std::string kOlder = "Korvi_Backup_data_volume";
// Given to the volume in each test that places one, so finding it in the settings shows that this
// very volume was taken.
const std::string kCacheUuid = "7A7A7A7A-1111-4222-8333-444455556666";

// The members are built before SetUp() and destroyed after TearDown(), so the temporary folder
// outlives the databases opened in it.
class CacheVolumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // workingSpace_ was constructed before SetUp() runs, so the environment variable is already in
    // place when PathsImpl is created.
    Paths::getInstance().initialize(new PathsImpl());
    // The databases are process-wide, and an earlier test may have left one initialized; it is
    // dropped before this test's own file is opened.
    SystemDB::destroy();
    ASSERT_EQ(SystemDB::initialize(dir_.file("system-db.sqlite")), 0);
    LogDB::destroy();
    ASSERT_EQ(LogDB::initialize(dir_.file("log-db.sqlite")), 0);
    ClientLogService::getInstance().setInsertLogDBFn(&LogDB::insertLog);
    // The settings live in the system database, so that has to be initialized before the first
    // get() or set().
    Cache::KVService::getInstance().initialize(new Cache::SystemDBStore);
  }
  void TearDown() override {
    // The log hook and the settings store are detached before the databases behind them are
    // destroyed, so neither is left pointing at one that is gone.
    ClientLogService::getInstance().setInsertLogDBFn({});
    Cache::KVService::getInstance().initialize(new Cache::MemoryStore);
    LogDB::destroy();
    SystemDB::destroy();
    Paths::getInstance().initialize(nullptr);
  }

  // Adds a volume to the root container, mounted at `mountPoint` ("" unmounted), holding `files`.
  void addVolume(const std::string& identifier, const std::string& name, const std::string& uuid,
                 const std::string& mountPoint, const std::vector<std::string>& files = {}) {
    korvi::testing::addWorldVolume(mac_, {identifier, name, uuid, mountPoint, false, files});
  }

  // Looks in the first container, the one addVolume() fills. An unknown identifier gives a null
  // value, whose fields read as "" or false.
  Json::Value worldVolume(const std::string& identifier) const {
    // Held in a local because operator[] returns a reference into it; on a temporary, that
    // reference would dangle during the loop.
    const Json::Value world = mac_.world();
    for (const Json::Value& v : world["containers"][0]["volumes"]) {
      if (v["identifier"].asString() == identifier) return v;
    }
    return Json::Value();
  }

  // The read itself has to succeed; a setting without a value then shows as an empty string, as
  // the test of the failed container listing expects.
  static std::string setting(const std::string& key) {
    std::string value;
    EXPECT_EQ(Cache::KVService::getInstance().get(key, value), 0);
    return value;
  }

  // Matches on leading arguments only: {"diskutil", "apfs", "addVolume"} is found whatever
  // container and name follow it.
  bool ran(const std::vector<std::string>& argvPrefix) const {
    for (const auto& call : mac_.calls()) {
      // The length is compared first because std::equal reads argvPrefix.size() elements from the
      // call's arguments, which may be fewer.
      if (call.argv.size() >= argvPrefix.size() &&
          std::equal(argvPrefix.begin(), argvPrefix.end(), call.argv.begin())) {
        return true;
      }
    }
    return false;
  }

  // Reduces the log to its type numbers, so a test can compare the whole of it at once and an
  // unexpected extra record fails too.
  std::vector<int> localLogTypes() const {
    std::list<LogData> logs;
    EXPECT_EQ(LogDB::dumpLogs(logs, 0), 0);
    std::vector<int> types;
    for (const LogData& log : logs) types.push_back(log.type);
    return types;
  }

  // Has to stay the first member: workingSpace_ takes its path while being constructed, and
  // members are destroyed in reverse order.
  tolvkit::testing::TempDir dir_;
  tolvkit::testing::ScopedEnv workingSpace_{"KORVI_WORKING_SPACE", dir_.path()};
  tolvkit::testing::MacosStandin mac_;
  tolvkit::testing::RecordingTimeSource clock_;
  // Declared after clock_, which it refers to, and therefore destroyed before it.
  tolvkit::testing::ScopedTimeSource installed_{clock_};
};

// The stored UUID settles the choice although the volume has the older name, so it is renamed
// without any waiting and its files stay.
TEST_F(CacheVolumeTest, TheStoredVolumeIsRenamedAndKeptWithItsContent) {
  addVolume("disk3s7", kOlder, kCacheUuid, "/Volumes/" + kOlder, {"dedup/repo", "cache/vd0"});
  ASSERT_EQ(Cache::KVService::getInstance().set("cache_volume_uuid", kCacheUuid), 0);

  EXPECT_EQ(createDefaultSkipVolume(), 0);
  EXPECT_EQ(worldVolume("disk3s7")["name"].asString(), kReserved);
  // Only the name changes. The volume stays mounted at /Volumes/Korvi_Backup_data_volume, so the
  // files are looked for there and the stored mount path must say the same.
  EXPECT_TRUE(std::filesystem::exists(mac_.root() + "/Volumes/" + kOlder + "/dedup/repo"));
  EXPECT_TRUE(std::filesystem::exists(mac_.root() + "/Volumes/" + kOlder + "/cache/vd0"));
  EXPECT_EQ(setting("cache_volume_uuid"), kCacheUuid);
  EXPECT_EQ(setting("cache_volume_id"), "disk3s7");
  EXPECT_EQ(setting("cache_volume_mount_path"), "/Volumes/" + kOlder);
  EXPECT_FALSE(worldVolume("disk3s7")["spotlight"].asBool());
  EXPECT_TRUE(worldVolume("disk3s7")["time_machine_excluded"].asBool());
  EXPECT_TRUE(clock_.sleptMillis().empty());
  // These folders are expected directly in dir_, the working space, not under /Volumes of the
  // simulated Mac, although two of them share a name with a volume.
  for (const char* folder :
       {"Korvi_Backup_Reserved", "Korvi_Backup_data_volume", "Korvi_Backup_volume", "Tolv_temp_volume"}) {
    EXPECT_TRUE(std::filesystem::is_directory(dir_.file(folder))) << folder;
  }
}

// The disk caches and the repository are block copies of every user's files: a volume an older release left
// readable by others is made root's alone when it is set up for a run, everything below its root included; a
// link on it is neither changed nor followed.
TEST_F(CacheVolumeTest, AVolumeLeftOpenByAnOlderReleaseIsMadePrivate) {
  addVolume("disk3s7", kReserved, kCacheUuid, "/Volumes/" + kReserved,
            {"dedup/@data/Pool/0/0.inf", "C_V_1/image", "C_V_1/small_write_data"});
  ASSERT_EQ(Cache::KVService::getInstance().set("cache_volume_uuid", kCacheUuid), 0);
  const std::string volume = mac_.root() + "/Volumes/" + kReserved;
  const std::string outside = dir_.file("outside");
  tolvkit::testing::writeFile(outside, "not the volume's");
  ASSERT_EQ(::chmod(outside.c_str(), 0644), 0);
  // The target lies outside the volume and has mode 0644. Were the link followed when the volume
  // is made private, that mode would change and the check near the end would fail.
  ASSERT_EQ(::symlink(outside.c_str(), (volume + "/C_V_1/link").c_str()), 0);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(volume)) {
    // chmod() follows links, so the link is passed over to keep its target out of this loop.
    if (entry.is_symlink()) continue;
    ASSERT_EQ(::chmod(entry.path().c_str(), entry.is_directory() ? 0755 : 0644), 0);
  }
  // The recursive iterator yields what is below the folder but not the folder itself, so the
  // volume's root is opened separately.
  ASSERT_EQ(::chmod(volume.c_str(), 0755), 0);
  // Proves that the volume really is open at this point; otherwise the same check after the call
  // could pass without anything having been changed.
  ASSERT_NE(tolvkit::testing::openToOthers(volume), "");

  EXPECT_EQ(createDefaultSkipVolume(), 0);
  EXPECT_EQ(tolvkit::testing::openToOthers(volume), "");
  EXPECT_TRUE(std::filesystem::exists(volume + "/C_V_1/small_write_data"));
  struct stat st {};
  ASSERT_EQ(::stat(outside.c_str(), &st), 0);
  // The mask 07777 drops the file type from st_mode and keeps the permission bits together with
  // setuid, setgid and sticky.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  for (const char* folder : {"Korvi_Backup_volume", "Tolv_temp_volume"}) {
    ASSERT_EQ(::stat(dir_.file(folder).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
  }
}

// Whoever opened an image, a repository lock or a repository cache while an older release left the volume open
// holds nothing of them once the volume is made private: each got a new file with the same content, the
// stranger's lock stops no backup and its descriptors read nothing written after.
TEST_F(CacheVolumeTest, DescriptorsOpenedWhileTheVolumeWasOpenHoldNothingAfter) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot);  // the holder is another user
  addVolume("disk3s7", kReserved, kCacheUuid, "/Volumes/" + kReserved,
            {"C_V_1/image", "C_V_1/small_write_data", "dedup/stream_worker.lock", "dedup/@data/repo_lock",
             "dedup/@data/file_map.db", "dedup/@read_cache/disk0s2.data"});
  ASSERT_EQ(Cache::KVService::getInstance().set("cache_volume_uuid", kCacheUuid), 0);
  const std::string volume = mac_.root() + "/Volumes/" + kReserved;
  // These three get content that can be compared later. They come first in `files` in the same
  // order, so indexes 0 to 2 cover them.
  for (const char* name : {"C_V_1/image", "dedup/@data/file_map.db", "dedup/@read_cache/disk0s2.data"}) {
    tolvkit::testing::writeFile(volume + "/" + name, std::string("before ") + name);
  }
  // Every folder up to the volume open to others, as an older release left it.
  for (std::filesystem::path p = volume; p != std::filesystem::path(dir_.path()).parent_path(); p = p.parent_path()) {
    // Another user can open a file only if every folder above it can be searched. The walk
    // includes dir_ itself and ends at its parent, so the volume has to lie somewhere below dir_.
    ASSERT_EQ(::chmod(p.c_str(), 0755), 0);
  }
  for (const auto& entry : std::filesystem::recursive_directory_iterator(volume)) {
    ASSERT_EQ(::chmod(entry.path().c_str(), entry.is_directory() ? 0755 : 0644), 0);
  }
  const std::string lock = volume + "/dedup/stream_worker.lock";
  // The order matters because the holder is read by index: 0 to 2 are the image and the two
  // repository caches, 3 and 4 the locks, 5 a data file that is not a cache.
  const std::vector<std::string> files = {volume + "/C_V_1/image",
                                          volume + "/dedup/@data/file_map.db",
                                          volume + "/dedup/@read_cache/disk0s2.data",
                                          lock,
                                          volume + "/dedup/@data/repo_lock",
                                          volume + "/C_V_1/small_write_data"};
  // Has to be made before the call, since what it opened earlier is the point of the test. It
  // lives to the end of the scope, so its descriptors and locks are still held during the checks.
  tolvkit::testing::NobodyHolder holder(files, {lock, files[4]});

  EXPECT_EQ(createDefaultSkipVolume(), 0);
  EXPECT_EQ(tolvkit::testing::openToOthers(volume), "");
  for (size_t i = 0; i < 3; ++i) {
    const std::string before = tolvkit::testing::readFile(files[i]);
    // rfind() with position 0 can match only at the start, which makes this a starts-with check:
    // the file now at the path must carry the old content.
    EXPECT_EQ(before.rfind("before ", 0), 0u) << files[i];
    tolvkit::testing::writeFile(files[i], "after");
    // The path now holds "after", but the holder must still read, for instance, "before
    // C_V_1/image", because its descriptor belongs to a different file from the one at the path.
    EXPECT_EQ(holder.read(i), before) << files[i];
  }
  // Both locks are free to the daemon at once.
  EXPECT_NO_THROW(tolvkit::ScopedFlock(lock, LOCK_EX | LOCK_NB, false));
  // LOCK_NB keeps the attempt from waiting, so a lock still tied to the holder would show as a
  // failure and not as a hanging test.
  EXPECT_NO_THROW(tolvkit::ScopedFlock(files[4], LOCK_EX | LOCK_NB, false));
  EXPECT_TRUE(clock_.sleptMillis().empty());
  // Data that is not a cache keeps its file: the descriptor sees what is written to it.
  tolvkit::testing::writeFile(files[5], "after");
  EXPECT_EQ(holder.read(5), "after");
}

// No UUID is stored here, so the name is the only match. The current name is accepted without a
// pause, but the content is dropped, unlike that of a volume known by its UUID.
TEST_F(CacheVolumeTest, AVolumeOfTheCacheNameIsAdoptedAtOnceAndEmptied) {
  addVolume("disk3s7", kReserved, kCacheUuid, "/Volumes/" + kReserved, {"dedup/repo", "cache/vd0"});

  EXPECT_EQ(createDefaultSkipVolume(), 0);
  EXPECT_TRUE(std::filesystem::is_empty(mac_.root() + "/Volumes/" + kReserved));
  EXPECT_EQ(setting("cache_volume_uuid"), kCacheUuid);
  EXPECT_EQ(setting("cache_volume_id"), "disk3s7");
  EXPECT_TRUE(clock_.sleptMillis().empty());
  // The volume already has the right name and is the one used, so neither a rename nor a creation
  // may appear among the calls.
  EXPECT_FALSE(ran({"diskutil", "renameVolume"}));
  EXPECT_FALSE(ran({"diskutil", "apfs", "addVolume"}));
}

TEST_F(CacheVolumeTest, AnOlderNamedVolumeIsAdoptedOnlyAfterFiveListingsShowNoCurrentOne) {
  addVolume("disk3s7", kOlder, kCacheUuid, "", {});
  // The volume starts unmounted, so its content is written by hand at the path where it appears
  // once it is mounted under its present name.
  std::filesystem::create_directories(mac_.root() + "/Volumes/" + kOlder + "/dedup/data");
  tolvkit::testing::writeFile(mac_.root() + "/Volumes/" + kOlder + "/dedup/data/b0", "bucket");

  EXPECT_EQ(createDefaultSkipVolume(), 0);
  const std::vector<uint64_t> pauses = clock_.sleptMillis();
  // Has to be an ASSERT: with fewer than five entries, begin() + 5 would run past the end of the
  // vector.
  ASSERT_GE(pauses.size(), 5u);  // then the mount loop's own short pauses
  // The parentheses in (5, 1000) matter: they make five elements of 1000 ms each, where braces
  // would make the two elements 5 and 1000.
  EXPECT_EQ(std::vector<uint64_t>(pauses.begin(), pauses.begin() + 5), std::vector<uint64_t>(5, 1000));
  const Json::Value volume = worldVolume("disk3s7");
  EXPECT_EQ(volume["name"].asString(), kReserved);
  EXPECT_EQ(volume["mount_point"].asString(), "/Volumes/" + kOlder);  // mounted under the name it had
  EXPECT_TRUE(std::filesystem::is_empty(mac_.root() + "/Volumes/" + kOlder));
  EXPECT_EQ(setting("cache_volume_uuid"), kCacheUuid);
  EXPECT_EQ(setting("cache_volume_mount_path"), "/Volumes/" + kOlder);
}

TEST_F(CacheVolumeTest, WithoutAnyVolumeANewOneIsCreatedAndReplacesTheStaleUuid) {
  // No volume has this UUID, so the search by UUID has to run out before the search by name
  // begins.
  ASSERT_EQ(Cache::KVService::getInstance().set("cache_volume_uuid", "GONE-UUID"), 0);

  EXPECT_EQ(createDefaultSkipVolume(), 0);
  EXPECT_TRUE(ran({"diskutil", "apfs", "addVolume", "disk3", "APFS", kReserved}));
  const std::vector<uint64_t> pauses = clock_.sleptMillis();  // five by UUID, five by name, then the tools'
  ASSERT_GE(pauses.size(), 10u);
  EXPECT_EQ(std::vector<uint64_t>(pauses.begin(), pauses.begin() + 10), std::vector<uint64_t>(10, 1000));
  // The new volume's identifier is not known in advance, so it is taken from the settings. A wrong
  // one would look up a null value and stop at the name check, before the UUIDs are compared.
  const std::string identifier = setting("cache_volume_id");
  const Json::Value created = worldVolume(identifier);
  ASSERT_EQ(created["name"].asString(), kReserved) << identifier;
  EXPECT_EQ(setting("cache_volume_uuid"), created["uuid"].asString());
  EXPECT_EQ(setting("cache_volume_mount_path"), "/Volumes/" + kReserved);
  EXPECT_EQ(localLogTypes(), std::vector<int>{7087});
}

// Both tools are made to fail, yet the result is 0 and the volume's identifier and mount path are
// stored: these two steps do not decide the outcome.
TEST_F(CacheVolumeTest, SpotlightAndTimeMachineFailuresChangeNothing) {
  addVolume("disk3s7", kReserved, kCacheUuid, "/Volumes/" + kReserved);
  ASSERT_EQ(Cache::KVService::getInstance().set("cache_volume_uuid", kCacheUuid), 0);
  mac_.addFault("mdutil", {}, 1, "", "Error: unknown indexing state.\n");
  mac_.addFault("tmutil", {}, 1, "", "Error (100002)\n");

  EXPECT_EQ(createDefaultSkipVolume(), 0);
  EXPECT_EQ(setting("cache_volume_id"), "disk3s7");
  EXPECT_EQ(setting("cache_volume_mount_path"), "/Volumes/" + kReserved);
}

TEST_F(CacheVolumeTest, WithoutTheRootContainerNothingIsListedOrCreated) {
  mac_.addFault("diskutil", {"list", "-plist", "/"}, 1, "", "Could not find disk: /\n");

  EXPECT_EQ(createDefaultSkipVolume(), -1);
  // One recorded call means that the run stopped at the failed listing, before any other tool was
  // started. The count is asserted first because the next line reads element 0.
  ASSERT_EQ(mac_.calls().size(), 1u);
  EXPECT_EQ(mac_.calls()[0].argv, (std::vector<std::string>{"diskutil", "list", "-plist", "/"}));
  EXPECT_EQ(setting("cache_volume_id"), "");
  EXPECT_TRUE(localLogTypes().empty());
}

// A volume found by name alone is emptied only at its own mount point: one that shows "/" is left
// alone and a new volume is made instead.
TEST_F(CacheVolumeTest, AnAdoptedVolumeIsNeverEmptiedAtAPathThatIsNotItsMountPoint) {
  addVolume("disk3s7", kReserved, kCacheUuid, "/");
  // Stands at the root of the simulated Mac, where emptying a volume mounted at "/" would delete
  // it.
  tolvkit::testing::writeFile(mac_.root() + "/precious", "keep");

  EXPECT_EQ(createDefaultSkipVolume(), 0);
  EXPECT_EQ(tolvkit::testing::readFile(mac_.root() + "/precious"), "keep");
  EXPECT_TRUE(ran({"diskutil", "apfs", "addVolume"}));
  // Both settings have to describe the new volume; either of the old values would mean that the
  // one showing "/" was taken after all.
  EXPECT_NE(setting("cache_volume_id"), "disk3s7");
  EXPECT_NE(setting("cache_volume_uuid"), kCacheUuid);
}

}  // namespace

namespace {

// Mount paths reach the tools only as arguments: one with a quote and a command substitution runs
// nothing else.
TEST_F(CacheVolumeTest, AMountPathWithShellSyntaxStaysOneArgument) {
  // Pasted between single quotes into a shell command, this path would read '/Volumes/K'$(touch
  // pwned)'': its own quote closes the string early and the substitution runs.
  const std::string odd = "/Volumes/K'$(touch pwned)'";
  addVolume("disk3s7", kReserved, kCacheUuid, odd, {"cache/vd0"});
  const std::string cwdBefore = std::filesystem::current_path();

  EXPECT_EQ(createDefaultSkipVolume(), 0);
  EXPECT_EQ(setting("cache_volume_mount_path"), odd);
  EXPECT_TRUE(std::filesystem::is_empty(mac_.root() + odd));
  // A file made by the substitution would land in the working directory of whatever ran it, so
  // both the test's directory and the simulated root are searched.
  EXPECT_FALSE(std::filesystem::exists(cwdBefore + "/pwned"));
  EXPECT_FALSE(std::filesystem::exists(mac_.root() + "/pwned"));
  EXPECT_TRUE(worldVolume("disk3s7")["time_machine_excluded"].asBool());
}

}  // namespace
