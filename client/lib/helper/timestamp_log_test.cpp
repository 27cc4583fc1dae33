/*
 * Tests the tick file, the log dump, the reboot check and the panic check through their public
 * functions, with real files and databases in temporary folders. Time, boot time, the disk root
 * and the log command are replaced, so that no test waits or depends on the state of the machine.
 * Several replacements are process-wide, so guards and TearDown put them back, and the order of
 * declarations matters where one object refers to another. The outcome is read from file bytes,
 * the archive, the stored settings and the captured log.
 */
#include <korvi-daemon/helper/timestamp_log.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <list>
#include <string>
#include <vector>

#include <korvi-daemon/cache/store.h>
#include <korvi-daemon/log/client_log_service.h>
#include <korvi-daemon/log/log_db.h>
#include <korvi-daemon/platform/boot_time.h>
#include <korvi-daemon/state/backup_data_manager.h>
#include <korvi-daemon/system_db/system_db.h>
#include <korvi-daemon/system_db/system_db_store.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/machine_needs.h>
#include <tolvkit/testing/macos_standin.h>
#include <tolvkit/testing/other_user.h>
#include <tolvkit/testing/recording_time_source.h>
#include <tolvkit/testing/scoped_env.h>
#include <tolvkit/testing/temp_dir.h>

#include <korvi-daemon/testing/archive_reader.h>
#include <korvi-daemon/testing/log_capture.h>

namespace {

// Builds the expected bytes by itself, so a changed byte order in the code under test shows up.
// The list of four characters keeps zero bytes, which a C string would cut off.
std::string recordBytes(uint32_t seconds) {
  return {static_cast<char>(seconds & 0xff), static_cast<char>((seconds >> 8) & 0xff),
          static_cast<char>((seconds >> 16) & 0xff), static_cast<char>(seconds >> 24)};
}

// Consecutive values starting at `first`. With `first` 0 each record's value equals its index,
// which tells after a rotation which records were kept.
std::string records(uint32_t first, uint32_t count) {
  std::string bytes;
  bytes.reserve(count * 4u);
  for (uint32_t i = 0; i < count; ++i) bytes += recordBytes(first + i);
  return bytes;
}

// Has no range check, so callers first assert the size of `bytes`.
uint32_t recordAt(const std::string& bytes, size_t index) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data() + index * 4);
  return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

struct FixedBootTime : Platform::BootTime {
  explicit FixedBootTime(int result, uint32_t seconds = 0) : result(result), seconds(seconds) {}
  int bootTime(uint32_t& out) const override {
    // On failure `out` is left alone, so a caller that ignored the result would see its own
    // initial value.
    if (result == 0) out = seconds;
    return result;
  }
  int result;
  uint32_t seconds;
};

// Installs a boot time source and puts back the one before it, so guards can be nested. Only a
// pointer is handed over, so the source must be declared before the guard and outlive it.
class ScopedBootTime {
 public:
  explicit ScopedBootTime(const Platform::BootTime& bootTime) : previous_(Platform::setBootTimeForTesting(&bootTime)) {}
  ~ScopedBootTime() { Platform::setBootTimeForTesting(previous_); }
  ScopedBootTime(const ScopedBootTime&) = delete;
  ScopedBootTime& operator=(const ScopedBootTime&) = delete;

 private:
  const Platform::BootTime* previous_;
};

// Runs the timestamp thread's body on this thread on a virtual clock until `ticks` ticks were due.
class TimestampThreadTest : public ::testing::Test {
 protected:
  void runTicks(int ticks) {
    std::promise<void> stop;
    // The amount of virtual sleep after which the last wanted tick is due: 2 ticks of 3 seconds
    // give 6000000 microseconds.
    const uint64_t limit = uint64_t{kTimestampTickSeconds} * 1000000u * static_cast<uint64_t>(ticks);
    bool stopped = false;
    clock_.setSleepHook([&](uint64_t) {
      // Stops only past the limit, as the tick due exactly at the limit must still be written. The
      // flag is needed because the hook runs again and a second set_value would throw.
      if (!stopped && clock_.totalSleptMicros() > limit) {
        stopped = true;
        stop.set_value();
      }
    });
    // Runs on the calling thread; the stop comes from the sleep hook, so there is no second thread
    // and no race.
    runTimestampThread(dir_.path(), stop.get_future().share());
    // The hook refers to local variables of this function, so it is taken out before they go away.
    clock_.setSleepHook({});
  }
  std::string file() const { return tolvkit::testing::readFile(dir_.file("timestamp")); }

