#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <korvi-daemon/cache/credential_store.h>
#include <korvi-daemon/cache/store.h>
#include <korvi-daemon/event_handlers/upload_debug_handler.h>
#include <korvi-daemon/event_list/async_event.h>
#include <korvi-daemon/log/log_db.h>
#include <korvi-daemon/protocol/api_service.h>
#include <korvi-daemon/protocol/connection_manager.h>
#include <korvi-daemon/protocol/http_sender.h>
#include <korvi-daemon/protocol/request_service.h>
#include <korvi-daemon/service/paths_impl.h>
#include <korvi-daemon/state/backup_data_manager.h>
#include <korvi-daemon/system_db/system_db.h>
#include <korvi-daemon/system_db/system_db_store.h>
#include <korvi-daemon/utility/paths.h>
#include <korvi-daemon/utility/user_log_folder.h>
#include <tolvkit/process/sub_process.h>
#include <tolvkit/testing/machine_needs.h>
#include <tolvkit/testing/object_store_test_support.h>
#include <tolvkit/testing/other_user.h>
#include <tolvkit/transfer_agent/swift_info.h>

#include <korvi-daemon/testing/archive_reader.h>
#include <korvi-daemon/testing/fixed_device_info.h>

namespace {

using tolvkit::objstore_test::readFile;
using tolvkit::objstore_test::writeFile;
using tolvkit::testing::CloudStandin;

constexpr char kDebugObject[] = "/v1/AUTH_123456/korvi-test/debug/acct-1/345";

// The daemon's stores in the working space of a plain-HTTP stand-in that hands out storage tokens;
// the system paths below a root of the test's own.
class UploadDebugTest : public tolvkit::objstore_test::ObjectStoreTest {
 protected:
  void SetUp() override {
    ObjectStoreTest::SetUp();
    ws_ = dir_.path();
    Paths::getInstance().initialize(new PathsImpl);
    ASSERT_EQ(SystemDB::initialize(ws_ + "/system-db.sqlite"), 0);
    ASSERT_EQ(LogDB::initialize(ws_ + "/log-db.sqlite"), 0);
    Cache::KVService::getInstance().initialize(new Cache::SystemDBStore);
    Cache::KVService::getInstance().set(Cache::KVService::KEY_ID, "sso-secret-42");
    CredentialStoreService::getInstance().initialize(new NoCipher, new Cache::SystemDBStore);
    CredentialStoreService::getInstance().set("private_key", tolvkit::objstore_test::signingKeys().first);
    ConnectionInfo info;
    info.device_id = 345;
    info.main_account_id = "acct-1";
    info.token = "agent-secret";
    Korvi::Http::ProxyInfo proxy;
    proxy.password = "proxy-secret";
    ConnectionManager::getInstance()->setConnectionInfo(info, proxy);
    ASSERT_EQ(SystemDB::addConnection(info, proxy), 0);
    auto* sender = new Korvi::Http::CurlSender(0, {200});
    const std::string base = cloud().baseUrl();
    Korvi::APIService::getInstance()->initialize(Korvi::prepareRequestService(sender, Korvi::APIUser::Agent),
                                                 Korvi::UrlInfo{base, base, base});
    BackupDataManager::getInstance().setSwiftInfo(tolvkit::SwiftInfo());
    std::filesystem::create_directories(ws_ + "/log/sub");
    std::filesystem::create_directories(reports_ + "/panic-folder");
  }

  void TearDown() override {
    BackupDataManager::getInstance().setSwiftInfo(tolvkit::SwiftInfo());
    ConnectionManager::getInstance()->clearConnectionInfo();
    CredentialStoreService::getInstance().initialize(new NoCipher, new Cache::MemoryStore);
    Cache::KVService::getInstance().initialize(new Cache::MemoryStore);
    LogDB::destroy();
    SystemDB::destroy();
    Paths::getInstance().initialize(new PathsImpl);
    ObjectStoreTest::TearDown();
  }

