#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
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
