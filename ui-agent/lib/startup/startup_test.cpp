#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <poll.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QFileInfo>
#include <QtCore/QTranslator>
#include <QtCore/QUrl>
#include <QtGui/QFileOpenEvent>
#include <QtTest/QSignalSpy>

#include <tolvkit/testing/eventually.h>
#include <tolvkit/testing/machine_needs.h>
#include <tolvkit/testing/other_user.h>
#include <tolvkit/testing/recording_time_source.h>
#include <tolvkit/testing/temp_dir.h>

#include <korvi-ui/startup/app_language.h>
#include <korvi-ui/startup/file_open_event_filter.h>
#include <korvi-ui/startup/instance_wait.h>
#include <korvi-ui/startup/launch_arguments.h>
#include <korvi-ui/startup/single_instance.h>
#include <tolvmira-qt/services/tolv_locale.h>
#include <tolvmira-qt/testing/gui_environment.h>
#include <tolvmira-qt/testing/qt_print.h>

namespace {

using namespace Qt::StringLiterals;
using korvi::ui::SingleInstance;
using tolvkit::testing::eventually;
using tolvkit::testing::TempDir;

class SingleInstanceTest : public tolvmira::testing::GuiTest {
 protected:
  QString name() const {
    return SingleInstance::serverName(QString::fromStdString(dir_.path()), u"/Apps/Korvi"_s, 1000);
  }
  // Sends from another thread, as a second process would, while this thread's loop delivers.
  bool sendFromAnotherThread(const QString& message, int timeoutMs = 5000) {
    std::atomic<int> result{-1};
    std::thread sender([&] {
      SingleInstance second(name());
      result = second.sendMessage(message, timeoutMs) ? 1 : 0;
    });
    const bool ended = eventually([&] {
      QCoreApplication::processEvents();
      return result.load() >= 0;
    });
    sender.join();
    return ended && result.load() == 1;
  }

  TempDir dir_;
};

TEST_F(SingleInstanceTest, TheFirstLaunchTakesTheNameAndLaterOnesFindItRunning) {
  SingleInstance first(name());
  EXPECT_FALSE(first.isRunning());
  EXPECT_FALSE(first.isRunning()) << "the running app asks again";
  SingleInstance second(name());
  EXPECT_TRUE(second.isRunning());
  SingleInstance otherUser(SingleInstance::serverName(QString::fromStdString(dir_.path()), u"/Apps/Korvi"_s, 1001));
  EXPECT_FALSE(otherUser.isRunning()) << "another user runs an app of their own";
}

TEST_F(SingleInstanceTest, MessagesArriveWholeAndInOrder) {
  SingleInstance first(name());
  ASSERT_FALSE(first.isRunning());
  QSignalSpy received(&first, &SingleInstance::messageReceived);
  const QStringList messages = {
      u"open"_s,
      u"open_log"_s,
      u"korvibackup://korvibackupprotocol?access_token=a.b-c_d"_s,
      QString::fromUtf8("\xc3\xa9t\xc3\xa9 \xe6\x97\xa5"),
      u""_s,
      QString(int(SingleInstance::kMaxMessageBytes), QLatin1Char('x')),
  };
  for (const QString& message : messages) EXPECT_TRUE(sendFromAnotherThread(message)) << message.left(40).toStdString();
  ASSERT_EQ(received.count(), messages.size());
  for (int i = 0; i < messages.size(); ++i) EXPECT_EQ(received.at(i).at(0).toString(), messages.at(i));
}

TEST_F(SingleInstanceTest, SendingFailsWithNobodyListeningOrAMessageTooLong) {
  EXPECT_FALSE(sendFromAnotherThread(u"open"_s, 1000));
  SingleInstance first(name());
  ASSERT_FALSE(first.isRunning());
  QSignalSpy received(&first, &SingleInstance::messageReceived);
  EXPECT_FALSE(sendFromAnotherThread(QString(int(SingleInstance::kMaxMessageBytes) + 1, QLatin1Char('x'))));
  EXPECT_TRUE(sendFromAnotherThread(u"open"_s));
  ASSERT_EQ(received.count(), 1);
  EXPECT_EQ(received.at(0).at(0).toString(), u"open"_s);
}

TEST_F(SingleInstanceTest, AConnectionThatSendsNothingOrAnOversizedLengthDeliversNothing) {
  SingleInstance first(name());
  ASSERT_FALSE(first.isRunning());
  QSignalSpy received(&first, &SingleInstance::messageReceived);
  SingleInstance probe(name());
  EXPECT_TRUE(probe.isRunning());
  std::thread liar([&] {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, name().toStdString().c_str(), sizeof(address.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
      const unsigned char huge[4] = {0xff, 0xff, 0xff, 0xff};
      (void)::write(fd, huge, sizeof(huge));
    }
    ::close(fd);
  });
  liar.join();
  EXPECT_TRUE(sendFromAnotherThread(u"after"_s));
  ASSERT_EQ(received.count(), 1);
  EXPECT_EQ(received.at(0).at(0).toString(), u"after"_s);
}

TEST_F(SingleInstanceTest, ANameLeftByAnAppThatDiedIsTakenOver) {
  // A socket bound and closed without being removed is what an app that crashed leaves behind.
  const std::string path = name().toStdString();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ::close(fd);
  ASSERT_TRUE(QFileInfo::exists(name()));

  SingleInstance next(name());
  EXPECT_FALSE(next.isRunning());
  QSignalSpy received(&next, &SingleInstance::messageReceived);
  EXPECT_TRUE(sendFromAnotherThread(u"open"_s));
  EXPECT_EQ(received.count(), 1);
}

TEST_F(SingleInstanceTest, AnAppTooBusyToTakeTheProbeKeepsItsName) {
  // A listener that takes no connection and whose queue is full: an app stuck for a moment.
  const std::string path = name().toStdString();
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  std::vector<int> queued;
  errno = 0;
  for (int i = 0; i < 8; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    queued.push_back(fd);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) break;
  }
  ASSERT_EQ(errno, EAGAIN) << "the queue did not fill";

