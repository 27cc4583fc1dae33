#include <korvi-daemon/platform/mac_event_monitor.h>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <json/value.h>

#include <korvi-daemon/mac-utils/command.h>
#include <korvi-daemon/mac-utils/executor.h>
#include <tolvkit/testing/eventually.h>
#include <tolvkit/testing/machine_needs.h>
#include <tolvkit/testing/macos_standin.h>
#include <tolvkit/testing/other_user.h>
#include <tolvkit/testing/recording_time_source.h>

#include <korvi-daemon/testing/log_capture.h>

namespace {

using Platform::MacEventMonitor;

constexpr uint64_t kSecond = 1000000;

// A monitor of the test's own over the real sockets below the stand-in world's platform root; the
// world's notifyutil and powermessage post to it as root. Its steady clock is the recorded one.
class MacEventMonitorTest : public ::testing::Test {
 protected:
  // The monitor hears root only: the notifications and power messages the tests post come from root, as the
  // system's do, and the test of other senders runs one as another user.
  void SetUp() override { TOLVKIT_SKIP_UNLESS(Need::kRoot); }
  // Also runs for a monitor that was never started or is already shut down, when deinitialize
  // finds nothing to stop or join.
  void TearDown() override { monitor_.deinitialize(); }

  void post(const std::string& name) {
    const CmdResult result = Executor().executeCmd(Command::program({"notifyutil", "-p", name}), 1, 0, true, false);
    ASSERT_EQ(result.exitCode, 0) << result.output;
  }
  // Posts `name` and waits until the monitor has taken it (its count-th such notification).
  void postAndWait(const std::string& name, size_t count) {
    // The monitor logs the awaited line after it has recorded the event, so once it is seen a
    // check call finds the event.
    post(name);
    ASSERT_TRUE(tolvkit::testing::eventually([&] { return log_.count("notification '" + name + "'") >= count; }))
        << log_.text();
  }
  CmdResult powerMessage(const std::string& value) {
    return Executor().executeCmd(Command::program({"powermessage", value}), 1, 0, true, false);
  }
  // Sets the world's power source: a type, or null for none.
  void setPowerSource(const Json::Value& source) {
    Json::Value world = mac_.world();
    world["power"]["source"] = source;
    mac_.setWorld(world);
  }
  // Battery power makes the sleep visible: on it proceedBackup turns false as soon as isSleeping_
  // is set. The tool's return is not enough, because the monitor allows the sleep before it sets
  // the flag.
  void sleepAndWait() {
    setPowerSource("Battery Power");
    ASSERT_EQ(powerMessage("0xE0000280").exitCode, 0);
    ASSERT_TRUE(tolvkit::testing::eventually([&] { return !monitor_.proceedBackup(); }));
  }
  std::string socketPath(const char* name) const { return mac_.root() + "/var/run/" + name; }