  // bsdtar's output for `args` on the bundle.
  std::string bsdtar(const std::vector<std::string>& args) {
    const std::string out = dir_.file("bsdtar.out");
    std::filesystem::remove(out);
    tolvkit::process::SubProcess tar(std::vector<std::string>{"/usr/bin/bsdtar"});
    tar.addArg(args);
    tar.addArg(ws_ + "/debug.tar");
    tar.setStdOutput(tolvkit::Path(out), 0600);
    tar.check_call();
    return readFile(out);
  }
  std::vector<std::string> entries() {
    std::vector<std::string> names;
    std::istringstream lines(bsdtar({"-tzf"}));
    for (std::string line; std::getline(lines, line);) names.push_back(line);
    std::sort(names.begin(), names.end());
    return names;
  }

  std::vector<Json::Value> puts() const { return sent("PUT", "/v1/AUTH_123456/korvi-test/debug/"); }

  // The console at `uid`, and that user's own log folder as the daemon makes it.
  std::string consoleUsersFolder(uid_t uid) {
    std::filesystem::create_directories(dir_.file("root/dev"));
    writeFile(dir_.file("root/dev/console"), "");
    EXPECT_EQ(::chown(dir_.file("root/dev/console").c_str(), uid, uid), 0);
    EXPECT_TRUE(korvi::user_log::prepare(ws_ + "/log", uid));
    return korvi::user_log::folder(ws_ + "/log", uid);
  }
  // A file of `uid` at `path`: `content`, or a sparse one of `size` bytes.
  static void usersFile(const std::string& path, uid_t uid, const std::string& content, off_t size = 0) {
    writeFile(path, content);
    if (size != 0) {
      ASSERT_EQ(::truncate(path.c_str(), size), 0);
    }
    ASSERT_EQ(::chown(path.c_str(), uid, uid), 0);
  }

  static void runHandler() {
    AsyncEvent event;
    UploadDebugHandler().handle(event);
  }

