#include <korvi-ui-common/privilege-wizard/privilege_wizard.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include <QtCore/QThread>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>

#include <korvi-kext/testing/standin_extension.h>
#include <korvi-ui-common/privilege-wizard/privilege_pages.h>
#include <korvi-ui-common/privilege-wizard/secure_token_ask_widget.h>
#include <korvi-ui/link/global_connecter.h>
#include <korvi-ui/link/service_communicator.h>
#include <korvi-ui/testing/desktop_test.h>
#include <korvi-ui/testing/withheld_permissions.h>
#include <tolvkit/testing/eventually.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/scoped_env.h>
#include <tolvkit/testing/temp_dir.h>
#include <tolvmira-qt/controls/box_shadow_wrapper.h>
#include <tolvmira-qt/controls/tolv_button.h>

#include "wizard_test_fixture.h"

namespace korvi::ui {
namespace {

using testing::DesktopWorld;
using tolvkit::testing::eventually;

// Waits, turning the event loop, until `condition` holds.
template <class Condition>
bool settles(Condition condition) {
  return eventually([&] {
    QTest::qWait(20);
    return condition();
  });
}

// A signed-in Apple-silicon Mac on macOS 13 that has none of the permissions yet: no Full Disk Access row in
// its privacy database, a boot policy refusing other developers' extensions, no hidden user's password
// file. The service-control program is the test-support stand-in; the extension bundle holds the built
// device host, which the daemon loads at start-up.
class PrivilegeDaemonTest : public testing::DesktopTest {
 protected:
  static void SetUpTestSuite() {
    folder_ = new tolvkit::testing::TempDir();
    controlEnv_ = new tolvkit::testing::ScopedEnv("KORVI_SERVICECTRL_DIR", folder_->file("control"));
    startWorld(prepareMac);
  }
  static void TearDownTestSuite() {
    // The host goes while the world whose tools unload it is still there.
    extension_.reset();
    DesktopTest::TearDownTestSuite();
    delete controlEnv_;
    delete folder_;
  }

  static void prepareMac(DesktopWorld& world) {
    tolvkit::testing::MacosStandin& mac = world.mac();
    Json::Value facts = mac.world();
    facts["system"]["os_version"] = "13.4.1";
    facts["boot"]["kexts"] = "Disabled";
    mac.setWorld(facts);
    testing::withholdPermissions(world, folder_->file("control"));
    extension_ = testing::installExtension(world, folder_->file("host"), hostReason_);
    // Signed in: start-up prepares and loads the extension.
    tolvkit::testing::writeFile(world.folders().workingSpace + "/authCheck", "");
  }

  void SetUp() override {
    DesktopTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(resources_.isValid());
    testing::setUpWizardServices(resources_.path());
    link_ = new ServiceCommunicator();
    link_->moveToThread(&linkThread_);
    QObject::connect(&linkThread_, &QThread::finished, link_, &QObject::deleteLater);
    linkThread_.start();
  }
  void TearDown() override {
    linkThread_.quit();
    linkThread_.wait();
    DesktopTest::TearDown();
  }

  // What the service-control program was asked, one line a run.
  static std::string controlRuns() {
    const std::string calls = folder_->file("control/calls.jsonl");
    return std::filesystem::exists(calls) ? tolvkit::testing::readFile(calls) : std::string();
  }