  tolvkit::testing::MacosStandin mac_;
  tolvkit::testing::RecordingTimeSource clock_;
  tolvkit::testing::ScopedTimeSource installed_{clock_};
  korvi::testing::LogCapture log_;
  MacEventMonitor monitor_;
};

TEST_F(MacEventMonitorTest, ALogoutIsReportedOnceMoreThanFifteenSecondsAfterItsFirstNotification) {
  ASSERT_TRUE(monitor_.initialize());
  postAndWait(MacEventMonitor::kLogoutNotification, 1);
  struct Poll {
    uint64_t advance;
    bool reported;
  };
  // The first four polls fall 5, 10, 15 and 15.001 seconds after the notification. Exactly 15 is
  // still too early, 15.001 is reported, and the last two polls show that the report used the
  // event up.
  for (const Poll& p : {Poll{5 * kSecond, false}, Poll{5 * kSecond, false}, Poll{5 * kSecond, false}, Poll{1000, true},
                        Poll{0, false}, Poll{60 * kSecond, false}}) {
    clock_.advanceMicros(p.advance);
    EXPECT_EQ(monitor_.checkLogoutEvent(), p.reported) << "at +" << p.advance;
  }

  // A second notification before the first is reported keeps the first one's time.
  postAndWait(MacEventMonitor::kLogoutNotification, 2);
  // The check below comes 15.001 s after notification 2 but only 5.001 s after notification 3; had
  // the third one restarted the delay, nothing would be reported yet.
  clock_.advanceMicros(10 * kSecond);
  postAndWait(MacEventMonitor::kLogoutNotification, 3);
  clock_.advanceMicros(5 * kSecond + 1000);
  EXPECT_TRUE(monitor_.checkLogoutEvent());
  EXPECT_FALSE(monitor_.checkLogoutEvent());
  EXPECT_FALSE(monitor_.checkLoginEvent());
  EXPECT_FALSE(monitor_.checkScreenLockEvent());
}

TEST_F(MacEventMonitorTest, ALogInIsReportedOncePerNotification) {
  ASSERT_TRUE(monitor_.initialize());
  EXPECT_FALSE(monitor_.checkLoginEvent());
  for (size_t n = 1; n <= 2; ++n) {
    postAndWait(MacEventMonitor::kLoginNotification, n);
    EXPECT_TRUE(monitor_.checkLoginEvent());
    EXPECT_FALSE(monitor_.checkLoginEvent());
  }
  EXPECT_FALSE(monitor_.checkLogoutEvent());
}

TEST_F(MacEventMonitorTest, ALockWhileAsleepIsNotReportedAndTheWakeDropsIt) {
  ASSERT_TRUE(monitor_.initialize());
  postAndWait(MacEventMonitor::kScreenLockedNotification, 1);
  EXPECT_TRUE(monitor_.checkScreenLockEvent());
  EXPECT_FALSE(monitor_.checkScreenLockEvent());

  sleepAndWait();
  postAndWait(MacEventMonitor::kScreenLockedNotification, 2);
  EXPECT_FALSE(monitor_.checkScreenLockEvent());
  EXPECT_FALSE(monitor_.checkScreenLockEvent());
  ASSERT_EQ(powerMessage("0xE0000300").exitCode, 0);
  // The wake clears the sleep and the lock flag under one lock, so once proceedBackup is true on
  // battery power the screen lock is already forgotten.
  ASSERT_TRUE(tolvkit::testing::eventually([&] { return monitor_.proceedBackup(); }));
  EXPECT_FALSE(monitor_.checkScreenLockEvent()) << "the wake forgot the lock";

  postAndWait(MacEventMonitor::kScreenLockedNotification, 3);
  EXPECT_TRUE(monitor_.checkScreenLockEvent());
}

// A task waits while the Mac sleeps on battery, or sleeps with no power-source information.
TEST_F(MacEventMonitorTest, ProceedBackupByPowerSourceAndSleep) {
  ASSERT_TRUE(monitor_.initialize());
  struct Case {
    Json::Value source;
    bool awake;
    bool asleep;
  };
  // Only AC power lets work go on during a sleep; a null source gives no type, and the answer then
  // follows the sleep flag.
  const Case cases[] = {{"Battery Power", true, false}, {"AC Power", true, true}, {Json::Value(), true, false}};
  for (const Case& c : cases) {
    setPowerSource(c.source);
    EXPECT_EQ(monitor_.proceedBackup(), c.awake) << c.source.toStyledString();
  }
  sleepAndWait();
  for (const Case& c : cases) {
    setPowerSource(c.source);
    EXPECT_EQ(monitor_.proceedBackup(), c.asleep) << c.source.toStyledString();
  }
  // The null source is asked about once awake and once asleep.
  EXPECT_EQ(log_.count("No power source info available"), 2u);
}

TEST_F(MacEventMonitorTest, SleepsAreAllowedAndEveryMessageLogged) {
  ASSERT_TRUE(monitor_.initialize());
  struct Case {
    const char* value;
    const char* line;
    const char* output;  // the tool's: "allowed" when the monitor answered
  };
  for (const Case& c : {
           Case{"0xE0000270", "kIOMessageCanSystemSleep", "allowed\n"},
           Case{"0xE0000280", "kIOMessageSystemWillSleep", "allowed\n"},
           Case{"0xE0000300", "kIOMessageSystemHasPoweredOn", ""},
           Case{"0xE0000250", "kIOMessageSystemWillPowerOff", ""},
           Case{"0xE0000310", "kIOMessageSystemWillRestart", ""},
           Case{"0xE0000999", "PowerChanged unknown message E0000999\n", ""},
       }) {
    const CmdResult result = powerMessage(c.value);
    EXPECT_EQ(result.exitCode, 0) << c.value << ": " << result.output;
    EXPECT_EQ(result.output, c.output) << c.value;
    EXPECT_TRUE(tolvkit::testing::eventually([&] { return log_.contains(c.line); })) << c.value;
  }
  const Json::Value allowed = mac_.world()["power"]["allowed"];
  ASSERT_EQ(allowed.size(), 2u) << allowed.toStyledString();
  EXPECT_EQ(allowed[0]["message"].asString(), "E0000270");
  EXPECT_EQ(allowed[1]["message"].asString(), "E0000280");
}

TEST_F(MacEventMonitorTest, ARefusedRegistrationEndsInitializeAfterOnePauseAndNoEventIsReported) {
  Json::Value world = mac_.world();
  Json::Value fault;
  fault["call"] = "IORegisterForSystemPower";
  // Used up by the first initialize, so the one after deinitialize can register. No "errno" is
  // given, so the fault sets EIO.
  fault["times"] = 1;
  world["faults"].append(fault);
  mac_.setWorld(world);
  // The pause ends only once the monitor thread has failed: one pause is all initialize needs, none
  // when the thread has failed before initialize first looks.
  std::vector<uint64_t> pauses;
  const std::thread::id caller = std::this_thread::get_id();
  clock_.setSleepHook([&](uint64_t micros) {
    // The hook may be called from other threads as well; only initialize's own 300 ms pause,
    // 300000 microseconds, counts.
    if (std::this_thread::get_id() != caller || micros != 300000) return;
    pauses.push_back(micros);
    // failed_ is set before this line is logged, so when the pause ends initialize sees the
    // failure and stops polling.
    EXPECT_TRUE(tolvkit::testing::eventually([&] { return log_.contains("IORegisterForSystemPower failed"); }));
  });
  EXPECT_FALSE(monitor_.initialize());
  // The hook refers to locals of this test and must not stay in the clock, which outlives them.
  clock_.setSleepHook({});
  EXPECT_LE(pauses.size(), 1u) << "initialize went on polling after the thread had failed";
  for (const char* name : {MacEventMonitor::kLogoutNotification, MacEventMonitor::kLoginNotification,
                           MacEventMonitor::kScreenLockedNotification}) {
    post(name);
  }
  // Past the 15-second delay, so a log-out taken by mistake would show.
  clock_.advanceMicros(20 * kSecond);
  EXPECT_FALSE(monitor_.checkLogoutEvent());
  EXPECT_FALSE(monitor_.checkLoginEvent());
  EXPECT_FALSE(monitor_.checkScreenLockEvent());
  EXPECT_FALSE(monitor_.initialize()) << "a failed monitor waits for deinitialize";

  // deinitialize joins the ended thread; a new initialize listens again.
  monitor_.deinitialize();
  EXPECT_FALSE(std::filesystem::exists(socketPath("korvi-notify.sock")));
  ASSERT_TRUE(monitor_.initialize());
  // Still the first logged log-in: the one posted to the failed monitor was never handled.
  postAndWait(MacEventMonitor::kLoginNotification, 1);
  EXPECT_TRUE(monitor_.checkLoginEvent());
}

TEST_F(MacEventMonitorTest, DeinitializeForgetsEventsAndANewInitializeListens) {
  ASSERT_TRUE(monitor_.initialize());
  EXPECT_TRUE(monitor_.initialize()) << "a running monitor stays as it is";
  postAndWait(MacEventMonitor::kLoginNotification, 1);
  postAndWait(MacEventMonitor::kScreenLockedNotification, 1);
  monitor_.deinitialize();
  // deinitialize has joined the thread, so its last line is there without waiting.
  EXPECT_TRUE(log_.contains("monitor runloop stop"));
  EXPECT_FALSE(std::filesystem::exists(socketPath("korvi-power.sock")));
  ASSERT_TRUE(monitor_.initialize());
  EXPECT_FALSE(monitor_.checkLoginEvent());
  EXPECT_FALSE(monitor_.checkScreenLockEvent());
  // The count is 2 because the log still holds the line from before the restart.
  postAndWait(MacEventMonitor::kLoginNotification, 2);
  EXPECT_TRUE(monitor_.checkLoginEvent());
}

// Only root is heard: another user can neither reach the sockets nor, with a descriptor root
// opened for it, fake a log-in or a sleep.
TEST_F(MacEventMonitorTest, AnUnprivilegedSenderIsNeverHeard) {
  ASSERT_TRUE(monitor_.initialize());
  setPowerSource("Battery Power");
  struct Case {
    const char* socket;
    std::string datagram;
  };
  // The datagrams are well formed, a log-in name and the will-sleep message with id 7, so it is
  // the sender alone that gets them refused.
  for (const Case& c :
       {Case{"korvi-notify.sock", MacEventMonitor::kLoginNotification}, Case{"korvi-power.sock", "E0000280 7"}}) {
    SCOPED_TRACE(c.socket);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socketPath(c.socket);
    ASSERT_LT(path.size(), sizeof(address.sun_path));
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // Counted on each pass, since the first socket's warning would otherwise satisfy the second
    // wait.
    const size_t dropped = log_.count("dropped: only root is heard");

    // The unprivileged process addresses the socket file itself and is stopped by its permissions.
    const int refused = tolvkit::testing::runAsNobody([&] {
      const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
      const bool sent = ::sendto(fd, c.datagram.data(), c.datagram.size(), 0, reinterpret_cast<sockaddr*>(&address),
                                 sizeof(address)) >= 0;
      return sent ? 0 : errno;
    });
    EXPECT_EQ(refused, EACCES);

    // Root connects, and the permission check on the socket file is made here; the other user's
    // process then sends on the inherited descriptor without a further one. What gives it away is
    // the uid 65534 attached to the datagram.
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(
        tolvkit::testing::runAsNobody([&] {
          return ::send(fd, c.datagram.data(), c.datagram.size(), 0) == static_cast<ssize_t>(c.datagram.size()) ? 0 : 1;
        }),
        0);
    ::close(fd);
    EXPECT_TRUE(tolvkit::testing::eventually([&] { return log_.count("dropped: only root is heard") > dropped; }))
        << log_.text();
    EXPECT_TRUE(log_.contains("message from uid 65534 dropped"));
  }
  EXPECT_FALSE(monitor_.checkLoginEvent());
  EXPECT_TRUE(monitor_.proceedBackup()) << "no sleep was heard";
  // The dropped datagrams must not have stopped the loop: a genuine one from root still arrives.
  postAndWait(MacEventMonitor::kLoginNotification, 1);
  EXPECT_TRUE(monitor_.checkLoginEvent());
}

}  // namespace
