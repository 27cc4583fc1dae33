#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>
#include <json/writer.h>

#include <korvi-daemon/helper/notification_helper.h>
#include <korvi-daemon/platform/app_launcher.h>
#include <korvi-daemon/platform/system_paths.h>
#include <korvi-daemon/testing/alert_relay_recorder.h>
#include <korvi-daemon/testing/daemon_run.h>
#include <korvi-daemon/utility/notifier_bundle.h>
#include <korvi-daemon/utility/notify_log.h>
#include <korvi-daemon/utility/user_log_folder.h>

#include <tolvkit/process/sub_process.h>
#include <tolvkit/testing/eventually.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/installed_tree.h>
#include <tolvkit/testing/machine_needs.h>
#include <tolvkit/testing/macos_standin.h>
#include <tolvkit/testing/scoped_env.h>
#include <tolvkit/testing/temp_dir.h>

namespace {

using korvi::kNotifierBundle;
using tolvkit::testing::eventually;
using tolvkit::testing::readFile;
using tolvkit::testing::ScopedEnv;
using tolvkit::testing::TempDir;
using tolvkit::testing::writeFile;

constexpr const char* kResources = "/Applications/Korvi Backup.app/Contents/Korvi Backup Daemon.app/Contents/Resources";

using Args = std::vector<std::string>;

// The relay run as a program over a platform root of the test's own: a recording program at the
// notifier's place writes each start's arguments (NUL-terminated) into a file of its own in calls/.
class AlertRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string program = Platform::applicationProgram(kNotifierBundle);
    std::filesystem::create_directories(std::filesystem::path(program).parent_path());
    std::filesystem::create_directories(calls_);
    std::ofstream(program) << "#!/bin/sh\n"
                              "out=\"" +
                                  calls_ +
                                  "/$$\"\n"
                                  "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$out.tmp\"\n"
                                  "mv \"$out.tmp\" \"$out\"\n";
    ::chmod(program.c_str(), 0755);
    std::filesystem::create_directories(ws_.path() + "/log");
    // As the daemon makes it before it starts the relay.
    ASSERT_TRUE(korvi::user_log::prepare(ws_.path() + "/log", ::geteuid()));
    std::filesystem::create_directories(dir_.path() + kResources);
    // Information and debug lines reach the log too.
    std::ofstream(dir_.path() + kResources + "/service.debug") << "default_component=7\n";
  }

  // Runs the relay with `args` and returns its exit status.
  int relay(const Args& args, const std::string& lang = "en_US.UTF-8") {
    const ScopedEnv langEnv("LANG", lang);
    Args argv{KORVI_ALERT_RELAY_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    tolvkit::process::SubProcess process(argv);
    process.keepEnv(true);
    const int status = process.call();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::vector<Args> calls() const {
    std::vector<Args> all;
    for (const auto& entry : std::filesystem::directory_iterator(calls_)) {
      if (entry.path().extension() == ".tmp") continue;
      Args fields;
      const std::string text = readFile(entry.path().string());
      std::string::size_type start = 0;
      for (auto end = text.find('\0'); end != std::string::npos; end = text.find('\0', start)) {
        fields.push_back(text.substr(start, end - start));
        start = end + 1;
      }
      all.push_back(fields);
    }
    return all;
  }

  // The arguments of the one start of the notifier since the last call.
  Args onlyCall() {
    std::optional<Args> found;
    EXPECT_TRUE(eventually([&] { return calls().size() == 1; })) << calls().size();
    if (!calls().empty()) found = calls().front();
    std::filesystem::remove_all(calls_);
    std::filesystem::create_directories(calls_);
    return found.value_or(Args{});
  }

  // The notification log of the user `uid`: by default the test's own, the relay's when the test starts it.
  std::string logFile(unsigned uid = ::geteuid()) const { return korvi::notify_log::path(ws_.path() + "/log", uid); }
  std::string log(unsigned uid = ::geteuid()) const { return readFile(logFile(uid)); }

  // The notifier as installed, with its picture and libraries, below the platform root in force: the console's
  // user runs it, who cannot read the build tree.
  static void installNotifier() { tolvkit::testing::installComponents(Platform::platformRoot(), {"notifier"}); }

  // The notifier's notification store of the user whose home is `home`, below `root`.
  static std::string storeOf(const std::string& root, const std::string& home) {
    return root + home + "/Library/Application Support/NotificationCenter/com.tolvern.korvibackup-notifier.json";
  }

  // The titles of the requests delivered in that store, in order.
  static std::string deliveredTitles(const std::string& root, const std::string& home) {
    std::string titles;
    std::istringstream in(readFile(storeOf(root, home)));
    for (std::string line; std::getline(in, line);) {
      if (line.find("\"title\" : ") != std::string::npos) titles += line.substr(line.find(':') + 2) + ";";
    }
    return titles;
  }

  // The world in which the daemon starts the relay: the relay installed where the daemon looks for it, the
  // console owned by nobody, and everything readable and the root writable by that user. Call once
  // the test's own programs are in place.
  void prepareConsoleUserStart() {
    tolvkit::testing::installComponents(dir_.path(), {"relay"});
    std::filesystem::create_directories(dir_.path() + "/dev");
    std::ofstream(dir_.path() + "/dev/console") << "";
    ASSERT_EQ(::chown((dir_.path() + "/dev/console").c_str(), 65534, 65534), 0);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path())) {
      ::chmod(entry.path().c_str(), 0755);
    }
    for (const std::string& open : {dir_.path(), calls_, ws_.path()}) ::chmod(open.c_str(), 0777);
  }

  TempDir dir_;
  TempDir ws_;
  ScopedEnv root_{"KORVI_PLATFORM_ROOT", dir_.path()};
  ScopedEnv workingSpace_{"KORVI_WORKING_SPACE", ws_.path()};
  ScopedEnv lcAll_{"LC_ALL", std::nullopt};
  ScopedEnv language_{"LANGUAGE", std::nullopt};
  std::string calls_ = dir_.file("calls");
};