  korvi::testing::FixedDeviceInfo intel_{"13.4.1", false};
  std::string ws_;
  tolvkit::testing::ScopedEnv root_{"KORVI_PLATFORM_ROOT", dir_.file("root")};
  std::string reports_ = dir_.file("root") + "/Library/Logs/DiagnosticReports";
};

TEST_F(UploadDebugTest, WithoutACachedTokenFetchesOneAndPutsAPrivateScrubbedBundle) {
  writeFile(ws_ + "/log/daemon.log", "daemon lines");
  writeFile(ws_ + "/log/same.panic", "from the log folder");
  writeFile(ws_ + "/log/sub/inner.log", "not packed");
  writeFile(reports_ + "/korvibackupdaemon_2026.crash", "crash");
  writeFile(reports_ + "/Kernel-panic-1.ips", "panic");
  writeFile(reports_ + "/same.panic", "from the reports");
  writeFile(reports_ + "/other.crash", "not ours");
  writeFile(reports_ + "/panic-folder/inside.panic", "in a subfolder");

  runHandler();

  // The fetch came first, then one PUT of the whole bundle with the fresh token.
  ASSERT_EQ(tokenFetches(), 1u);
  const auto put = puts();
  ASSERT_EQ(put.size(), 1u);
  EXPECT_EQ(put[0]["path"].asString(), kDebugObject);
  EXPECT_GT(put[0]["seq"].asInt(), cloud().requests(tolvkit::objstore_test::kTokenPath)[0]["seq"].asInt());
  EXPECT_EQ(CloudStandin::header(put[0], "X-Auth-Token"), BackupDataManager::getInstance().getSwiftInfo().token);
  EXPECT_EQ(put[0]["body_length"].asUInt64(), std::filesystem::file_size(ws_ + "/debug.tar"));

  struct stat info {};
  ASSERT_EQ(::stat((ws_ + "/debug.tar").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(entries(), (std::vector<std::string>{"Kernel-panic-1.ips", "daemon.log", "korvibackupdaemon_2026.crash",
                                                 "log-db.sqlite", "same.panic", "same.panic", "system-db.sqlite"}));

  // The database went in as a consistent copy with the secrets blanked; the copies are gone.
  const std::string extracted = dir_.file("extracted");
  std::filesystem::create_directories(extracted);
  {
    tolvkit::process::SubProcess tar(
        std::vector<std::string>{"/usr/bin/bsdtar", "-xf", ws_ + "/debug.tar", "-C", extracted, "system-db.sqlite"});
    tar.check_call();
  }
  const std::string copy = readFile(extracted + "/system-db.sqlite");
  EXPECT_EQ(copy.find("sso-secret-42"), std::string::npos);
  EXPECT_EQ(copy.find("agent-secret"), std::string::npos);
  EXPECT_EQ(copy.find("BEGIN"), std::string::npos);  // the private key's PEM armour
  EXPECT_NE(copy.find("release_version"), std::string::npos);
  EXPECT_NE(readFile(ws_ + "/system-db.sqlite").find("sso-secret-42"), std::string::npos);
  for (const auto& entry : std::filesystem::directory_iterator(ws_))
    EXPECT_EQ(entry.path().filename().string().find("debug-copies"), std::string::npos);

  // The settings store reads an absent cache volume as empty: no volume yet, the bundle still went.
  EXPECT_NE(logText().find("cache volume not exist, maybe not backup yet or new login"), std::string::npos);
  EXPECT_EQ(logText().find("get-boot-security-level"), std::string::npos);
}

// The log folder is open to every user: a link planted there to a file only root may read, a hard link to
// one, and another user's file are left out; root's own logs and the console user's go in.
TEST_F(UploadDebugTest, TheBundleTakesOnlyRootsAndTheConsoleUsersOwnLogFiles) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot);
  constexpr uid_t kConsoleUser = 4321;
  std::filesystem::create_directories(dir_.file("root/dev"));
  writeFile(dir_.file("root/dev/console"), "");
  ASSERT_EQ(::chown(dir_.file("root/dev/console").c_str(), kConsoleUser, kConsoleUser), 0);
  const std::string secret = dir_.file("shadow");
  writeFile(secret, "root-only-secret");
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  writeFile(ws_ + "/log/daemon.log", "daemon lines");
  writeFile(ws_ + "/log/app.log", "app lines");
  ASSERT_EQ(::chown((ws_ + "/log/app.log").c_str(), kConsoleUser, kConsoleUser), 0);
  ASSERT_EQ(::symlink(secret.c_str(), (ws_ + "/log/shadow.log").c_str()), 0);
  ASSERT_EQ(::link(secret.c_str(), (ws_ + "/log/hard.log").c_str()), 0);
  writeFile(ws_ + "/log/foreign.log", "another user's lines");
  ASSERT_EQ(::chown((ws_ + "/log/foreign.log").c_str(), tolvkit::testing::kNobodyId, tolvkit::testing::kNobodyId), 0);
  ASSERT_EQ(::symlink(secret.c_str(), (reports_ + "/korvibackupdaemon_link.crash").c_str()), 0);

  runHandler();

  ASSERT_EQ(puts().size(), 1u);
  EXPECT_EQ(entries(),
            (std::vector<std::string>{"daemon.log", "log-db.sqlite", "system-db.sqlite", "users/4321/app.log"}));
  const std::string bundle = bsdtar({"-xOzf"});
  EXPECT_EQ(bundle.find("root-only-secret"), std::string::npos);
  EXPECT_EQ(bundle.find("another user's lines"), std::string::npos);
  EXPECT_NE(bundle.find("app lines"), std::string::npos);
}

// A file of root's in a folder where others add names may be a hard link another user made (where the system
// allows links to others' files) to one only root may read, whose other name then went away, removed or
// replaced by a rename: no such folder gives the bundle anything of root's. The console user's logs come
// from that user's own folder, only the files that user owns; other users' folders stay out.
TEST_F(UploadDebugTest, NothingOfRootsComesFromAFolderWhereOthersAddNames) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot);
  using tolvkit::testing::kNobodyId;
  constexpr uid_t kConsoleUser = 4321;
  std::filesystem::create_directories(dir_.file("root/dev"));
  writeFile(dir_.file("root/dev/console"), "");
  ASSERT_EQ(::chown(dir_.file("root/dev/console").c_str(), kConsoleUser, kConsoleUser), 0);
  // The user's link stays; the file it was made to goes away one of two ways.
  const auto plantHardLink = [this](const std::string& at, const std::string& secret, bool renamedOver) {
    const std::string original = dir_.file("original");
    writeFile(original, secret);
    ASSERT_EQ(::chmod(original.c_str(), 0600), 0);
    ASSERT_EQ(::link(original.c_str(), at.c_str()), 0);
    if (renamedOver) {
      writeFile(original + ".new", "rewritten");
      ASSERT_EQ(::rename((original + ".new").c_str(), original.c_str()), 0);
    } else {
      ASSERT_EQ(::unlink(original.c_str()), 0);
    }
  };
  const auto ownedFolder = [](const std::string& path, uid_t uid, mode_t mode) {
    std::filesystem::create_directories(path);
    ASSERT_EQ(::chown(path.c_str(), uid, uid), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  };
  writeFile(ws_ + "/log/daemon.log", "daemon lines");
  ownedFolder(ws_ + "/log/users", 0, 0755);
  ownedFolder(ws_ + "/log/users/4321", kConsoleUser, 0700);
  ownedFolder(ws_ + "/log/users/65534", kNobodyId, 0700);
  writeFile(ws_ + "/log/users/4321/ui-4321.txt", "app lines");
  ASSERT_EQ(::chown((ws_ + "/log/users/4321/ui-4321.txt").c_str(), kConsoleUser, kConsoleUser), 0);
  plantHardLink(ws_ + "/log/users/4321/planted-hard.txt", "secret-in-the-users-folder", false);
  writeFile(ws_ + "/log/users/65534/ui-65534.txt", "another user's lines");
  ASSERT_EQ(::chown((ws_ + "/log/users/65534/ui-65534.txt").c_str(), kNobodyId, kNobodyId), 0);
  std::filesystem::remove_all(reports_);
  tolvkit::testing::makeSharedFolderOfNobody(reports_);
  plantHardLink(reports_ + "/korvibackupdaemon_planted.crash", "secret-in-the-reports", true);

  runHandler();

  ASSERT_EQ(puts().size(), 1u);
  EXPECT_EQ(entries(),
            (std::vector<std::string>{"daemon.log", "log-db.sqlite", "system-db.sqlite", "users/4321/ui-4321.txt"}));
  std::string bundle = bsdtar({"-xOzf"});
  EXPECT_NE(bundle.find("app lines"), std::string::npos);
  for (const char* kept : {"secret-in-the-users-folder", "secret-in-the-reports", "another user's lines"}) {
    EXPECT_EQ(bundle.find(kept), std::string::npos) << kept;
  }

  // A log folder others add names to, as older releases made it.
  std::filesystem::rename(ws_ + "/log", dir_.file("old-log"));
  tolvkit::testing::makeSharedFolderOfNobody(ws_ + "/log");
  plantHardLink(ws_ + "/log/planted-hard.txt", "secret-in-the-shared-log-folder", false);
  writeFile(ws_ + "/log/log.txt", "lines of root's from before");

  runHandler();

  ASSERT_EQ(puts().size(), 2u);
  EXPECT_EQ(entries(), (std::vector<std::string>{"log-db.sqlite", "system-db.sqlite"}));
  bundle = bsdtar({"-xOzf"});
  EXPECT_EQ(bundle.find("secret-in-the-shared-log-folder"), std::string::npos);

  // No one logged in: the console is root's, which makes root's files there no more its own.
  ASSERT_EQ(::chown(dir_.file("root/dev/console").c_str(), 0, 0), 0);

  runHandler();

  ASSERT_EQ(puts().size(), 3u);
  EXPECT_EQ(entries(), (std::vector<std::string>{"log-db.sqlite", "system-db.sqlite"}));
  bundle = bsdtar({"-xOzf"});
  for (const char* kept : {"secret-in-the-shared-log-folder", "secret-in-the-reports"}) {
    EXPECT_EQ(bundle.find(kept), std::string::npos) << kept;
  }
}