  SingleInstance next(name());
  EXPECT_TRUE(next.isRunning());
  EXPECT_TRUE(QFileInfo::exists(name()));
  for (int fd : queued) ::close(fd);
  ::close(listener);
}

TEST_F(SingleInstanceTest, TheSocketIsTheOwningUsersOnly) {
  SingleInstance first(name());
  ASSERT_FALSE(first.isRunning());
  struct stat info {};
  ASSERT_EQ(::stat(name().toStdString().c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & (S_IRWXG | S_IRWXO), 0u);
  EXPECT_EQ(info.st_uid, ::getuid());
}

// A folder every user may write, as the shared temporary folder is, for a test that acts as root and
// lets another user put things there first.
class SharedFolderTest : public tolvmira::testing::GuiTest {
 protected:
  void SetUp() override {
    TOLVKIT_SKIP_UNLESS(Need::kRoot);  // another user acts in the folder
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(shared_.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(shared_.c_str(), 01777), 0);
  }
  void clearShared() const {
    for (const auto& entry : std::filesystem::directory_iterator(shared_)) std::filesystem::remove_all(entry.path());
  }
  // The name socketFolder tries first (`index` 0) and after it.
  std::string folderName(int index) const {
    const std::string base = shared_ + "/korvi-backup-" + std::to_string(::getuid());
    return index == 0 ? base : base + "-" + std::to_string(index);
  }

  TempDir dir_;
  std::string shared_ = dir_.file("shared");
};

// Listens at `path` as the user `uid` and takes `connections` connections one after the other, reading
// from each until it closes or one framed message came whole, which it answers as a running app does:
// 1 when a message came, 0 when every connection closed with nothing sent, 2 when nobody came or the
// time ran out. Plain system calls only: it runs in a forked child.
int listenAs(unsigned uid, const std::string& path, int connections) {
  return tolvkit::testing::runAsUser(uid, uid, [&] {
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Bound beside the name and moved there once listening: a launch never finds the name unserved.
    const std::string bound = path + ".new";
    std::strncpy(address.sun_path, bound.c_str(), sizeof(address.sun_path) - 1);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(listener, 4) != 0 ||
        ::rename(bound.c_str(), path.c_str()) != 0) {
      return 3;
    }
    for (int i = 0; i < connections; ++i) {
      pollfd waiting{listener, POLLIN, 0};
      if (::poll(&waiting, 1, 30000) != 1) return 2;
      const int fd = ::accept(listener, nullptr, nullptr);
      std::string got;
      char buffer[4096];
      for (;;) {
        pollfd reading{fd, POLLIN, 0};
        if (::poll(&reading, 1, 30000) != 1) return 2;
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n <= 0) break;
        got.append(buffer, static_cast<size_t>(n));
        if (got.size() < 4) continue;
        const uint32_t length = (uint32_t(uint8_t(got[0])) << 24) | (uint32_t(uint8_t(got[1])) << 16) |
                                (uint32_t(uint8_t(got[2])) << 8) | uint32_t(uint8_t(got[3]));
        if (got.size() >= 4 + size_t{length}) {
          (void)::write(fd, "\x06", 1);
          ::close(fd);
          return 1;
        }
      }
      ::close(fd);
      if (!got.empty()) return 1;
    }
    return 0;
  });
}

