// The program "Korvi Backup" as a later launch meets a running app: it hands over its request and ends,
// whether started directly or by the desktop for an address of the app's scheme (xdg-open and the
// program's handler file in a private data folder).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QFileInfo>
#include <QtTest/QSignalSpy>

#include <tolvkit/process/sub_process.h>
#include <tolvkit/testing/eventually.h>
#include <tolvkit/testing/scoped_env.h>
#include <tolvkit/testing/temp_dir.h>

#include <korvi-ui/startup/single_instance.h>
#include <tolvmira-qt/testing/gui_environment.h>

namespace {

using korvi::ui::SingleInstance;
using tolvkit::testing::eventually;
using tolvkit::testing::ScopedEnv;
using tolvkit::testing::TempDir;

class SecondLaunchTest : public tolvmira::testing::GuiTest {
 protected:
  // The name the program looks for, as the running app of this user took it (the harness keeps a runtime
  // folder of its own for the display's programs).
  QString runningName() const {
    return SingleInstance::serverName(qEnvironmentVariable("XDG_RUNTIME_DIR"),
                                      QFileInfo(QStringLiteral(KORVI_APP_PROGRAM)).canonicalFilePath(), ::getuid());
  }
  // Runs `argv` to its end while this thread's loop serves the running app; the wait status. A launch that
  // does not end (one that took the name and runs as the app) is killed and fails the test.
  int run(const std::vector<std::string>& argv) {
    tolvkit::process::SubProcess process(argv);
    process.keepEnv(true);
    const int pid = process.forkBackground();
    process.preserve();
    std::atomic<int> status{-1};
    std::atomic<bool> done{false};
    std::thread reaper([&] {
      int raw = 0;
      status = ::waitpid(pid, &raw, 0) == pid ? raw : -1;
      done = true;
    });
    const bool ended = eventually(
        [&] {
          QCoreApplication::processEvents();
          return done.load();
        },
        std::chrono::seconds(30));
    if (!ended) ::kill(pid, SIGKILL);
    reaper.join();
    EXPECT_TRUE(ended) << argv.front() << " did not end";
    QCoreApplication::processEvents();
    return status.load();
  }

  TempDir dir_;
  ScopedEnv root_{"KORVI_PLATFORM_ROOT", dir_.file("root")};
  ScopedEnv space_{"KORVI_WORKING_SPACE", dir_.file("space")};
};

TEST_F(SecondLaunchTest, HandsOverOpenOrItsFirstArgumentAndEndsWithZero) {
  SingleInstance running(runningName());
  ASSERT_FALSE(running.isRunning());
  QSignalSpy received(&running, &SingleInstance::messageReceived);
  struct Case {
    std::vector<std::string> arguments;
    std::string handedOver;
  };
  const Case cases[] = {
      {{}, "open"},
      {{"open_log"}, "open_log"},
      {{"korvibackup://korvibackupprotocol?access_token=T1", "open_log"},
       "korvibackup://korvibackupprotocol?access_token=T1"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {KORVI_APP_PROGRAM};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    received.clear();
    const int status = run(argv);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.handedOver << ": " << status;
    ASSERT_EQ(received.count(), 1) << c.handedOver;
    EXPECT_EQ(received.at(0).at(0).toString().toStdString(), c.handedOver);
  }
}

TEST_F(SecondLaunchTest, ARunningAppThatDoesNotAnswerStillEndsTheLaunchWithZero) {
  // The name is held but nobody reads it: this thread runs the launch without serving the app.
  SingleInstance running(runningName());
  ASSERT_FALSE(running.isRunning());
  QSignalSpy received(&running, &SingleInstance::messageReceived);
  tolvkit::process::SubProcess process(std::vector<std::string>{KORVI_APP_PROGRAM, "open_log"});
  process.keepEnv(true);
  process.forkBackground();
  int status = -1;
  // The launch waits five seconds for an answer; far more means it runs as a second app.
  EXPECT_NO_THROW(status = process.wait(60000));
  if (status == -1) process.killChild();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(received.count(), 0);
}

TEST_F(SecondLaunchTest, TheDesktopStartsTheProgramForTheAppsSchemeThroughItsHandler) {
  // scripts/install-deps.sh installs it: a set-up machine has it.
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/xdg-open"))
      << "xdg-open is not installed (xdg-utils); run scripts/install-deps.sh";
  const std::filesystem::path data = dir_.file("data");
  const std::filesystem::path config = dir_.file("config");
  std::filesystem::create_directories(data / "applications");
  std::filesystem::create_directories(config);
  std::filesystem::copy_file(KORVI_APP_HANDLER, data / "applications" / "korvi-backup-handler.desktop");
  std::ofstream(config / "mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/korvibackup=korvi-backup-handler.desktop\n";
  ScopedEnv dataHome("XDG_DATA_HOME", data.string());
  ScopedEnv dataDirs("XDG_DATA_DIRS", data.string());
  ScopedEnv configHome("XDG_CONFIG_HOME", config.string());
  ScopedEnv desktop("XDG_CURRENT_DESKTOP", std::nullopt);
  ScopedEnv session("DESKTOP_SESSION", std::nullopt);
  ScopedEnv browser("BROWSER", std::nullopt);

  SingleInstance running(runningName());
  ASSERT_FALSE(running.isRunning());
  QSignalSpy received(&running, &SingleInstance::messageReceived);
  const std::string address = "korvibackup://korvibackupprotocol?access_token=a.b_c-d";
  const int status = run({"/usr/bin/xdg-open", address});
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(eventually([&] {
    QCoreApplication::processEvents();
    return received.count() > 0;
  }));
  ASSERT_EQ(received.count(), 1);
  EXPECT_EQ(received.at(0).at(0).toString().toStdString(), address);
}

}  // namespace
