/*
 * Checks the key-value service and both of its stores through their public calls. The service is
 * one object for the whole process, so its tests install stores of their own and the fixture
 * detaches the last one afterwards. The file store's tests use real files in a temporary folder
 * and compare the exact text written and the lines logged for failed loads.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <korvi-daemon/cache/store.h>
#include <tolvkit/exception/exception.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/temp_dir.h>

#include <korvi-daemon/testing/log_capture.h>

namespace {

using Cache::KVService;
using korvi::testing::LogCapture;
using tolvkit::testing::readFile;
using tolvkit::testing::TempDir;
using tolvkit::testing::writeFile;

// A store that reports its own destruction, to see which store the service holds.
class TrackedStore : public Cache::MemoryStore {
 public:
  explicit TrackedStore(bool* destroyed) : destroyed_(destroyed) {}
  ~TrackedStore() override { *destroyed_ = true; }

 private:
  bool* destroyed_;
};

class KVServiceTest : public ::testing::Test {
 protected:
  void TearDown() override { KVService::getInstance().initialize(nullptr); }
};

TEST_F(KVServiceTest, NoStoreAndEmptyKeyFail) {
  KVService& service = KVService::getInstance();
  service.initialize(nullptr);
  // A recognisable text, so the checks below can tell that a failed get left the caller's string
  // alone.
  std::string value = "caller's";
  EXPECT_EQ(service.get(KVService::KEY_ZID, value), -1);
  EXPECT_EQ(value, "caller's");
  EXPECT_EQ(service.set(KVService::KEY_ZID, "eu"), -1);

  // The service owns this store from initialize on; the raw pointer is kept to question the store
  // directly, past the service's own empty-key check.
  auto* store = new Cache::MemoryStore;
  EXPECT_EQ(service.initialize(store), 0);
  EXPECT_EQ(service.set("", "x"), -1);
  EXPECT_EQ(service.get("", value), -1);
  EXPECT_EQ(store->get("", value), -1) << "nothing was written under the empty key";
  EXPECT_EQ(service.get(KVService::KEY_ZID, value), -1) << "a memory store fails a missing key";
  EXPECT_EQ(value, "caller's");
  EXPECT_EQ(service.set(KVService::KEY_ZID, "eu"), 0);
  EXPECT_EQ(service.get(KVService::KEY_ZID, value), 0);
  EXPECT_EQ(value, "eu");
}

TEST_F(KVServiceTest, SecondInitializeDeletesTheFirstStore) {
  KVService& service = KVService::getInstance();
  bool firstGone = false;
  bool secondGone = false;
  service.initialize(new TrackedStore(&firstGone));
  service.set("k", "first");
  // Replacing the store deletes the first before initialize returns, and its value for "k" goes
  // with it.
  service.initialize(new TrackedStore(&secondGone));
  EXPECT_TRUE(firstGone);
  EXPECT_FALSE(secondGone);
  std::string value;
  EXPECT_EQ(service.get("k", value), -1);
  service.set("k", "second");
  EXPECT_EQ(service.get("k", value), 0);
  EXPECT_EQ(value, "second");
}

TEST_F(KVServiceTest, ThreadsReadAndWriteWholeValues) {
  KVService& service = KVService::getInstance();
  service.initialize(new Cache::MemoryStore);
  // The two texts differ in both letter and length, so a mix of them equals neither.
  const std::string a(1000, 'a');
  const std::string b(2000, 'b');
  std::vector<std::thread> threads;
  std::atomic<int> torn{0};
  for (int t = 0; t < 4; ++t) {
    // t is copied because the loop goes on changing it; the rest can be shared by reference since
    // the threads are joined before the test ends.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        // Neighbouring threads write opposite texts on the same turn: at i = 0, thread 0 gets 0 %
        // 2 and writes b, while thread 1 gets 1 % 2 and writes a.
        service.set("shared", (i + t) % 2 ? a : b);
        std::string value;
        if (service.get("shared", value) == 0 && value != a && value != b) ++torn;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(torn.load(), 0);
}

// The literals are repeated here rather than taken from the constants, so an edit to a key's text
// fails until this table is changed too.
TEST(KVServiceKeysTest, KeyTextsArePinned) {
  const std::pair<const std::string*, const char*> keys[] = {
      {&KVService::KEY_ID, "id"},
      {&KVService::KEY_ZID, "zid"},
      {&KVService::KEY_SUBSCRIPTION_ID, "subscription_id"},
      {&KVService::KEY_BACKED_UP, "backed_up"},
      {&KVService::KEY_AUTH_FORK, "auth_fork"},
      {&KVService::KEY_MASS_DEPLOY, "mass_deploy"},
      {&KVService::KEY_CONNECTION, "connection"},
      {&KVService::KEY_SERVER_NEXT_BACKUP_TIME, "server_next_backup_time"},
      {&KVService::KEY_NEXT_BACKUP_TIME_OFFSET, "next_backup_time_offset"},
      {&KVService::KEY_SERVICE_STOP_CODE, "service_stop_code"},
      {&KVService::KEY_CACHE_VOL_ID, "cache_volume_id"},
      {&KVService::KEY_CACHE_VOL_UUID, "cache_volume_uuid"},
      {&KVService::KEY_CACHE_VOL_MOUNT_PATH, "cache_volume_mount_path"},
      {&KVService::KEY_LAST_BOOT_TIME, "last_boot_time"},
      {&KVService::KEY_LAST_PANIC_TIMESTAMP, "last_panic_timestamp"},
      {&KVService::KEY_LAST_BACKUP_TIME, "last_backup_time"},
      {&KVService::KEY_LAST_BACKUP_STATUS, "last_backup_status"},
      {&KVService::KEY_MAIN_ACCOUNT_ID, "main_account_id"},
      {&KVService::KEY_KORVI_SERVICE_URL, "KORVISERVICE_URL"},
      {&KVService::KEY_BANDWIDTH, "bandwidth"},
      {&KVService::KEY_NATIVE_LOGIN, "native_login"},
      {&KVService::KEY_USER_INFO, "user_info"},
      {&KVService::KEY_ABNORMALLY_EXIT_TIMES, "abnormally_exit_times"},
      {&KVService::KEY_PREFETCH_VOLUME_UUID, "prefetch_volume_uuid"},
  };
  for (const auto& [constant, text] : keys) EXPECT_EQ(*constant, text);
}

class FileStoreTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(FileStoreTest, ReadsTextOfAnyMemberAndReplacesTheFileWhole) {
  const std::string path = dir_.file("settings.json");
  writeFile(path, R"({"n":42,"s":"x","f":true})");
  Cache::FileStore store;
  store.setPath(path);
  std::string value = "caller's";
  EXPECT_EQ(store.get("n", value), 0);
  EXPECT_EQ(value, "42");
  EXPECT_EQ(store.get("s", value), 0);
  EXPECT_EQ(value, "x");
  value = "caller's";
  EXPECT_EQ(store.get("missing", value), -1);
  EXPECT_EQ(value, "caller's");

  EXPECT_EQ(store.set("s", "y\"z"), 0);
  // Members come out sorted by name, not in their first order n, s, f, and those not set keep
  // their JSON types: 42 stays a number and true a boolean.
  EXPECT_EQ(readFile(path), R"({"f":true,"n":42,"s":"y\"z"})");
  // A second store has only the file to read from, so this shows that the escaped quote survives
  // the round trip.
  Cache::FileStore reread;
  reread.setPath(path);
  EXPECT_EQ(reread.get("s", value), 0);
  EXPECT_EQ(value, "y\"z");
}

TEST_F(FileStoreTest, FailedLoadKeepsContents) {
  const std::string path = dir_.file("settings.json");
  writeFile(path, R"({"k":"v"})");
  Cache::FileStore store;
  store.setPath(path);
  LogCapture log;
  writeFile(dir_.file("bad.json"), "{not json");
  store.setPath(dir_.file("bad.json"));
  EXPECT_TRUE(log.contains("load failed: " + dir_.file("bad.json"))) << log.text();
  store.setPath(dir_.file("missing.json"));
  EXPECT_TRUE(log.contains("load failed: " + dir_.file("missing.json"))) << log.text();
  std::string value;
  EXPECT_EQ(store.get("k", value), 0);
  EXPECT_EQ(value, "v");
  // The next set writes the kept contents to the path now in use.
  EXPECT_EQ(store.set("k2", "v2"), 0);
  // The file was absent until this set created it; "k" comes from settings.json, the last load
  // that succeeded.
  EXPECT_EQ(readFile(dir_.file("missing.json")), R"({"k":"v","k2":"v2"})");
}

TEST_F(FileStoreTest, WriteFailureRaises) {
  Cache::FileStore store;
  // The failed load is only logged here; the missing folders reach the caller in set, whose write
  // throws instead of returning -1.
  store.setPath(dir_.file("no/such/folder/settings.json"));
  EXPECT_THROW(store.set("k", "v"), tolvkit::exception::Exception);
}

}  // namespace