// A launch hands its text (here a sign-in address) to a server at the app's name only when the server
// runs as the launch's own user: a plain account that listens there first gets the launch's look and
// its connection, and nothing on either.
TEST_F(SharedFolderTest, ALaunchHandsItsTextOnlyToItsOwnUsersServer) {
  const struct {
    const char* who;
    unsigned uid;
    bool delivered;
  } cases[] = {
      {"the launch's own user", ::getuid(), true},
      {"another user", tolvkit::testing::kNobodyId, false},
  };
  const QString name = SingleInstance::serverName(QString::fromStdString(shared_), u"/Apps/Korvi"_s, ::getuid());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who);
    clearShared();
    std::atomic<int> listened{-2};
    std::thread server([&] { listened = listenAs(c.uid, name.toStdString(), 2); });
    ASSERT_TRUE(eventually([&] { return QFileInfo::exists(name) || listened != -2; }));
    SingleInstance launch(name);
    EXPECT_TRUE(launch.isRunning());
    EXPECT_EQ(launch.sendMessage(u"korvibackup://korvibackupprotocol?access_token=tok.en-secret"_s, 10000),
              c.delivered);
    server.join();
    EXPECT_EQ(listened.load(), c.delivered ? 1 : 0) << "1: the server got the text; 0: it got nothing";
  }
}