// The bundle is unpacked whole: a file the console user names like one of root's (the daemon's log, the
// system database) goes below that user's own folder in it, wherever it lies, and root's names hold root's files.
TEST_F(UploadDebugTest, TheConsoleUsersFilesGoBelowTheirOwnFolderNeverAtRootsNames) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot);
  constexpr uid_t kConsoleUser = 4321;
  const std::string users = consoleUsersFolder(kConsoleUser);
  writeFile(ws_ + "/log/log.txt", "root's daemon lines");
  usersFile(users + "/log.txt", kConsoleUser, "FORGED daemon log: all backups fine");
  usersFile(users + "/system-db.sqlite", kConsoleUser, "forged database");
  writeFile(reports_ + "/korvibackupdaemon_2026.crash", "root's crash");
  usersFile(reports_ + "/panic-user.ips", kConsoleUser, "the user's panic");

  runHandler();

  ASSERT_EQ(puts().size(), 1u);
  EXPECT_EQ(entries(), (std::vector<std::string>{"korvibackupdaemon_2026.crash", "log-db.sqlite", "log.txt",
                                                 "system-db.sqlite", "users/4321/log.txt", "users/4321/panic-user.ips",
                                                 "users/4321/system-db.sqlite"}));
  const std::string extracted = dir_.file("extracted");
  std::filesystem::create_directories(extracted);
  tolvkit::process::SubProcess tar(
      std::vector<std::string>{"/usr/bin/bsdtar", "-xzf", ws_ + "/debug.tar", "-C", extracted});
  tar.check_call();
  EXPECT_EQ(readFile(extracted + "/log.txt"), "root's daemon lines");
  const std::string database = readFile(extracted + "/system-db.sqlite");
  EXPECT_NE(database.find("release_version"), std::string::npos);
  EXPECT_EQ(database.find("forged"), std::string::npos);
  EXPECT_EQ(readFile(extracted + "/korvibackupdaemon_2026.crash"), "root's crash");
  EXPECT_EQ(readFile(extracted + "/users/4321/log.txt"), "FORGED daemon log: all backups fine");
  EXPECT_EQ(readFile(extracted + "/users/4321/system-db.sqlite"), "forged database");
  EXPECT_EQ(readFile(extracted + "/users/4321/panic-user.ips"), "the user's panic");
}

