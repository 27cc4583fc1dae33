/*
 * Tests the wizard's pages and the password dialog without a daemon: the fixture's hub records the
 * requests, and the tests hand back the replies. showPage() drives a real wizard through the chain
 * to a chosen page, so a test starts from the state a user would meet. From there the page tests
 * compare texts, step numbers and pictures per macOS version, and the dialog tests play one
 * exchange after another. Answers must be given in the order the requests are made, since a reply
 * can trigger the next request.
 */
#include <korvi-ui-common/privilege-wizard/privilege_pages.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <QtTest/QSignalSpy>
#include <QtTest/QTest>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>

#include <korvi-ui-common/privilege-wizard/privilege_wizard.h>
#include <korvi-ui-common/privilege-wizard/secure_token_ask_widget.h>
#include <korvi-ui/texts/str_table.h>
#include <tolvkit/testing/eventually.h>
#include <tolvkit/testing/macos_standin.h>
#include <tolvkit/testing/scoped_env.h>
#include <tolvmira-qt/controls/box_shadow_wrapper.h>
#include <tolvmira-qt/controls/tolv_button.h>
#include <tolvmira-qt/testing/gui_environment.h>
#include <tolvmira-qt/testing/shown_window.h>

#include <korvi-daemon/testing/json_text.h>
#include "wizard_test_fixture.h"

namespace korvi::ui {
namespace {

using korvi::testing::jsonOf;
using testing::HubTraffic;

// The texts of the labels below `widget`.
std::vector<QString> labelTexts(const QWidget& widget) {
  // The search goes through the whole widget tree and takes hidden labels too; labels without
  // text, such as ones holding a picture, are left out.
  std::vector<QString> texts;
  for (const QLabel* label : widget.findChildren<QLabel*>()) {
    if (!label->text().isEmpty()) texts.push_back(label->text());
  }
  return texts;
}

// Whole texts are compared, so a fragment of a label does not match, and a label counts even while
// it is hidden.
bool showsText(const QWidget& widget, const QString& text) {
  for (const QString& shown : labelTexts(widget)) {
    if (shown == text) return true;
  }
  return false;
}

// The step numbers the page shows.
std::vector<QString> stepNumbers(const QWidget& widget) {
  // A text counts as a step number when all of it parses as an integer: "2" is kept, "Enable the
  // Korvi Backup agent." is not. The order is that of the label search, and the Full Disk Access
  // test compares it as well.
  std::vector<QString> numbers;
  for (const QString& text : labelTexts(widget)) {
    bool number = false;
    text.toInt(&number);
    if (number) numbers.push_back(text);
  }
  return numbers;
}

// The picture is told by the "imageName" property of its label, not by its pixels. A page without
// such a label gives an empty name, which fails the comparison instead of crashing.
QString pictureOf(const QWidget& page) {
  const auto* picture = page.findChild<QLabel*>(QStringLiteral("picture"));
  return picture != nullptr ? picture->property("imageName").toString() : QString();
}

// Fixture that brings a wizard to a given page by answering its requests through the hub.
class PrivilegePagesTest : public testing::WizardGuiTest {
 protected:
  // A wizard for `version` whose first missing permission is page `missing`; the pages before it pass.
  void showPage(PrivilegeWizard& wizard, const std::string& version, int missing) {
    // Entry i answers the status query of page i. There are three passing replies for four pages
    // because the last page is never passed here, so `missing` must be 0 to 3.
    static const char* const kPassing[] = {R"({"arch": "arm", "secure_token": true})", R"({"fda_status": true})",
                                           R"({"arch": "arm", "3rd_party_kext_status": true})"};
    static const char* const kMissing[] = {R"({"arch": "arm", "secure_token": false})", R"({"fda_status": false})",
                                           R"({"arch": "arm", "3rd_party_kext_status": false})",
                                           R"({"prepare_complete": true, "bundle_loaded": false})"};
    wizard.init();
    Json::Value reply;
    // The version goes in as the first reply; the pages are built from it, so the count below is
    // checked before any status is answered.
    reply["os_version"] = version;
    hub_.answerStatus(reply);
    ASSERT_EQ(wizard.count(), 4);
    // A passing reply makes the next page ask, so the order matters. With `missing` 2, pages 0 and
    // 1 pass, the third reply refuses, and the wizard stops at index 2.
    for (int page = 0; page < missing; ++page) hub_.answerStatus(jsonOf(kPassing[page]));
    hub_.answerStatus(jsonOf(kMissing[missing]));
    ASSERT_EQ(wizard.currentIndex(), missing);
    // Later checks use isVisible() and take pictures, so the window has to be on screen first.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&wizard));
    // Forgets the requests of the set-up, so that a test finds its own alone.
    hub_.clear();
  }