TEST_F(AlertRelayTest, AMalformedStartIsLoggedAndStartsNothing) {
  const struct {
    Args args;
    std::vector<std::string> lines;
  } cases[] = {
      {{}, {"argument invalid\n"}},
      {{"not json"}, {"failed to parse request to json, not json\n"}},
      {{R"({"notifications":[]})"}, {"format invalid: '{\"notifications\":[]}'\n", "send notifications failed\n"}},
      {{R"({"site_path":"https://c.test","notifications":{}})"}, {"format invalid: '", "send notifications failed\n"}},
      {{R"({"site_path":7,"notifications":[]})"}, {"format invalid: '", "send notifications failed\n"}},
      {{R"({"site_path":"s","notifications":[{"type":"six"}]})"}, {"format invalid: '", "send notifications failed\n"}},
      {{R"({"site_path":"s","notifications":[3]})"}, {"format invalid: '", "send notifications failed\n"}},
  };
  for (const auto& c : cases) {
    const std::string before = log();
    EXPECT_EQ(relay(c.args), 255) << c.args.size();
    const std::string written = log().substr(before.size());
    EXPECT_NE(written.find("alert-relay start\n"), std::string::npos) << written;
    for (const auto& line : c.lines) {
      EXPECT_NE(written.find("} " + line), std::string::npos) << line << "\n" << written;
    }
    EXPECT_NE(written.find("[ERROR][main.cpp:"), std::string::npos) << written;
  }
  // Something that is started shows in calls/; a last good start proves they are read.
  EXPECT_EQ(relay({R"({"site_path":"s","notifications":[]})"}), 0);
  EXPECT_EQ(onlyCall(), (Args{"1", "s", "0"}));
}

TEST_F(AlertRelayTest, EachNotificationGivesItsFourArgumentsInOrder) {
  const std::string request =
      R"({"action":"notifications","site_path":"https://c.test","notifications":[)"
      R"({"id":1,"type":6,"data":{},"action_type":4,"noti_korviuser":0},)"
      R"({"id":2,"type":8,"data":{"total_size":1099511627776},"action_type":1,"noti_korviuser":0},)"
      R"({"id":3,"type":11,"action_type":5}]})";
  EXPECT_EQ(relay({request, "ignored second argument"}), 0);
  EXPECT_EQ(onlyCall(),
            (Args{"1", "https://c.test", "3",  //
                  "Backup successful", "Your device was backed up.", "Open Korvi Backup", "4", "Storage is almost full",
                  "You have used 85% of your total storage (1 TB).", "Open Korvi Backup", "1",  //
                  "Full Disk Access required", "Enable Full Disk Access in Privacy & Security.", "Settings", "5"}));
  // The notifier writes the same log: the relay holds its lock file too.
  EXPECT_TRUE(std::filesystem::exists(logFile() + ".lock"));
  EXPECT_NE(log().find("} mac open_cmd: open -a \"" + std::string(kNotifierBundle) +
                       "\" --args \"1\" \"https://c.test\" \"3\" \"Backup successful\""),
            std::string::npos)
      << log();
}

TEST_F(AlertRelayTest, TheSitePathArrivesByteForByte) {
  const std::string site = "https://c.test/a \"b\" \\c $HOME `id` 'd'\nline";
  Json::Value request;
  request["site_path"] = site;
  request["notifications"] = Json::Value(Json::arrayValue);
  Json::Value one;
  one["type"] = 6;
  one["action_type"] = 2;
  request["notifications"].append(one);
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  EXPECT_EQ(relay({Json::writeString(writer, request)}), 0);
  EXPECT_EQ(onlyCall(),
            (Args{"1", site, "1", "Backup successful", "Your device was backed up.", "Open Korvi Backup", "2"}));
}

TEST_F(AlertRelayTest, TheTextsFollowTheSystemLanguage) {
  const std::string request =
      R"({"site_path":"s","notifications":[{"type":7,"data":{"status":3},"action_type":4},{"type":11,"action_type":5}]})";
  const struct {
    const char* lang;
    Args args;
  } cases[] = {
      {"de_DE.UTF-8",
       {"1", "s", "2", "Korvi Backup Teilweise erfolgreich",
        "Weitere Informationen finden Sie in den Aktivitätsprotokollen des Agenten.", "Korvi Backup öffnen", "4",
        "Festplattenvollzugriff erforderlich",
        "Aktivieren Sie den Festplattenvollzugriff unter „Datenschutz & Sicherheit“.", "Einstellungen", "5"}},
      {"fi_FI.UTF-8",
       {"1", "s", "2", "Korvi Backup Partially Successful",
        "Check the activity logs in the agent for more information.", "Open Korvi Backup", "4",
        "Full Disk Access required", "Enable Full Disk Access in Privacy & Security.", "Settings", "5"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(relay({request}, c.lang), 0) << c.lang;
    EXPECT_EQ(onlyCall(), c.args) << c.lang;
  }
  EXPECT_NE(log().find("} install translator language file: :/ger.qm\n"), std::string::npos) << log();
  EXPECT_NE(log().find("} load language file: :/enu.qm\n"), std::string::npos) << log();
}

TEST_F(AlertRelayTest, ANotifierThatCannotBeStartedIsAFailure) {
  std::filesystem::remove(Platform::applicationProgram(kNotifierBundle));
  EXPECT_EQ(relay({R"({"site_path":"s","notifications":[]})"}), 255);
  EXPECT_NE(log().find("} call system cmd failed: open -a \""), std::string::npos) << log();
  EXPECT_NE(log().find("} send notifications failed\n"), std::string::npos) << log();
}

// The daemon's own start of the relay: the built program installed where the daemon looks for it,
// started as the console's owner (nobody), starts the notifier as that user.
TEST_F(AlertRelayTest, TheDaemonsStartRunsTheRelayAsTheConsoleUser) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot);  // starting the relay as another user
  // The recorder also notes who it runs as.
  const std::string notifier = Platform::applicationProgram(kNotifierBundle);
  std::ofstream(notifier) << "#!/bin/sh\n"
                             "out=\"" +
                                 calls_ +
                                 "/$$\"\n"
                                 "{ id -u; for a in \"$@\"; do printf '%s\\0' \"$a\"; done; } > \"$out.tmp\"\n"
                                 "mv \"$out.tmp\" \"$out\"\n";
  prepareConsoleUserStart();

  Json::Value request;
  request["action"] = "notifications";
  request["site_path"] = "https://c.test";
  request["notifications"][0]["type"] = 11;
  request["notifications"][0]["action_type"] = 5;
  ASSERT_TRUE(launchSender(request));
  EXPECT_EQ(onlyCall(), (Args{"65534\n1", "https://c.test", "1", "Full Disk Access required",
                              "Enable Full Disk Access in Privacy & Security.", "Settings", "5"}));
  EXPECT_NE(log(65534).find("} alert-relay start\n"), std::string::npos) << log(65534);
}

// End to end: the daemon's start of the relay as the console user (nobody), the relay's start of the
// real notifier, and the notifier's posts in that user's notification store.
TEST_F(AlertRelayTest, TheDaemonsStartPostsInTheConsoleUsersStore) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot);  // starting the relay as another user
  installNotifier();
  prepareConsoleUserStart();

  Json::Value request;
  request["action"] = "notifications";
  request["site_path"] = "https://c.test";
  request["notifications"][0]["type"] = 11;
  request["notifications"][0]["action_type"] = 5;
  request["notifications"][1]["type"] = 6;
  request["notifications"][1]["action_type"] = 4;
  ASSERT_TRUE(launchSender(request));

  const passwd* nobody = ::getpwuid(65534);
  ASSERT_NE(nobody, nullptr);
  const std::string store = storeOf(dir_.path(), nobody->pw_dir);
  ASSERT_TRUE(eventually([&] {
    return deliveredTitles(dir_.path(), nobody->pw_dir) == "\"Full Disk Access required\";\"Backup successful\";";
  })) << readFile(store);
  struct stat st {};
  ASSERT_EQ(::stat(store.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_NE(log(65534).find("} alert-relay start\n"), std::string::npos) << log(65534);
}

// Console users in turn, each with the daemon's start of the relay and, through it, of the real notifier: in
// the log folder as the daemon leaves it (a folder of each user's own below it) every user keeps every line of
// both programs, whoever wrote there first. Two users, then a third.
TEST_F(AlertRelayTest, EachConsoleUserInTurnKeepsTheLinesOfBothPrograms) {
  TOLVKIT_SKIP_UNLESS(tolvkit::testing::Need::kRoot);
  installNotifier();
  prepareConsoleUserStart();
  struct Turn {
    const char* name;
    unsigned uid = 0;
  };
  // The relay logs each user's own site path; the notifier, given the action type none, logs that it posts
  // nothing, in the log of the user it runs as.
  Turn turns[] = {{"nobody"}, {"daemon"}, {"bin"}};
  const auto openLine = [](const Turn& turn) {
    return "} mac open_cmd: open -a \"" + std::string(kNotifierBundle) + "\" --args \"1\" \"https://" + turn.name +
           ".test\"";
  };
  const std::string notifierLine = "] not support action type: 0\n";
  for (Turn& turn : turns) {
    SCOPED_TRACE(turn.name);
    const passwd* user = ::getpwnam(turn.name);
    ASSERT_NE(user, nullptr);
    turn.uid = user->pw_uid;
    ASSERT_EQ(::chown((dir_.path() + "/dev/console").c_str(), user->pw_uid, user->pw_gid), 0);
    Json::Value request;
    request["action"] = "notifications";
    request["site_path"] = std::string("https://") + turn.name + ".test";
    request["notifications"][0]["type"] = 11;
    request["notifications"][0]["action_type"] = 0;
    ASSERT_TRUE(launchSender(request));
    EXPECT_TRUE(eventually([&] { return log(turn.uid).find(notifierLine) != std::string::npos; })) << log(turn.uid);
  }
  for (const Turn& turn : turns) {
    SCOPED_TRACE(turn.name);
    const std::string written = log(turn.uid);
    EXPECT_NE(written.find("} alert-relay start\n"), std::string::npos) << written;
    EXPECT_NE(written.find(openLine(turn)), std::string::npos) << written;
    EXPECT_NE(written.find(" [INFO] [noti_sender:"), std::string::npos) << written;
    EXPECT_NE(written.find(notifierLine), std::string::npos) << written;
    for (const std::string& file : {logFile(turn.uid), logFile(turn.uid) + ".lock"}) {
      struct stat st {};
      ASSERT_EQ(::lstat(file.c_str(), &st), 0) << file;
      EXPECT_TRUE(S_ISREG(st.st_mode)) << file;
      EXPECT_EQ(st.st_uid, turn.uid) << file;
      EXPECT_EQ(st.st_mode & 07777, 0600u) << file;
    }
  }
}

// End to end through the daemon program: on a macOS that asks for Full Disk Access and with a shipped extension
// that does not load, start-up's notices reach the notification thread, which starts the built relay as the
// console's owner (nobody); the real notifier posts both in that user's store.
TEST_F(AlertRelayTest, TheDaemonsNotificationThreadPostsInTheConsoleUsersStore) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot);  // starting the relay as another user
  tolvkit::testing::MacosStandin mac;
  Json::Value world = mac.world();
  world["system"]["os_version"] = "13.4.1";
  mac.setWorld(world);
  const std::string tcc = mac.root() + "/Library/Application Support/com.apple.TCC/TCC.db";
  std::filesystem::create_directories(std::filesystem::path(tcc).parent_path());
  writeFile(tcc, "not a database");
  const std::string bundle = mac.root() + "/Applications/Korvi Backup.app/Contents/KorviBackupKextV2.kext";
  std::filesystem::create_directories(bundle);
  writeFile(bundle + "/Info.plist", "shipped v2");
  // The recorder opens the way to the relay's place for the console's owner; the installed relay replaces it.
  const korvi::testing::AlertRelayRecorder recorder(mac.root());
  ASSERT_EQ(::chown(recorder.console().c_str(), 65534, 65534), 0);
  tolvkit::testing::installComponents(mac.root(), {"relay"});
  installNotifier();

  const TempDir run;
  const korvi::testing::DaemonRun::Folders folders = korvi::testing::DaemonRun::foldersIn(run);
  std::filesystem::create_directories(folders.resources);
  std::filesystem::create_directories(folders.workingSpace);
  writeFile(folders.workingSpace + "/authCheck", "");
  korvi::testing::DaemonRun daemon(KORVI_DAEMON_PROGRAM, folders);
  ASSERT_TRUE(daemon.awaitServing()) << daemon.stderrText();

  const passwd* nobody = ::getpwuid(65534);
  ASSERT_NE(nobody, nullptr);
  const std::string home = nobody->pw_dir;
  EXPECT_TRUE(eventually([&] {
    return deliveredTitles(mac.root(), home) == "\"System extension required\";\"Full Disk Access required\";";
  })) << deliveredTitles(mac.root(), home)
      << "\n"
      << daemon.stderrText();
  struct stat st {};
  ASSERT_EQ(::stat(storeOf(mac.root(), home).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  const int exit = daemon.kill(SIGTERM);
  EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0) << exit << daemon.stderrText();
}

}  // namespace