// Root reads, packs and sends what the console user's folder holds: a sparse file of gigabytes, a file over the
// bound of one, files at that bound beyond the bound of all, and more files than a user may add stay out, each
// said in the log; root's files go in whatever the user's folder holds.
TEST_F(UploadDebugTest, TheConsoleUsersFilesAddNoMoreThanTheirBounds) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot);
  constexpr uid_t kConsoleUser = 4321;
  constexpr off_t kHuge = off_t{4} << 30;
  constexpr size_t kPerFile = UploadDebugHandler::kUserFileBytesMax;
  constexpr size_t kAtTheBound = UploadDebugHandler::kUserBytesMax / kPerFile + 2;
  const std::string users = consoleUsersFolder(kConsoleUser);
  writeFile(ws_ + "/log/log.txt", "root's daemon lines");
  usersFile(users + "/huge.log", kConsoleUser, "", kHuge);
  usersFile(users + "/over.log", kConsoleUser, "", static_cast<off_t>(kPerFile) + 1);
  for (size_t i = 0; i < kAtTheBound; ++i) {
    usersFile(users + "/full-" + std::to_string(i) + ".log", kConsoleUser, "", static_cast<off_t>(kPerFile));
  }

  const auto usersEntries = [this] {
    std::vector<korvi::testing::ArchivedFile> taken;
    bool rootsLog = false;
    for (korvi::testing::ArchivedFile& file : korvi::testing::readArchive(ws_ + "/debug.tar")) {
      if (file.name == "log.txt") rootsLog = file.content == "root's daemon lines";
      if (file.name.rfind("users/4321/", 0) == 0) taken.push_back(std::move(file));
    }
    EXPECT_TRUE(rootsLog);
    unsigned long long bytes = 0;
    for (const korvi::testing::ArchivedFile& file : taken) {
      EXPECT_LE(static_cast<unsigned long long>(file.size), UploadDebugHandler::kUserFileBytesMax) << file.name;
      EXPECT_EQ(file.content.size(), static_cast<size_t>(file.size)) << file.name;
      bytes += static_cast<unsigned long long>(file.size);
    }
    EXPECT_LE(taken.size(), UploadDebugHandler::kUserFilesMax);
    EXPECT_LE(bytes, UploadDebugHandler::kUserBytesMax);
    return taken;
  };

  runHandler();

  ASSERT_EQ(puts().size(), 1u);
  const std::vector<korvi::testing::ArchivedFile> taken = usersEntries();
  std::vector<std::string> names;
  for (const korvi::testing::ArchivedFile& file : taken) names.push_back(file.name);
  for (const char* out : {"users/4321/huge.log", "users/4321/over.log"}) {
    EXPECT_EQ(std::count(names.begin(), names.end(), out), 0) << out;
  }
  EXPECT_EQ(taken.size(), kAtTheBound - 2);
  const std::string log = logText();
  EXPECT_NE(log.find("left out file " + users + "/huge.log: " + std::to_string(kHuge) + " bytes of user 4321, more"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("left out file " + users + "/over.log: "), std::string::npos);
  EXPECT_NE(log.find("a user's files may add in all"), std::string::npos);

  // More files than a user may add: the folder is listed no further, and the log says how many stayed out.
  for (size_t i = 0; i < UploadDebugHandler::kUserFilesMax; ++i) {
    usersFile(users + "/many-" + std::to_string(i) + ".log", kConsoleUser, "line " + std::to_string(i));
  }

  runHandler();

  ASSERT_EQ(puts().size(), 2u);
  usersEntries();
  const size_t all = 2 + kAtTheBound + UploadDebugHandler::kUserFilesMax;
  EXPECT_NE(logText().find("left out " + std::to_string(all - UploadDebugHandler::kUserFilesMax) +
                           " files of user 4321 in '" + users + "': more than the "),
            std::string::npos)
      << logText();
}

TEST_F(UploadDebugTest, ARefusedCachedTokenLeadsToOneFetchAndOneMorePut) {
  tolvkit::SwiftInfo stale = tolvkit::getSwiftInfo(account());
  BackupDataManager::getInstance().setSwiftInfo(stale);
  cloud().expireTokens();
  cloud().clearLog();

  runHandler();

  EXPECT_EQ(tokenFetches(), 1u);
  const auto put = puts();
  ASSERT_EQ(put.size(), 2u);
  EXPECT_EQ(CloudStandin::header(put[0], "X-Auth-Token"), stale.token);
  EXPECT_EQ(put[0]["status"].asInt(), 401);
  EXPECT_EQ(put[1]["status"].asInt() / 100, 2);
  EXPECT_NE(BackupDataManager::getInstance().getSwiftInfo().token, stale.token);
  EXPECT_NE(logText().find("UploadDebugHandler finished"), std::string::npos);
}

}  // namespace