  tolvkit::testing::TempDir dir_;
  tolvkit::testing::RecordingTimeSource clock_;
  // Declared after the clock it installs, so it is built later and destroyed earlier than the
  // clock.
  tolvkit::testing::ScopedTimeSource installed_{clock_};
};

TEST_F(TimestampThreadTest, WritesALittleEndianRecordAfterEachThreeSeconds) {
  runTicks(2);
  // The virtual clock starts at 1700000000, so the first record comes after one full interval and
  // not at the start.
  EXPECT_EQ(file(), recordBytes(1700000003) + recordBytes(1700000006));
  // Two ticks do not fill the file, so no rotation may have left a tail behind.
  EXPECT_EQ(access(dir_.file("timestamp_old").c_str(), F_OK), -1);
}

// Others may write in the log folder: a link planted at the file's name is not followed.
TEST_F(TimestampThreadTest, ALinkAtTheTimestampNameIsNotFollowed) {
  tolvkit::testing::TempDir elsewhere;
  tolvkit::testing::writeFile(elsewhere.file("victim"), "kept");
  std::filesystem::create_symlink(elsewhere.file("victim"), dir_.file("timestamp"));
  runTicks(2);
  // An append through the link would have made this content longer.
  EXPECT_EQ(tolvkit::testing::readFile(elsewhere.file("victim")), "kept");
}

// An unprivileged user plants links of its own at every name the daemon writes in the shared log
// folder, as before a kill and restart: none is written, and the daemon's files are its own.
TEST_F(TimestampThreadTest, NamesPlantedByAnotherUserAreNeverWritten) {
  // Only root can both own the folder and act as a second user.
  TOLVKIT_SKIP_UNLESS(Need::kRoot);  // to plant names as a second user (nobody)
  // Anyone may create entries, but with the sticky bit only the owner of an entry, the owner of
  // the folder or root may remove them, as in a shared temporary folder.
  ASSERT_EQ(chmod(dir_.path().c_str(), 01777), 0);
  const std::string mine = dir_.file("mine");
  const std::vector<std::string> names = {"timestamp", "timestamp_old", "timestamp_log.txt", "timestamp_log"};
  // Both kinds are tried because they need different checks: a symbolic link can be refused while
  // opening, whereas a hard link looks like a regular file and gives itself away by its owner and
  // link count.
  for (const bool hard : {true, false}) {
    SCOPED_TRACE(hard ? "hard links" : "symbolic links");
    const int planted = tolvkit::testing::runAsNobody([&] {
      tolvkit::testing::writeFile(mine, "user");
      for (const auto& name : names) {
        const std::string at = dir_.file(name);
        // A result of 1 tells the parent test that planting failed, so the checks below cannot
        // pass merely because no link was there.
        if ((hard ? link(mine.c_str(), at.c_str()) : symlink(mine.c_str(), at.c_str())) != 0) return 1;
      }
      return 0;
    });
    ASSERT_EQ(planted, 0);
    // runTicks compares its limit with the clock's total sleep, so the sleeps of the earlier round
    // must be cleared or the stop would come too early.
    clock_.clearSleeps();
    runTicks(1);
    dumpLogAccordingToTimeStampFile(dir_.path());
    EXPECT_EQ(tolvkit::testing::readFile(mine), "user");
    // One tick of four bytes and nothing of the planted content.
    EXPECT_EQ(file().size(), 4u);
    for (const char* own : {"timestamp", "timestamp_log"}) {
      struct stat st {};
      ASSERT_EQ(lstat(dir_.file(own).c_str(), &st), 0) << own;
      // A regular file with a single name, owned by root and open to its owner alone, which a
      // reused planted file would not be.
      EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == 0 && (st.st_mode & 0777) == 0600) << own;
    }
    // Empties the folder so that the next kind of link can be planted under the same names.
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) std::filesystem::remove(entry.path());
  }
}

TEST_F(TimestampThreadTest, AFullFileKeepsItsNewestHalfThenTheNewTick) {
  // The file is exactly full, so the budget is 0 and the rotation comes before the first new tick.
  tolvkit::testing::writeFile(dir_.file("timestamp"), records(0, kTimestampFullRecords));
  runTicks(1);
  const std::string bytes = file();
  ASSERT_EQ(bytes.size(), (kTimestampKeptRecords + 1) * 4);
  // Values equal their old index, so this first value shows that the older records went, and the
  // next check shows that the newest one stayed.
  EXPECT_EQ(recordAt(bytes, 0), uint32_t{kTimestampKeptRecords});
  EXPECT_EQ(recordAt(bytes, kTimestampKeptRecords - 1), uint32_t{kTimestampFullRecords - 1});
  EXPECT_EQ(recordAt(bytes, kTimestampKeptRecords), 1700000003u);
  EXPECT_EQ(access(dir_.file("timestamp_old").c_str(), F_OK), -1);
}