  // The picture is named after suite, test and step. A test that takes several has to give each
  // its own step, as the version loops do with "macOS-12" and "macOS-13".
  void screenshot(QWidget& widget, const QString& step) const {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    tolvmira::testing::GuiEnvironment::get().grabToArtifact(
        widget,
        QString::fromStdString(std::string(test->test_suite_name()) + "." + test->name()) + QStringLiteral("-") + step);
  }
};

// Before macOS 13 the preference pane is unlocked first and the agent enabled; from 13 on it is selected in
// System Settings. The rows for the last step are chosen opposite to their keys' names.
TEST_F(PrivilegePagesTest, TheFullDiskAccessPageFollowsTheMacOsVersion) {
  struct Case {
    std::string version;
    QString picture;
    StrTable::StringID intro;
    std::vector<QString> steps;
    QString lastStep;
  };
  // The two versions lie on either side of the change at 13. The second also carries an
  // architecture suffix, which must not disturb the reading of the major version.
  for (const Case& c : {
           Case{"12.7.1",
                QStringLiteral("Full_disk_access"),
                StrTable::wizard_fda_desc_before_macos13,
                {QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3")},
                QStringLiteral("Enable the Korvi Backup agent.")},
           Case{"13.4.1-x64-arm",
                QStringLiteral("Full_disk_access_macOS_13"),
                StrTable::wizard_fda_desc_after_macos13,
                {QStringLiteral("1"), QStringLiteral("2")},
                QStringLiteral("Select the Korvi Backup agent.")},
       }) {
    SCOPED_TRACE(c.version);
    // A fresh wizard for each case, so that the pages found come from this version alone.
    PrivilegeWizard wizard;
    showPage(wizard, c.version, 1);
    QWidget& page = *wizard.currentWidget();
    EXPECT_EQ(pictureOf(page), c.picture);
    EXPECT_TRUE(showsText(page, StrTable::LoadStr(c.intro)));
    EXPECT_TRUE(showsText(page, c.lastStep));
    EXPECT_EQ(stepNumbers(page), c.steps);
    // The unlock row is the one that makes three steps out of two, so the lock picture is expected
    // exactly then.
    const bool lockStep = c.steps.size() == 3;
    bool lockShown = false;
    // The lock is an image embedded in the row's rich text, so its file name is looked for inside
    // the label text.
    for (const QString& text : labelTexts(page)) lockShown = lockShown || text.contains(QStringLiteral("/Lock.png"));
    EXPECT_EQ(lockShown, lockStep);
    EXPECT_NE(page.findChild<QPushButton*>(QStringLiteral("continueButton")), nullptr);
    screenshot(wizard, QString::fromStdString("macOS-" + c.version.substr(0, 2)));
  }
}

// Before macOS 11 an approved extension loads at once, so the page offers Continue; later ones need a restart.
TEST_F(PrivilegePagesTest, TheExtensionPageHasContinueBeforeMacOs11Only) {
  struct Case {
    std::string version;
    bool continueButton;
    QString picture;
    size_t steps;
  };
  // 11.7 keeps the two limits apart: it has already lost the Continue button, which goes at 11,
  // but still has the older picture and three steps, which change at 13.
  for (const Case& c : {Case{"10.15.7", true, QStringLiteral("Kernel_extension"), 3},
                        Case{"11.7", false, QStringLiteral("Kernel_extension"), 3},
                        Case{"13.0", false, QStringLiteral("Kernel_extension_macOS_13"), 2}}) {
    SCOPED_TRACE(c.version);
    PrivilegeWizard wizard;
    showPage(wizard, c.version, 3);
    QWidget& page = *wizard.currentWidget();
    EXPECT_EQ(page.findChild<QPushButton*>(QStringLiteral("continueButton")) != nullptr, c.continueButton);
    EXPECT_EQ(pictureOf(page), c.picture);
    EXPECT_EQ(stepNumbers(page).size(), c.steps);
    EXPECT_TRUE(showsText(page, StrTable::LoadStr(StrTable::wizard_kext_after_allow)));
    screenshot(wizard, QString::fromStdString("macOS-" + c.version.substr(0, 2)));
  }
}

// Shut Down closes the wizard and asks the login window for the shut-down dialog through osascript, once
// per click.
TEST_F(PrivilegePagesTest, ShutDownClosesTheWindowAndAsksTheSystemOnce) {
  // Made before the click, so that the osascript run is recorded in its calls.
  tolvkit::testing::MacosStandin mac;
  PrivilegeWizard wizard;
  showPage(wizard, "14.2-x64-arm", 2);
  screenshot(wizard, QStringLiteral("security-policy"));
  auto* page = qobject_cast<SecureLevelWidget*>(wizard.currentWidget());
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->findChild<QPushButton*>(QStringLiteral("continueButton")), nullptr);
  page->shutdownButton()->click();
  EXPECT_FALSE(wizard.isVisible());
  // The program is started detached, so its call can turn up after click() has returned and has to
  // be waited for.
  ASSERT_TRUE(tolvkit::testing::eventually([&] { return !mac.calls().empty(); }));
  const std::vector<tolvkit::testing::MacosStandin::Call> calls = mac.calls();
  ASSERT_EQ(calls.size(), 1u);
  // The bytes C2 AB and C2 BB are the UTF-8 forms of the « and » marks around the raw event. The
  // literal is split after \xAB because the "e" of "event" is a hex digit and would be read as
  // part of the escape.
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"osascript", "-e",
                                                     "tell application \"loginwindow\" to \xC2\xAB"
                                                     "event aevtrsdn\xC2\xBB"}));
}

