#include <korvi-ui/testing/desktop_test.h>

#include <filesystem>
#include <vector>

#include <QtWidgets/QWidget>

namespace korvi::ui::testing {

DesktopWorld::DesktopWorld(const BeforeStart& beforeStart)
    : mac_(std::make_unique<tolvkit::testing::MacosStandin>()), folders_(korvi::testing::DaemonRun::foldersIn(root_)) {
  tolvkit::testing::CloudStandin::Options options;
  options.certHosts = {"127.0.0.1", kServiceHost};
  cloud_ = std::make_unique<tolvkit::testing::CloudStandin>(options);
  std::filesystem::create_directories(folders_.resources);
  std::filesystem::create_directories(folders_.workingSpace);
  std::filesystem::copy_file(cloud_->caFile(), folders_.resources + "/certs.pem");
  if (beforeStart) beforeStart(folders_);
  // Started while the world's environment is in place, which the daemon keeps for its life.
  daemon_ = std::make_unique<korvi::testing::DaemonRun>(
      KORVI_DAEMON_PROGRAM, folders_, std::vector<std::string>{"--connect-to", cloud_->connectTo(kServiceHost)});
  serving_ = daemon_->awaitServing();
}

DesktopWorld::~DesktopWorld() {
  // The daemon first: it may be talking to the cloud and the world's tools.
  daemon_.reset();
  cloud_.reset();
}

DesktopWorld* DesktopTest::world_ = nullptr;

// Without a world (its start threw, which the suite reports) the settings lead nowhere.
DesktopTest::DesktopTest()
    : daemonSocket_("KORVI_DAEMON_SOCKET", world_ ? world_->folders().socket : dir_.file("no-daemon.sock")),
      workingSpace_("KORVI_WORKING_SPACE", world_ ? world_->folders().workingSpace : dir_.path()),
      uiSocket_("KORVI_UI_SOCKET", dir_.file("ui.sock")) {}

void DesktopTest::SetUpTestSuite() { world_ = new DesktopWorld(); }

void DesktopTest::SetUpTestSuiteWith(const DesktopWorld::BeforeStart& beforeStart) {
  world_ = new DesktopWorld(beforeStart);
}

void DesktopTest::TearDownTestSuite() {
  delete world_;
  world_ = nullptr;
}

void DesktopTest::SetUp() {
  GuiTest::SetUp();
  ASSERT_NE(world_, nullptr) << "the desktop world did not start";
  ASSERT_TRUE(world_->serving()) << world_->daemonOutput();
}

QImage DesktopTest::screenshot(QWidget& widget, const QString& step) const {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const QString name =
      QString::fromStdString(std::string(test->test_suite_name()) + "." + test->name()) + QStringLiteral("-") + step;
  return tolvmira::testing::GuiEnvironment::get().grabToArtifact(widget, name);
}

}  // namespace korvi::ui::testing
