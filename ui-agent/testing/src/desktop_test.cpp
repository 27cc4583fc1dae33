#include <korvi-ui/testing/desktop_test.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include <QtWidgets/QWidget>

#include <korvi-daemon/protocol/api.h>
#include <korvi-daemon/protocol/api_service.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/installed_tree.h>

namespace korvi::ui::testing {

namespace {

// The service's hosts of `zones` as the daemon builds their addresses on the production site.
std::vector<std::string> zoneHosts(const std::vector<std::string>& zones) {
  std::vector<std::string> hosts;
  for (const std::string& zone : zones) {
    const Korvi::UrlInfo urls = Korvi::prepareUrlInfo(Korvi::Site::Production, zone);
    for (const std::string& url : {urls.baseUrl, urls.authUrl, urls.encryptionKeyUrl}) {
      hosts.push_back(url.substr(url.find("://") + 3));
    }
  }
  return hosts;
}

// Where the install rules put the bundles, below a platform root.
constexpr const char* kAppBundle = "/Applications/Korvi Backup.app/Contents";
constexpr const char* kDaemonBundle = "/Applications/Korvi Backup.app/Contents/Korvi Backup Daemon.app/Contents";
constexpr const char* kInstallerWorkingSpace = "/Library/Tolvern/Korvi Backup";

}  // namespace

DesktopWorld::DesktopWorld(const std::function<void(DesktopWorld&)>& beforeDaemon,
                           const std::vector<std::string>& zones, Daemon daemon, const std::string& keptFolder)
    : mac_(keptFolder.empty() ? std::make_unique<tolvkit::testing::MacosStandin>()
                              : std::make_unique<tolvkit::testing::MacosStandin>("basic", keptMacFolder(keptFolder))),
      folders_(korvi::testing::DaemonRun::foldersIn(root_)) {
  std::string program = KORVI_DAEMON_PROGRAM;
  if (daemon == Daemon::kInstalled) {
    tolvkit::testing::installComponents(mac_->root(), {"daemon", "relay", "notifier", "kext", "app", "markers"});
    folders_.workingSpace = mac_->root() + kInstallerWorkingSpace;
    folders_.resources = mac_->root() + kDaemonBundle + "/Resources";
    program = mac_->root() + kDaemonBundle + "/MacOS/korvibackupdaemon";
    appProgram_ = mac_->root() + kAppBundle + "/MacOS/Korvi Backup";
  }
  std::vector<std::string> hosts = zoneHosts(zones);
  // The list holds the service host even without zones, and serves twice: for the certificate's
  // names and for the daemon's --connect-to arguments. The loopback address below goes into the
  // certificate alone.
  hosts.insert(hosts.begin(), kServiceHost);
  tolvkit::testing::CloudStandin::Options options;
  options.certHosts = hosts;
  options.certHosts.insert(options.certHosts.begin(), "127.0.0.1");
  if (!keptFolder.empty()) options.keptFolder = keptFolder + "/service";
  cloud_ = std::make_unique<tolvkit::testing::CloudStandin>(options);
  std::filesystem::create_directories(folders_.resources);
  std::filesystem::create_directories(folders_.workingSpace);
  if (daemon == Daemon::kInstalled) {
    std::ofstream(folders_.resources + "/certs.pem", std::ios::app) << tolvkit::testing::readFile(cloud_->caFile());
  } else {
    std::filesystem::copy_file(cloud_->caFile(), folders_.resources + "/certs.pem");
  }
  // The Mac, the cloud and the folders stand by now, but daemon_ is still null: the hook may
  // change what the daemon will find, not talk to it.
  if (beforeDaemon) beforeDaemon(*this);
  // Started while the world's environment is in place, which the daemon keeps for its life.
  std::vector<std::string> args;
  for (const std::string& host : hosts) {
    args.push_back("--connect-to");
    args.push_back(cloud_->connectTo(host));
  }
  daemon_ = std::make_unique<korvi::testing::DaemonRun>(program, folders_, args);
  // A daemon that does not serve throws nothing here; SetUp reads the result and shows the
  // daemon's output.
  serving_ = daemon_->awaitServing();
}

DesktopWorld::~DesktopWorld() {
  // The daemon first: it may be talking to the cloud and the world's tools.
  daemon_.reset();
  cloud_.reset();
}

void DesktopWorld::logIn(const RunAsUser& user) {
  mac_->setConsoleUser(user.uid, user.gid);
  // Execute without read lets the console user reach a known path below the folder, but not list
  // it.
  std::filesystem::permissions(root_.path(), std::filesystem::perms::others_exec, std::filesystem::perm_options::add);
}

DesktopWorld* DesktopTest::world_ = nullptr;

// Without a world (its start threw, which the suite reports) the settings lead nowhere.
DesktopTest::DesktopTest()
    : daemonSocket_("KORVI_DAEMON_SOCKET", world_ ? world_->folders().socket : dir_.file("no-daemon.sock")),
      workingSpace_("KORVI_WORKING_SPACE", world_ ? world_->folders().workingSpace : dir_.path()),
      uiSocket_("KORVI_UI_SOCKET", dir_.file("ui.sock")) {}

void DesktopTest::SetUpTestSuite() { startWorld({}); }

void DesktopTest::startWorld(const std::function<void(DesktopWorld&)>& beforeDaemon,
                             const std::vector<std::string>& zones) {
  // Assigned only once the constructor has returned, so a throw leaves the pointer null.
  world_ = new DesktopWorld(beforeDaemon, zones);
}

void DesktopTest::TearDownTestSuite() {
  delete world_;
  world_ = nullptr;
}

void DesktopTest::SetUp() {
  GuiTest::SetUp();
  // A failed ASSERT leaves SetUp at once, so the next line never follows a null pointer.
  ASSERT_NE(world_, nullptr) << "the desktop world did not start";
  ASSERT_TRUE(world_->serving()) << world_->daemonOutput();
}

QImage DesktopTest::screenshot(QWidget& widget, const QString& step) const {
  // Null outside a running test, so a screenshot belongs inside one. Step "open" of test B in
  // suite A is named "A.B-open".
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const QString name =
      QString::fromStdString(std::string(test->test_suite_name()) + "." + test->name()) + QStringLiteral("-") + step;
  return tolvmira::testing::GuiEnvironment::get().grabToArtifact(widget, name);
}

}  // namespace korvi::ui::testing
