#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <korvi-daemon/platform/app_launcher.h>
#include <korvi-daemon/platform/notification_center.h>
#include <korvi-daemon/utility/notify_log.h>
#include <korvi-daemon/utility/user_log_folder.h>

#include <tolvkit/process/sub_process.h>
#include <tolvkit/testing/eventually.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/macos_standin.h>
#include <tolvkit/testing/scoped_env.h>
#include <tolvkit/testing/temp_dir.h>

#include "action_handler.h"
#include "noti_sender.h"

namespace {

using korvi::kNotifierBundle;
using korvi::notifier::kNotifierBundleId;
using tolvkit::testing::eventually;
using tolvkit::testing::readFile;
using tolvkit::testing::ScopedEnv;
using tolvkit::testing::TempDir;

using Args = std::vector<std::string>;

// The built notifier installed in the stand-in Mac at its bundle's place; the world's desktop records
// every address opened (xdg-open).
class NotifierClickTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string program = Platform::applicationProgram(kNotifierBundle);
    std::filesystem::create_directories(std::filesystem::path(program).parent_path());
    std::filesystem::copy_file(KORVI_NOTIFIER_PROGRAM, program);
    std::filesystem::create_directories(ws_.path() + "/log");
    ASSERT_TRUE(korvi::user_log::prepare(ws_.path() + "/log", ::geteuid()));  // as the daemon makes it
  }

  static int run(const std::string& program, const Args& args) {
    Args argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    tolvkit::process::SubProcess process(argv);
    // The child needs this environment: KORVI_WORKING_SPACE leads it to the log folder the test
    // reads.
    process.keepEnv(true);
    const int status = process.call();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Posts one notification of `actionType` with `site` (the notifier quits after posting).
  void post(const std::string& site, const std::string& actionType) {
    ASSERT_EQ(run(KORVI_NOTIFIER_PROGRAM, {"1", site, "1", "Title", "Body", "Button", actionType}), 0);
  }

  // True while a notifier waits for clicks.
  static bool notifierRuns() {
    // Probes the lock beside the notification store: if the exclusive lock cannot be had at once,
    // a notifier holds it. O_CREAT lets the probe work before any notifier has run, and closing
    // the descriptor gives up a lock the probe itself obtained.
    const int fd = ::open((Platform::notificationStorePath(kNotifierBundleId) + ".running").c_str(),
                          O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return held;
  }

  std::vector<std::string> opened() const {
    std::vector<std::string> addresses;
    for (const auto& call : mac_.calls()) {
      if (call.argv.front() == "xdg-open" && call.argv.size() == 2) addresses.push_back(call.argv[1]);
    }
    return addresses;
  }

  std::string log() const { return readFile(korvi::notify_log::path(ws_.path() + "/log")); }

  static size_t occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }

  // Clicks the delivered `identifier` (its button `action` when not empty) and waits until the notifier
  // the click started has handled it and ended.
  void click(const std::string& identifier, const std::string& action = "") {
    // The log still holds the lines of earlier clicks, so the wait below is for one more than this
    // count.
    const size_t before = occurrences(log(), "] catID: ");
    Args args{identifier};
    if (!action.empty()) args.push_back(action);
    ASSERT_EQ(run(KORVI_CLICK_PROGRAM, args), 0);
    ASSERT_TRUE(eventually([&] { return occurrences(log(), "] catID: ") == before + 1; })) << log();
    // The log line is written before the target is opened, so it does not show that the click is
    // finished; the released lock shows that the notifier has ended. The recorded opening may
    // still come later, which is why callers wait for opened() as well.
    ASSERT_TRUE(eventually([&] { return !notifierRuns(); }));
  }

  tolvkit::testing::MacosStandin mac_;
  TempDir ws_;
  // Declared after ws_, because members are built in this order and it needs the folder's path.
  ScopedEnv workingSpace_{"KORVI_WORKING_SPACE", ws_.path()};
};