TEST_F(TimestampThreadTest, OnlyWholeRecordsCountTowardsAFullFile) {
  struct Case {
    uint32_t records;
    bool rotated;
  };
  // Both files end in three torn bytes. One record short of full, the budget is 1 and the tick is
  // just appended; at the full count it is 0 and the file is rotated first.
  for (const Case& c : {Case{kTimestampFullRecords - 1, false}, Case{kTimestampFullRecords, true}}) {
    const std::string seeded = records(0, c.records) + "\x01\x02\x03";
    tolvkit::testing::writeFile(dir_.file("timestamp"), seeded);
    runTicks(1);
    const std::string bytes = file();
    if (c.rotated) {
      // The torn bytes go with the rotation; the kept records stay whole and aligned.
      ASSERT_EQ(bytes.size(), (kTimestampKeptRecords + 1) * 4) << c.records;
      EXPECT_EQ(recordAt(bytes, 0), uint32_t{kTimestampKeptRecords});
    } else {
      // Nothing was cut off: the file grew by one record of four bytes.
      EXPECT_EQ(bytes.size(), seeded.size() + 4) << c.records;
    }
    clock_.clearSleeps();
  }
}

TEST_F(TimestampThreadTest, ARotationThatCannotWriteItsTailStopsTicksAndKeepsTheFullFile) {
  const std::string seeded = records(0, kTimestampFullRecords);
  tolvkit::testing::writeFile(dir_.file("timestamp"), seeded);
  // A folder that cannot be removed stands in the way of the tail file.
  ASSERT_EQ(mkdir(dir_.file("timestamp_old").c_str(), 0700), 0);
  tolvkit::testing::writeFile(dir_.file("timestamp_old/keep"), "x");
  korvi::testing::LogCapture log;
  // The thread ends by itself when its first tick is due, because the rotation fails, so the limit
  // of three ticks is not reached.
  runTicks(3);
  // All bytes are unchanged, so neither the rotation nor a tick has touched the full file.
  EXPECT_TRUE(file() == seeded);
  EXPECT_TRUE(log.contains("Copy timestamp file tail fail")) << log.text();
  EXPECT_TRUE(log.contains("timestamp thread end")) << log.text();
}

// The dump runs the real command template through a `log` stand-in on PATH that prints its
// arguments, and the archive is read back with libarchive.
class TimestampDumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir(bin_.c_str(), 0700), 0);
    // The script echoes its arguments, so the archived text shows the exact command line the
    // template produced.
    tolvkit::testing::writeFile(bin_ + "/log", "#!/bin/sh\necho \"log $*\"\n");
    ASSERT_EQ(chmod((bin_ + "/log").c_str(), 0755), 0);
  }

  // Runs the dump and returns the archived text. It also checks that the intermediate text file is
  // gone and that it is the archive's single entry.
  std::string dumped() {
    dumpLogAccordingToTimeStampFile(dir_.path());
    EXPECT_EQ(access(dir_.file("timestamp_log.txt").c_str(), F_OK), -1);
    const std::vector<korvi::testing::ArchivedFile> files = korvi::testing::readArchive(dir_.file("timestamp_log"));
    EXPECT_EQ(files.size(), 1u);
    // An ASSERT cannot be used in a function that returns a value, so the early return keeps
    // files[0] from being read when the count is wrong.
    if (files.size() != 1) return {};
    EXPECT_EQ(files[0].name, "timestamp_log.txt");
    return files[0].content;
  }

  // The order of these members matters: `bin_` is built from `dir_` and `path_` from `bin_`.
  tolvkit::testing::TempDir dir_;
  std::string bin_ = dir_.file("bin");
  tolvkit::testing::ScopedEnv path_{"PATH", bin_ + ":/usr/bin:/bin"};
};