// Fixture that starts on the secure-token page, with the token missing and the dialog still
// hidden.
class PasswordDialogTest : public PrivilegePagesTest {
 protected:
  void SetUp() override {
    PrivilegePagesTest::SetUp();
    // A failed ASSERT in the base's SetUp() leaves that function alone, so this one has to stop by
    // itself.
    if (HasFatalFailure()) return;
    // Made once the harness's application exists.
    wizard_ = std::make_unique<PrivilegeWizard>();
    showPage(*wizard_, "14.2-x64-arm", 0);
    page_ = qobject_cast<SecureTokenWidget*>(wizard_->currentWidget());
    ASSERT_NE(page_, nullptr);
    dialog_ = page_->askWidget();
  }

  // Grant Access, answered for the user with these rights.
  void grant(bool fileVault, bool admin) {
    // The click sends the question about the user's rights at once, and the dialog appears when
    // the reply has come. The reply is the request itself with the two rights added, so "action"
    // comes back with it.
    page_->grantButton()->click();
    ASSERT_EQ(hub_.last().request["action"].asString(), "test_user_permission");
    EXPECT_EQ(hub_.last().request["login_user"].asString(), "alice");
    Json::Value reply = hub_.last().request;
    reply["file_vault"] = fileVault;
    reply["admin_user"] = admin;
    hub_.answer(reply);
    ASSERT_TRUE(page_->shadowFrame()->isVisible());
  }

  // Set when the fixture is constructed, before SetUp() runs, so the wizard sees "alice" as the
  // logged-in user from the start.
  tolvkit::testing::ScopedEnv user_{"USER", "alice"};
  std::unique_ptr<PrivilegeWizard> wizard_;
  // Both pointers belong to the wizard's widget tree and are valid as long as wizard_ lives.
  SecureTokenWidget* page_ = nullptr;
  SecureTokenAskWidget* dialog_ = nullptr;
};