TEST_F(NotifierClickTest, EachKindOpensItsTargetAndTheNotifierEnds) {
  // The site is joined to the page as it stands, so the last row's trailing slash gives a double
  // slash in the address.
  const struct {
    std::string site;
    const char* type;
    const char* identifier;
    const char* action;  // "" for a click on the notification itself
    std::string opened;
  } cases[] = {
      {"https://c.test", "2", "Policy", "", "https://c.test/on-premises/policy"},
      {"https://c.test", "2", "Policy", "Policy", "https://c.test/on-premises/policy"},
      {"https://c.test", "4", "Device", "", "https://c.test/on-premises/endpoint"},
      {"https://c.test", "3", "Agent", "", korvi::notifier::kAgentLogAddress},
      {"https://c.test", "5", "FDA", "FDA", korvi::notifier::kFullDiskAccessPane},
      {"https://c.test", "6", "KbKext", "", korvi::notifier::kKernelExtensionHelp},
      {"https://c.test/", "4", "Device", "", "https://c.test//on-premises/endpoint"},
  };
  for (const auto& c : cases) {
    mac_.clearCalls();
    post(c.site, c.type);
    click(c.identifier, c.action);
    const std::string action = *c.action ? c.action : Platform::kDefaultNotificationAction;
    EXPECT_NE(
        log().find("] catID: " + std::string(c.identifier) + ", actID: " + action + ", content arg: " + c.site + "\n"),
        std::string::npos)
        << log();
    ASSERT_TRUE(eventually([&] { return !opened().empty(); })) << c.identifier;
    EXPECT_EQ(opened(), (std::vector<std::string>{c.opened})) << c.identifier;
  }
  EXPECT_EQ(occurrences(log(), "] openAgentLog\n"), 1u) << log();
}

// The site path comes from the service: only a web page is opened from it.
TEST_F(NotifierClickTest, ASitePathThatIsNoWebAddressOpensNothing) {
  for (const char* site :
       {"file:///etc/passwd", "korvibackup://korvibackupprotocol?x=", "", "https://", "https://c.test\n/evil"}) {
    post(site, "2");
    click("Policy");
    EXPECT_NE(log().find("] not a web address, not opened: " + std::string(site) + "/on-premises/policy\n"),
              std::string::npos)
        << log();
  }
  // Something opened shows in the call log; a last web address proves it is read.
  post("https://c.test", "4");
  click("Device");
  ASSERT_TRUE(eventually([&] { return !opened().empty(); }));
  // Calls were not cleared in the loop, so a single address here also proves that none of the
  // sites above was opened.
  EXPECT_EQ(opened(), (std::vector<std::string>{"https://c.test/on-premises/endpoint"}));
}

// Started without arguments the notifier posts nothing and stays; a click finds it running, is not
// started again, and ends it.
TEST_F(NotifierClickTest, ANotifierStartedWithoutArgumentsWaitsForTheClick) {
  post("https://c.test", "5");
  tolvkit::process::SubProcess waiting({KORVI_NOTIFIER_PROGRAM});
  waiting.keepEnv(true);
  waiting.forkBackground();
  // The click has to wait for the lock to be held; before that it would find no running notifier.
  ASSERT_TRUE(eventually([] { return notifierRuns(); }));
  ASSERT_EQ(run(KORVI_CLICK_PROGRAM, {"FDA"}), 0);
  ASSERT_TRUE(eventually([] { return !notifierRuns(); }));
  const int status = waiting.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(occurrences(log(), "] catID: FDA, actID: "), 1u) << log();
  ASSERT_TRUE(eventually([&] { return !opened().empty(); }));
  EXPECT_EQ(opened(), (std::vector<std::string>{korvi::notifier::kFullDiskAccessPane}));
  EXPECT_TRUE(std::filesystem::exists(Platform::notificationStorePath(kNotifierBundleId)));
}

TEST_F(NotifierClickTest, AClickOnNothingDeliveredIsRefused) {
  // Exit status 1 means that no such notification was delivered, 2 that no identifier was given;
  // neither call leaves a notifier running.
  EXPECT_EQ(run(KORVI_CLICK_PROGRAM, {"Policy"}), 1);
  EXPECT_EQ(run(KORVI_CLICK_PROGRAM, {}), 2);
  EXPECT_FALSE(notifierRuns());
}

}  // namespace