TEST_F(TimestampDumpTest, ArchivesTheBootWindowAndTheWindowOfTheLastWholeTick) {
  FixedBootTime boot(0, 1000);
  ScopedBootTime installed(boot);
  // Two records and two torn bytes make 10 bytes. The last whole record is 5001, which gives the
  // window from 4996 to 5026.
  tolvkit::testing::writeFile(dir_.file("timestamp"), records(5000, 2) + "\x09\x09");
  EXPECT_EQ(dumped(),
            "========== start to dump log from 985 to 1015 ==========\n"
            "log show --start @985 --end @1015\n"
            "========== service start log dump end ==========\n"
            "========== start to dump log from 4996 to 5026 ==========\n"
            "log show --start @4996 --end @5026\n"
            "========== last timestamp log dump end ==========\n");
}

// The log folder is writable by others: links planted at the dump's names, and at the timestamp file it
// reads, are refused, and the refusal ends nothing.
TEST_F(TimestampDumpTest, LinksAtTheDumpNamesAreNotFollowed) {
  FixedBootTime boot(0, 1000);
  ScopedBootTime installed(boot);
  tolvkit::testing::TempDir elsewhere;
  // One link at a time, so each name is tested while the others are free or hold the daemon's own
  // files.
  for (const char* name : {"timestamp_log", "timestamp_log.txt", "timestamp"}) {
    SCOPED_TRACE(name);
    // The four characters are exactly one record long, so a dump that followed the link at the
    // timestamp file would find a tick in it.
    tolvkit::testing::writeFile(elsewhere.file("victim"), "kept");
    std::filesystem::create_symlink(elsewhere.file("victim"), dir_.file(name));
    dumpLogAccordingToTimeStampFile(dir_.path());
    EXPECT_EQ(tolvkit::testing::readFile(elsewhere.file("victim")), "kept");
    // Nothing is archived but what the dump wrote itself, never what a link points at.
    const auto files = korvi::testing::readArchive(dir_.file("timestamp_log"));
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].content.find("kept"), std::string::npos);
    // What the link points at holds a whole record: no tick of it is taken for the daemon's last one.
    EXPECT_EQ(files[0].content.find("last timestamp"), std::string::npos) << files[0].content;
    // Removes the entry under this name but not the link's target, so the next round starts
    // without it.
    std::filesystem::remove(dir_.file(name));
  }
}

TEST_F(TimestampDumpTest, WithoutAWholeTickOnlyTheBootWindowIsArchived) {
  FixedBootTime boot(0, 1000);
  ScopedBootTime installed(boot);
  const std::string bootOnly =
      "========== start to dump log from 985 to 1015 ==========\n"
      "log show --start @985 --end @1015\n"
      "========== service start log dump end ==========\n";
  EXPECT_EQ(dumped(), bootOnly);  // no timestamp file
  // Three bytes are less than one record, so the result must equal that of a missing file.
  tolvkit::testing::writeFile(dir_.file("timestamp"), "\x01\x02\x03");
  EXPECT_EQ(dumped(), bootOnly);

  FixedBootTime unknown(-1);
  // Set on top of the first guard. Now neither window can be made, and dumped() still expects an
  // archive with one entry, which is empty.
  ScopedBootTime noBoot(unknown);
  EXPECT_EQ(dumped(), "");
}

class SystemStartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Drops a database that an earlier test may have left open, so initialize starts on this
    // test's own file.
    SystemDB::destroy();
    ASSERT_EQ(SystemDB::initialize(dir_.file("system-db.sqlite")), 0);
    Cache::KVService::getInstance().initialize(new Cache::SystemDBStore);
  }
  void TearDown() override {
    // The settings are moved to a memory store before the database goes, so the service is not
    // left with a store on a destroyed database.
    Cache::KVService::getInstance().initialize(new Cache::MemoryStore);
    SystemDB::destroy();
  }

  tolvkit::testing::TempDir dir_;
};