// Only a FileVault administrator's own name is filled in and locked; the daemon then skips its account checks.
TEST_F(PasswordDialogTest, TheLoginNameIsFilledOnlyForAFileVaultAdministrator) {
  EXPECT_FALSE(page_->shadowFrame()->isVisible());
  struct Case {
    bool fileVault;
    bool admin;
    QString shown;
  };
  // Either right alone is not enough: with one of them missing the name field stays empty and
  // editable.
  for (const Case& c :
       {Case{true, true, QStringLiteral("alice")}, Case{true, false, QString()}, Case{false, true, QString()}}) {
    SCOPED_TRACE(c.shown.toStdString() + (c.fileVault ? " filevault" : "") + (c.admin ? " admin" : ""));
    grant(c.fileVault, c.admin);
    EXPECT_EQ(dialog_->usernameField()->text(), c.shown);
    EXPECT_EQ(dialog_->usernameField()->isEnabled(), c.shown.isEmpty());
    // An empty name would be refused in the dialog and no request would go out, so another one is
    // typed.
    if (c.shown.isEmpty()) dialog_->usernameField()->setText(QStringLiteral("bob"));
    dialog_->passwordField()->setText(QStringLiteral("pw"));
    hub_.clear();
    dialog_->allowButton()->click();
    ASSERT_EQ(hub_.requests().size(), 1u);
    // The whole request is compared, so an extra key would fail as well. "skip_check" follows the
    // locked name: true for "alice", false for "bob".
    Json::Value expected;
    expected["action"] = "create_secure_token";
    expected["username"] = c.shown.isEmpty() ? "bob" : "alice";
    expected["password"] = "pw";
    expected["skip_check"] = !c.shown.isEmpty();
    EXPECT_EQ(hub_.last().request, expected) << hub_.last().request.toStyledString();
    EXPECT_FALSE(dialog_->isEnabled());
    // A refusal ends the attempt and gives the dialog back, which lets the loop cancel it and
    // start the next case from a hidden frame.
    hub_.answer(jsonOf(R"({"error_code": -2})"));
    EXPECT_TRUE(dialog_->isEnabled());
    dialog_->cancelButton()->click();
    EXPECT_FALSE(page_->shadowFrame()->isVisible());
  }
}

TEST_F(PasswordDialogTest, AnEmptyNameIsRefusedHereAndAnEmptyPasswordIsSent) {
  grant(false, false);
  hub_.clear();
  dialog_->allowButton()->click();
  // The same text as for the daemon's code -1, but here it comes without a request.
  EXPECT_EQ(dialog_->errorLabel()->text(), QStringLiteral("This username does not exist."));
  EXPECT_TRUE(hub_.requests().empty());
  EXPECT_TRUE(dialog_->isEnabled());
  dialog_->usernameField()->setText(QStringLiteral("bob"));
  dialog_->allowButton()->click();
  ASSERT_EQ(hub_.requests().size(), 1u);
  // JsonCpp also reads a null value as "", so the type is checked first to tell an empty password
  // from a missing one.
  EXPECT_TRUE(hub_.last().request["password"].isString());
  EXPECT_EQ(hub_.last().request["password"].asString(), "");
  // The new attempt has cleared the text of the refused one.
  EXPECT_TRUE(dialog_->errorLabel()->text().isEmpty());
}

TEST_F(PasswordDialogTest, EachRefusalHasItsText) {
  grant(false, false);
  screenshot(*wizard_, QStringLiteral("dialog"));
  struct Case {
    int code;
    QString text;
    bool passwordSelected;
  };
  // -1, -2 and -3 have texts of their own; 7 and -4 both end in the password text, which also
  // selects the password so that typing replaces it.
  for (const Case& c : {
           Case{-1, QStringLiteral("This username does not exist."), false},
           Case{-2, QStringLiteral("This account doesn't have administrative privileges. Enter an admin account."),
                false},
           Case{-3, QStringLiteral("This account cannot grant access to APFS volumes. Enter another admin account."),
                false},
           Case{7, QStringLiteral("Incorrect password."), true},
           Case{-4, QStringLiteral("Incorrect password."), true},
       }) {
    SCOPED_TRACE(c.code);
    dialog_->usernameField()->setText(QStringLiteral("bob"));
    dialog_->passwordField()->setText(QStringLiteral("secret"));
    // Drops any selection, so that one found after the reply was made by the refusal.
    dialog_->passwordField()->deselect();
    dialog_->allowButton()->click();
    Json::Value reply;
    reply["error_code"] = c.code;
    hub_.answer(reply);
    EXPECT_EQ(dialog_->errorLabel()->text(), c.text);
    EXPECT_EQ(dialog_->passwordField()->selectedText(), c.passwordSelected ? QStringLiteral("secret") : QString());
    EXPECT_TRUE(dialog_->isEnabled());
  }
  screenshot(*wizard_, QStringLiteral("dialog-error"));
}