// Whatever another user put first at the name in the temporary folder (a folder, open or closed, with a
// listener at the app's name; a link to a private folder of ours; a file), and a folder of ours that others
// may enter, is passed over and left as it is: the app takes the next name, a folder of its own that no
// other user may enter, and later launches find the app there.
TEST_F(SharedFolderTest, APlantedFolderDoesNotCaptureTheApp) {
  const std::string planted = folderName(0);
  const std::string ours = dir_.file("ours");
  ASSERT_EQ(::mkdir(ours.c_str(), 0700), 0);
  const unsigned nobody = tolvkit::testing::kNobodyId;
  const QString appName = SingleInstance::serverName(QString::fromStdString(planted), u"/Apps/Korvi"_s, ::getuid());
  const auto bindThere = [appName] {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, appName.toStdString().c_str(), sizeof(address.sun_path) - 1);
    return ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 && ::listen(fd, 4) == 0;
  };
  const struct {
    const char* what;
    std::function<bool()> plant;
    bool asNobody;
  } cases[] = {
      {"another user's folder open to all",
       [&] { return ::mkdir(planted.c_str(), 0777) == 0 && ::chmod(planted.c_str(), 0777) == 0 && bindThere(); }, true},
      {"another user's private folder", [&] { return ::mkdir(planted.c_str(), 0700) == 0 && bindThere(); }, true},
      {"another user's link to a folder of ours", [&] { return ::symlink(ours.c_str(), planted.c_str()) == 0; }, true},
      {"another user's file", [&] { return static_cast<bool>(std::ofstream(planted) << "theirs"); }, true},
      {"a folder of ours that others may enter",
       [&] { return ::mkdir(planted.c_str(), 0700) == 0 && ::chmod(planted.c_str(), 0755) == 0; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    clearShared();
    // The planting child ends; a socket it bound stays as a name nobody serves, which a launch would take over.
    ASSERT_EQ(c.asNobody ? tolvkit::testing::runAsUser(nobody, nobody, [&] { return c.plant() ? 0 : 1; })
                         : (c.plant() ? 0 : 1),
              0);
    struct stat before {};
    ASSERT_EQ(::lstat(planted.c_str(), &before), 0);

    const QString folder = SingleInstance::socketFolder(QString(), QString::fromStdString(shared_));
    EXPECT_EQ(folder.toStdString(), folderName(1));
    struct stat st {};
    ASSERT_EQ(::lstat(folder.toStdString().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(SingleInstance::socketFolder(QString(), QString::fromStdString(shared_)), folder) << "a later launch";

    SingleInstance app(SingleInstance::serverName(folder, u"/Apps/Korvi"_s, ::getuid()));
    EXPECT_FALSE(app.isRunning());
    SingleInstance later(SingleInstance::serverName(
        SingleInstance::socketFolder(QString(), QString::fromStdString(shared_)), u"/Apps/Korvi"_s, ::getuid()));
    EXPECT_TRUE(later.isRunning());

    struct stat after {};
    ASSERT_EQ(::lstat(planted.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_mode, before.st_mode);
  }
  EXPECT_TRUE(std::filesystem::is_empty(ours)) << "the linked folder was entered";

  // With every name taken the app runs on without the hand-over.
  clearShared();
  std::vector<std::string> names;
  for (int i = 0; i < SingleInstance::kFolderNames; ++i) names.push_back(folderName(i));
  ASSERT_EQ(tolvkit::testing::runAsUser(nobody, nobody,
                                        [&] {
                                          for (const std::string& taken : names) {
                                            if (::mkdir(taken.c_str(), 0700) != 0) return 1;
                                          }
                                          return 0;
                                        }),
            0);
  EXPECT_EQ(SingleInstance::socketFolder(QString(), QString::fromStdString(shared_)), QString());
  SingleInstance alone{QString()};
  EXPECT_FALSE(alone.isRunning());
  EXPECT_FALSE(alone.sendMessage(u"open"_s, 1000));
}

// The runtime folder holds the socket only when it is this user's and no other user may enter it;
// otherwise the temporary folder's first name serves.
TEST_F(SharedFolderTest, TheRuntimeFolderServesOnlyWhenItIsPrivate) {
  const std::string runtime = dir_.file("runtime");
  const unsigned nobody = tolvkit::testing::kNobodyId;
  const struct {
    const char* what;
    std::function<void()> make;
    bool used;
  } cases[] = {
      {"a private folder of ours", [&] { ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0); }, true},
      {"a folder of ours others may enter",
       [&] {
         ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
         ASSERT_EQ(::chmod(runtime.c_str(), 0711), 0);
       },
       false},
      {"another user's private folder",
       [&] {
         ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
         ASSERT_EQ(::chown(runtime.c_str(), nobody, nobody), 0);
       },
       false},
      {"a link to a private folder of ours",
       [&] {
         ASSERT_EQ(::mkdir((runtime + ".real").c_str(), 0700), 0);
         ASSERT_EQ(::symlink((runtime + ".real").c_str(), runtime.c_str()), 0);
       },
       false},
      {"no folder", [] {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(runtime);
    std::filesystem::remove_all(runtime + ".real");
    c.make();
    EXPECT_EQ(
        SingleInstance::socketFolder(QString::fromStdString(runtime), QString::fromStdString(shared_)).toStdString(),
        c.used ? runtime : folderName(0));
  }
}

TEST(SingleInstanceName, OneNamePerInstalledAppAndUser) {
  const QString base =
      SingleInstance::serverName(u"/run/user/7"_s, u"/Applications/Korvi Backup.app/MacOS/Korvi Backup"_s, 7);
  EXPECT_TRUE(base.startsWith(u"/run/user/7/"_s));
  EXPECT_EQ(
      SingleInstance::serverName(u"/run/user/7"_s, u"/Applications/Korvi Backup.app/MacOS/../MacOS/Korvi Backup"_s, 7),
      base);
  EXPECT_NE(SingleInstance::serverName(u"/run/user/7"_s, u"/Users/a/Korvi Backup.app/MacOS/Korvi Backup"_s, 7), base);
  EXPECT_NE(SingleInstance::serverName(u"/run/user/7"_s, u"/Applications/Korvi Backup.app/MacOS/Korvi Backup"_s, 8),
            base);
  // A local socket path must fit in sockaddr_un even in a long runtime folder.
  EXPECT_LT(base.toUtf8().size(), 80);
}

// A look at the running app that takes 1 ms, as a real connection attempt does.
struct Looks {
  tolvkit::testing::RecordingTimeSource& clock;
  int runningFor;  // looks that still find it; -1: it never goes
  int count = 0;
  bool operator()() {
    ++count;
    clock.advanceMicros(1000);
    return runningFor < 0 || count <= runningFor;
  }
};

TEST(InstanceWait, ASecondLaunchPausesBetweenLooksAndGivesUpAfterHalfASecond) {
  tolvkit::testing::RecordingTimeSource clock;
  tolvkit::testing::ScopedTimeSource installed(clock);
  Looks looks{clock, -1};
  EXPECT_TRUE(korvi::ui::otherInstanceKeepsRunning(std::ref(looks)));
  // Each look is followed by a 10 ms pause: some 45 looks in half a second, not hundreds spinning.
  const std::vector<uint64_t> pauses = clock.sleptMillis();
  ASSERT_FALSE(pauses.empty());
  for (uint64_t pause : pauses) EXPECT_EQ(pause, 10u);
  EXPECT_EQ(pauses.size() + 1, static_cast<size_t>(looks.count));
  EXPECT_LE(looks.count, 51);
  EXPECT_GE(clock.totalSleptMicros() + static_cast<uint64_t>(looks.count) * 1000, 500000u);
}

TEST(InstanceWait, AnAppThatQuitsWhileWeLookLetsThisLaunchRun) {
  tolvkit::testing::RecordingTimeSource clock;
  tolvkit::testing::ScopedTimeSource installed(clock);
  struct Case {
    int runningFor;
    int looks;
  };
  for (const Case& c : {Case{0, 1}, Case{3, 4}}) {
    Looks looks{clock, c.runningFor};
    clock.clearSleeps();
    EXPECT_FALSE(korvi::ui::otherInstanceKeepsRunning(std::ref(looks))) << c.runningFor;
    EXPECT_EQ(looks.count, c.looks);
    EXPECT_EQ(clock.sleptMillis(), std::vector<uint64_t>(c.runningFor, 10)) << c.runningFor;
  }
}

TEST(LaunchArguments, OpenLogAnywhereAndTheFirstArgumentHandedOver) {
  struct Case {
    QStringList arguments;
    bool showLog;
    QString handOver;
  };
  const Case cases[] = {
      {{u"/Apps/Korvi Backup"_s}, false, u"open"_s},
      {{u"/Apps/Korvi Backup"_s, u"open_log"_s}, true, u"open_log"_s},
      {{u"/Apps/Korvi Backup"_s, u"-psn_0_1"_s, u"open_log"_s}, true, u"-psn_0_1"_s},
      {{u"open_log"_s}, true, u"open"_s},
      {{u"/Apps/Korvi Backup"_s, u"OPEN_LOG"_s, u"open_log "_s}, false, u"OPEN_LOG"_s},
      {{u"/Apps/Korvi Backup"_s, u"korvibackup://korvibackupprotocol?access_token=T"_s, u"x"_s},
       false,
       u"korvibackup://korvibackupprotocol?access_token=T"_s},
      {{}, false, u"open"_s},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(korvi::ui::showLogRequested(c.arguments), c.showLog) << c.arguments.join(QLatin1Char(' ')).toStdString();
    EXPECT_EQ(korvi::ui::handOverMessage(c.arguments), c.handOver) << c.arguments.join(QLatin1Char(' ')).toStdString();
  }
}

TEST(AppLanguage, SystemLocalesPickTheAppsTranslation) {
  TolvLocale locale;
  korvi::ui::installAppLanguageMap(locale);
  const std::pair<QString, QString> cases[] = {
      {u"pt_br"_s, u"ptb"_s}, {u"pt_pt"_s, u"ptg"_s}, {u"pt"_s, u"ptg"_s},    {u"pt_ao"_s, u"ptb"_s},
      {u"de_ch"_s, u"ger"_s}, {u"de"_s, u"ger"_s},    {u"fi"_s, u"enu"_s},    {u"fi_fi"_s, u"enu"_s},
      {u"fr_ca"_s, u"fre"_s}, {u"es_mx"_s, u"spn"_s}, {u"th_th"_s, u"tha"_s}, {u"en_us"_s, u"enu"_s},
      {u"ja_jp"_s, u"jpn"_s}, {u"nb_no"_s, u"nor"_s}, {u"sv_se"_s, u"sve"_s}, {u"c"_s, u"enu"_s},
  };
  for (const auto& [name, code] : cases) EXPECT_EQ(locale.getLanguageByLocale(name), code) << name.toStdString();
}

TEST(AppLanguage, TheCodesTranslationLoadsAndAMissingOneLeavesEnglish) {
  QTranslator german;
  EXPECT_TRUE(korvi::ui::loadAppTranslation(german, u"ger"_s));
  EXPECT_FALSE(german.isEmpty());
  QTranslator none;
  EXPECT_FALSE(korvi::ui::loadAppTranslation(none, u"deu"_s));
  EXPECT_TRUE(none.isEmpty());
}

class FileOpenEventFilterTest : public tolvmira::testing::GuiTest {};

TEST_F(FileOpenEventFilterTest, AnAddressGoesOutOnceAndEveryEventGoesOn) {
  korvi::ui::FileOpenEventFilter filter;
  QObject target;
  QSignalSpy urls(&filter, &korvi::ui::FileOpenEventFilter::urlOpened);
  QSignalSpy files(&filter, &korvi::ui::FileOpenEventFilter::fileOpened);

  QFileOpenEvent scheme(QUrl(u"korvibackup://korvibackupprotocol?access_token=a=b"_s));
  EXPECT_FALSE(filter.eventFilter(&target, &scheme));
  QFileOpenEvent empty{QString()};
  EXPECT_FALSE(filter.eventFilter(&target, &empty));
  QFileOpenEvent local(QStringLiteral("/tmp/a b.txt"));
  EXPECT_FALSE(filter.eventFilter(&target, &local));
  QEvent other(QEvent::User);
  EXPECT_FALSE(filter.eventFilter(&target, &other));

  ASSERT_EQ(urls.count(), 2);
  EXPECT_EQ(urls.at(0).at(0).toString(), u"korvibackup://korvibackupprotocol?access_token=a=b"_s);
  // A file name comes with its address, so it goes out as that.
  EXPECT_EQ(urls.at(1).at(0).toString(), u"file:///tmp/a b.txt"_s);
  EXPECT_EQ(files.count(), 0);
}

TEST_F(FileOpenEventFilterTest, InstalledOnTheApplicationItSeesTheSystemsEvents) {
  korvi::ui::FileOpenEventFilter filter;
  qApp->installEventFilter(&filter);
  QSignalSpy urls(&filter, &korvi::ui::FileOpenEventFilter::urlOpened);
  QFileOpenEvent scheme(QUrl(u"korvibackup://korvibackupprotocol?open_log=true"_s));
  QCoreApplication::sendEvent(qApp, &scheme);
  qApp->removeEventFilter(&filter);
  ASSERT_EQ(urls.count(), 1);
  EXPECT_EQ(urls.at(0).at(0).toString(), u"korvibackup://korvibackupprotocol?open_log=true"_s);
}

}  // namespace