TEST_F(SystemStartupTest, RaisesTheStartupEventOncePerRebootAndStoresTheBootTime) {
  struct Case {
    std::string stored;
    int eventResult;
    int expected;
    int events;
    std::string storedAfter;
    std::string logged;
  };
  // With a boot time of 2000 the event is expected only for the smaller stored value 1500. If the
  // event fails, 1500 stays stored, so a later call can try again. "2000junk" must not pass as
  // 2000: it has to be reported as no number, not as "not system startup".
  const std::vector<Case> cases = {
      {"", 0, 0, 0, "2000", ""},
      {"2000", 0, 0, 0, "2000", "not system startup"},
      {"1500", 0, 0, 1, "2000", "system startup send event!"},
      {"1500", -1, -1, 1, "1500", "checkSystemStartup() HandleSystemEvent failed"},
      {"2500", 0, 0, 0, "2000", "strange case last_boot_time: 2500 > boot_time: 2000"},
      {"not-a-time", 0, 0, 0, "2000", "is not a number"},
      {"2000junk", 0, 0, 0, "2000", "is not a number"},
  };
  FixedBootTime boot(0, 2000);
  ScopedBootTime installed(boot);
  for (const Case& c : cases) {
    ASSERT_EQ(Cache::KVService::getInstance().set(Cache::KVService::KEY_LAST_BOOT_TIME, c.stored), 0);
    int events = 0;
    korvi::testing::LogCapture log;
    EXPECT_EQ(checkSystemStartup([&] {
                ++events;
                return c.eventResult;
              }),
              c.expected)
        << c.stored;
    EXPECT_EQ(events, c.events) << c.stored;
    std::string after;
    ASSERT_EQ(Cache::KVService::getInstance().get(Cache::KVService::KEY_LAST_BOOT_TIME, after), 0);
    EXPECT_EQ(after, c.storedAfter) << c.stored;
    // An empty expected text is contained in any log, so the first case makes no demand on it.
    EXPECT_TRUE(log.contains(c.logged)) << c.stored << ": " << log.text();
  }
}

TEST_F(SystemStartupTest, AnUnreadableBootTimeChangesNothing) {
  FixedBootTime unknown(-1);
  ScopedBootTime installed(unknown);
  ASSERT_EQ(Cache::KVService::getInstance().set(Cache::KVService::KEY_LAST_BOOT_TIME, "1500"), 0);
  int events = 0;
  // Counts the call and reports success, so the expected -1 can only come from the unreadable boot
  // time.
  EXPECT_EQ(checkSystemStartup([&] { return ++events, 0; }), -1);
  EXPECT_EQ(events, 0);
  std::string after;
  ASSERT_EQ(Cache::KVService::getInstance().get(Cache::KVService::KEY_LAST_BOOT_TIME, after), 0);
  // The stored value has to survive, or the next successful check could miss the reboot.
  EXPECT_EQ(after, "1500");
}

}  // namespace

namespace {

// The health check over the stand-in world's reports folder, real databases and the real commands
// (which fail here: their output only goes to the log).
class HealthCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SystemDB::destroy();
    ASSERT_EQ(SystemDB::initialize(dir_.file("system-db.sqlite")), 0);
    LogDB::destroy();
    ASSERT_EQ(LogDB::initialize(dir_.file("log-db.sqlite")), 0);
    // Sends activity entries into the log database opened above, where panicLogs() counts them.
    ClientLogService::getInstance().setInsertLogDBFn(&LogDB::insertLog);
    Cache::KVService::getInstance().initialize(new Cache::SystemDBStore);
    ASSERT_EQ(system(("mkdir -p '" + reports_ + "'").c_str()), 0);
  }
  void TearDown() override {
    // Unhooked before the log database is destroyed, so that no later entry goes to a closed one.
    ClientLogService::getInstance().setInsertLogDBFn({});
    Cache::KVService::getInstance().initialize(new Cache::MemoryStore);
    LogDB::destroy();
    SystemDB::destroy();
  }

  // Goes through mktime in the machine's own time zone and leaves tm_isdst at 0, like the code
  // under test, so the expected value holds in any zone.
  static int64_t localTime(int year, int month, int day, int hour, int minute, int second) {
    struct tm calendar {};
    calendar.tm_year = year - 1900;
    calendar.tm_mon = month - 1;
    calendar.tm_mday = day;
    calendar.tm_hour = hour;
    calendar.tm_min = minute;
    calendar.tm_sec = second;
    return static_cast<int64_t>(mktime(&calendar));
  }
  size_t panicLogs() {
    std::list<LogData> logs;
    EXPECT_EQ(LogDB::dumpLogs(logs, 0), 0);
    size_t count = 0;
    // Each match adds 1. A null event is part of the condition because the panic entry is written
    // without data.
    for (const LogData& log : logs) count += log.type == Korvi::LOG_KERNEL_PANIC_DETECTED && log.event.isNull();
    return count;
  }
  std::string storedPanicTime() {
    std::string value;
    EXPECT_EQ(Cache::KVService::getInstance().get(Cache::KVService::KEY_LAST_PANIC_TIMESTAMP, value), 0);
    return value;
  }

  tolvkit::testing::TempDir dir_;
  tolvkit::testing::MacosStandin mac_;
  std::string reports_ = mac_.root() + "/Library/Logs/DiagnosticReports";
};