// The daemon answers success with nothing, and so does a handler that failed without an error code: the
// token's own status decides, and a reply carrying "error" fails outright.
TEST_F(PasswordDialogTest, SuccessIsTheTokenItselfNotAnEmptyReply) {
  // Two spies for two steps: the dialog reports the confirmed token, and its page passes that on
  // to the chain.
  QSignalSpy complete(dialog_, &SecureTokenAskWidget::sigIsComplete);
  QSignalSpy chainMoved(page_, &PrivilegeWidget::sigIsComplete);
  grant(true, true);
  struct Case {
    const char* name;
    const char* creation;  // null: the creation is answered with nothing
    const char* status;    // null: no status is to be asked
    bool passes;
  };
  // The passing case comes last because it moves the wizard off this page. The dialog's count runs
  // over the whole loop: 0, 0, then 1.
  for (const Case& c : {
           Case{"an error object", R"({"error": {"code": 403, "reason": "permission denied"}})", nullptr, false},
           Case{"nothing, then no token", nullptr, R"({"arch": "arm", "secure_token": false})", false},
           Case{"nothing, then the token", nullptr, R"({"arch": "arm", "secure_token": true})", true},
       }) {
    SCOPED_TRACE(c.name);
    dialog_->passwordField()->setText(QStringLiteral("pw"));
    hub_.clear();
    dialog_->allowButton()->click();
    // An empty object carries neither "error" nor "error_code", so it says nothing about whether
    // the token was made.
    hub_.answer(c.creation != nullptr ? jsonOf(c.creation) : Json::Value(Json::objectValue));
    if (c.status != nullptr) {
      ASSERT_EQ(hub_.requests().size(), 2u);
      // The confirmation is asked in the dialog's own name, so its reply goes to the dialog and
      // not to the page's check.
      EXPECT_EQ(hub_.last().sender, dialog_);
      EXPECT_EQ(hub_.last().request["sub_action"].asString(), "get_secure_token_status");
      // Still locked between the two exchanges, so a second Allow cannot start while the first is
      // being confirmed.
      EXPECT_FALSE(dialog_->isEnabled());
      hub_.answerStatus(jsonOf(c.status));
    } else {
      // An "error" object settles the attempt, and no status is asked after it.
      EXPECT_EQ(hub_.requests().size(), 1u);
    }
    EXPECT_TRUE(dialog_->isEnabled());
    EXPECT_EQ(complete.count(), c.passes ? 1 : 0);
    EXPECT_EQ(dialog_->errorLabel()->text(), c.passes ? QString() : QStringLiteral("Incorrect password."));
  }
  // The chain moves on from the token page without asking its status again.
  EXPECT_EQ(chainMoved.count(), 1);
  // Page 1 is Full Disk Access: the last request is already the next page's query, sent by that
  // page.
  EXPECT_EQ(hub_.last().request["sub_action"].asString(), "get_full_disk_access_status");
  EXPECT_EQ(hub_.last().sender, wizard_->widget(1));
}