  static tolvkit::testing::TempDir* folder_;
  static tolvkit::testing::ScopedEnv* controlEnv_;
  static std::shared_ptr<korvi::kext::testing::StandinExtension> extension_;
  static std::string hostReason_;
  QTemporaryDir resources_;
  QThread linkThread_;
  ServiceCommunicator* link_ = nullptr;
};

tolvkit::testing::TempDir* PrivilegeDaemonTest::folder_ = nullptr;
tolvkit::testing::ScopedEnv* PrivilegeDaemonTest::controlEnv_ = nullptr;
std::shared_ptr<korvi::kext::testing::StandinExtension> PrivilegeDaemonTest::extension_;
std::string PrivilegeDaemonTest::hostReason_;

// The user grants each permission in turn; the wizard follows what the daemon finds on the Mac.
TEST_F(PrivilegeDaemonTest, TheWizardFollowsTheDaemonAsEachPermissionIsGranted) {
  PrivilegeWizard wizard;
  QSignalSpy complete(&wizard, &PrivilegeWizard::sigIsComplete);
  wizard.init();
  ASSERT_TRUE(settles([&] { return wizard.isVisible(); })) << world().daemonOutput();
  ASSERT_EQ(wizard.currentIndex(), 0);
  EXPECT_EQ(wizard.osVersion(), "13.4.1-x64-arm");
  auto* tokenPage = qobject_cast<SecureTokenWidget*>(wizard.currentWidget());
  ASSERT_NE(tokenPage, nullptr);
  SecureTokenAskWidget* dialog = tokenPage->askWidget();
  screenshot(wizard, QStringLiteral("secure-token"));

  {
    // bob uses FileVault but is no administrator: he must name one, and his own name is refused.
    tolvkit::testing::ScopedEnv user("USER", "bob");
    tokenPage->grantButton()->click();
    ASSERT_TRUE(settles([&] { return tokenPage->shadowFrame()->isVisible(); }));
    EXPECT_TRUE(dialog->usernameField()->text().isEmpty());
    EXPECT_TRUE(dialog->usernameField()->isEnabled());
    dialog->usernameField()->setText(QStringLiteral("bob"));
    dialog->passwordField()->setText(QStringLiteral("his pass"));
    dialog->allowButton()->click();
    ASSERT_TRUE(settles([&] { return dialog->isEnabled(); }));
    EXPECT_EQ(dialog->errorLabel()->text(),
              QStringLiteral("This account doesn't have administrative privileges. Enter an admin account."));
    EXPECT_TRUE(controlRuns().empty());
    dialog->cancelButton()->click();
  }

  tolvkit::testing::ScopedEnv user("USER", "alice");
  tokenPage->grantButton()->click();
  ASSERT_TRUE(settles([&] { return tokenPage->shadowFrame()->isVisible(); }));
  EXPECT_EQ(dialog->usernameField()->text(), QStringLiteral("alice"));
  EXPECT_FALSE(dialog->usernameField()->isEnabled());
  // The service-control program takes any password; only the hidden user's log-on shows it was wrong.
  dialog->passwordField()->setText(QStringLiteral("wrong pass"));
  dialog->allowButton()->click();
  ASSERT_TRUE(settles([&] { return dialog->isEnabled(); }));
  EXPECT_EQ(dialog->errorLabel()->text(), QStringLiteral("Incorrect password."));
  EXPECT_NE(controlRuns().find(R"("password": "wrong pass")"), std::string::npos) << controlRuns();
  EXPECT_EQ(wizard.currentIndex(), 0);
  screenshot(wizard, QStringLiteral("secure-token-refused"));

  dialog->passwordField()->setText(QString::fromLatin1(testing::kHiddenUserPassword));
  dialog->allowButton()->click();
  ASSERT_TRUE(settles([&] { return wizard.currentIndex() == 1; })) << dialog->errorLabel()->text().toStdString();
  EXPECT_TRUE(dialog->errorLabel()->text().isEmpty());

  // Full Disk Access, granted in the privacy database while the page is up.
  QWidget* accessPage = wizard.currentWidget();
  auto* continueButton = accessPage->findChild<QPushButton*>(QStringLiteral("continueButton"));
  ASSERT_NE(continueButton, nullptr);
  testing::grantFullDiskAccess(world());
  continueButton->click();
  ASSERT_TRUE(settles([&] { return wizard.currentIndex() == 2; }));

  // The boot policy, changed in recovery; the next check (after the restart) finds it.
  Json::Value facts = world().mac().world();
  facts["boot"]["kexts"] = "Enabled";
  world().mac().setWorld(facts);
  if (!hostReason_.empty()) GTEST_SKIP() << hostReason_;
  qobject_cast<PrivilegeWidget*>(wizard.currentWidget())->slotCheckComplete();
  ASSERT_TRUE(settles([&] { return complete.count() == 1; })) << world().daemonOutput();
  EXPECT_EQ(wizard.currentIndex(), 2);
}

}  // namespace
}  // namespace korvi::ui