TEST_F(HealthCheckTest, ANewerPanicReportIsRecordedOnce) {
  // The newest report that may count. The two files with later dates further down would win if the
  // rules on the first line and on the file name were not kept.
  tolvkit::testing::writeFile(reports_ + "/Kernel-2024-01-31.panic",
                              R"({"bug_type":"210","timestamp":"2024-01-31 10:20:30.00 +0100","os_version":"14"})"
                              "\npanic(cpu 0 caller ...)\n");
  tolvkit::testing::writeFile(reports_ + "/Kernel-2024-01-30.panic", R"({"timestamp":"2024-01-30 08:00:00.00 -0500"})");
  // The date stands on the second line, so this report counts as undated although 2030 would be
  // the later year.
  tolvkit::testing::writeFile(reports_ + "/Kernel-undated.panic",
                              "{\"bug_type\":\"210\"}\n\"timestamp\":\"2030-01-01 00:00:00.00 +0000\"\n");
  // The name does not contain "panic", so the file must not even be opened for its date.
  tolvkit::testing::writeFile(reports_ + "/other-2099-01-01.crash", R"({"timestamp":"2099-01-01 00:00:00.00 +0000"})");

  korvi::testing::LogCapture log;
  checkCrashAndRebootReason();
  EXPECT_EQ(panicLogs(), 1u);
  EXPECT_EQ(storedPanicTime(), std::to_string(localTime(2024, 1, 31, 10, 20, 30)));
  EXPECT_TRUE(log.contains("cannot find timestamp")) << log.text();
  // The diagnostic commands ran once each, in order, with their output logged.
  const std::string text = log.text();
  size_t from = 0;
  for (const char* command :
       {"run command 'log show --predicate 'eventMessage contains \"Previous shutdown cause\"'",
        "run command 'last -2 shutdown", "run command 'pmset -g", "run command 'system_profiler SPHardwareDataType",
        "run command 'log show --last 10m | grep 'korvibackupdaemon' | grep 'PID'",
        "run command 'log show --last 10m | grep 'crash' | grep 'korvibackupdaemon'",
        "run command 'ls /Library/Logs/DiagnosticReports/korvibackupdaemon*"}) {
    const size_t at = text.find(command, from);
    ASSERT_NE(at, std::string::npos) << command << "\n" << text;
    // The next search starts behind this hit, so the commands must appear in the listed order.
    from = at + 1;
  }

  // The stored time now equals that of the newest report, so a second run must add no entry.
  reportNewPanics(reports_);
  EXPECT_EQ(panicLogs(), 1u);
}

// A stopping service ends the check before its next command and records no panic.
TEST_F(HealthCheckTest, AStoppingServiceRunsNoFurtherCommand) {
  // Without the stop this report would be recorded, so a count of 0 below shows that the panic
  // check was skipped too.
  tolvkit::testing::writeFile(reports_ + "/Kernel.panic", R"({"timestamp":"2024-01-31 10:20:30.00 +0100"})");
  BackupDataManager::getInstance().setServiceAbort(true, ABORT_REASON_STOPPED);
  korvi::testing::LogCapture log;
  checkCrashAndRebootReason();
  // The flag sits in a process-wide object, so it is reset at once, before the checks, for the
  // tests that follow.
  BackupDataManager::getInstance().setServiceAbort(false, ABORT_REASON_NONE);
  EXPECT_TRUE(log.contains("service stops, health check ends")) << log.text();
  EXPECT_FALSE(log.contains("run command")) << log.text();
  EXPECT_EQ(panicLogs(), 0u);
}

TEST_F(HealthCheckTest, AStoredTimeThatIsNoNumberStopsTheCheck) {
  tolvkit::testing::writeFile(reports_ + "/Kernel.panic", R"({"timestamp":"2024-01-31 10:20:30.00 +0100"})");
  // Text that is no number is not treated as 0. Otherwise the report would count as new and the
  // stored text would be overwritten.
  ASSERT_EQ(Cache::KVService::getInstance().set(Cache::KVService::KEY_LAST_PANIC_TIMESTAMP, "soon"), 0);
  korvi::testing::LogCapture log;
  reportNewPanics(reports_);
  EXPECT_TRUE(log.contains("cannot conver last_panic_timestamp 'soon'")) << log.text();
  EXPECT_EQ(panicLogs(), 0u);
  EXPECT_EQ(storedPanicTime(), "soon");
}

}  // namespace