// An exchange lost on the daemon link gives the dialog back with the connection text.
TEST_F(PasswordDialogTest, ALostExchangeEnablesTheDialogAgain) {
  grant(true, true);
  for (int step = 0; step < 2; ++step) {
    SCOPED_TRACE(step == 0 ? "creating" : "confirming");
    dialog_->passwordField()->setText(QStringLiteral("pw"));
    dialog_->allowButton()->click();
    // The empty reply takes the second round on to the confirmation, so the failure below hits the
    // status query instead of the creation.
    if (step == 1) hub_.answer(Json::Value(Json::objectValue));
    ASSERT_FALSE(dialog_->isEnabled());
    // The second round also shows that a dialog given back after a loss can start a new attempt.
    hub_.fail();
    EXPECT_TRUE(dialog_->isEnabled());
    EXPECT_EQ(dialog_->errorLabel()->text(), StrTable::LoadStr(StrTable::err_operation_timedout));
  }
}

TEST_F(PasswordDialogTest, ReturnAllowsEscapeCancelsAndTheFocusedFieldIsRinged) {
  grant(false, false);
  // A field gets the keyboard focus only in an active window, so showing it is not enough here.
  ASSERT_TRUE(tolvmira::testing::showActiveWindow(*wizard_, wizard_->size()));
  struct Case {
    QLineEdit* field;
    QLabel* ring;
  };
  for (const Case& c : {Case{dialog_->usernameField(), dialog_->usernameRing()},
                        Case{dialog_->passwordField(), dialog_->passwordRing()}}) {
    c.field->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return c.field->hasFocus(); }));
    EXPECT_TRUE(c.ring->isVisible());
    // The ring stands out by 3 on every side: a field of 100 x 20 at (10, 10) has a ring of 106 x
    // 26 at (7, 7).
    EXPECT_EQ(c.ring->geometry(), c.field->geometry().adjusted(-3, -3, 3, 3));
    EXPECT_FALSE(
        (c.field == dialog_->usernameField() ? dialog_->passwordRing() : dialog_->usernameRing())->isVisible());
  }
  screenshot(*wizard_, QStringLiteral("focus"));
  for (QLineEdit* field : {dialog_->usernameField(), dialog_->passwordField()}) {
    // With no name, Allow refuses on the spot, so the text proves that Return reached it from this
    // field. The old text is cleared first, or the second field would pass on the first one's
    // result.
    dialog_->usernameField()->clear();
    dialog_->errorLabel()->clear();
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(dialog_->errorLabel()->text(), QStringLiteral("This username does not exist."));
  }
  dialog_->usernameField()->setText(QStringLiteral("bob"));
  hub_.clear();
  // Qt reports the keypad's Enter as a key of its own, apart from Return, so it is tried too.
  QTest::keyClick(dialog_->passwordField(), Qt::Key_Enter);
  ASSERT_EQ(hub_.requests().size(), 1u);
  // The refusal unlocks the dialog and leaves a text behind, so Escape has something to clear as
  // well as a frame to hide.
  hub_.answer(jsonOf(R"({"error_code": -1})"));
  QTest::keyClick(dialog_->usernameField(), Qt::Key_Escape);
  EXPECT_FALSE(page_->shadowFrame()->isVisible());
  EXPECT_TRUE(dialog_->errorLabel()->text().isEmpty());
}

// Everything a keyboard or screen-reader user meets carries its text.
TEST_F(PasswordDialogTest, FieldsAndButtonsAreNamed) {
  grant(false, false);
  EXPECT_EQ(dialog_->usernameField()->accessibleName(), QStringLiteral("Username"));
  EXPECT_EQ(dialog_->passwordField()->accessibleName(), QStringLiteral("Password"));
  EXPECT_EQ(dialog_->allowButton()->text(), QStringLiteral("Allow"));
  EXPECT_EQ(dialog_->cancelButton()->text(), QStringLiteral("Cancel"));
  EXPECT_EQ(page_->grantButton()->text(), QStringLiteral("Grant Access"));
  for (QWidget* control : std::vector<QWidget*>{dialog_->usernameField(), dialog_->passwordField(),
                                                dialog_->allowButton(), dialog_->cancelButton()}) {
    // The focus policy is a set of flags, so the Tab bit is tested instead of one exact policy; a
    // field that also takes focus by click passes.
    EXPECT_TRUE(control->focusPolicy() & Qt::TabFocus) << control->metaObject()->className();
  }
}

}  // namespace
}  // namespace korvi::ui
