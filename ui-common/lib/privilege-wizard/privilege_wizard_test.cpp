/*
 * Drives the whole wizard through its signals, with hub_ recording the requests and supplying
 * replies or link failures. The tests follow one pattern: start() gets the version answered so
 * that the pages exist, then answerPage() checks which page is asking and answers it. Signal spies
 * and the recorded requests then show how far the chain went, and whether it reported complete,
 * incomplete or nothing.
 */
#include <korvi-ui-common/privilege-wizard/privilege_wizard.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <QtCore/QTimer>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>

#include <korvi-ui-common/privilege-wizard/privilege_pages.h>
#include <tolvkit/testing/eventually.h>
#include <tolvkit/testing/macos_standin.h>
#include <tolvmira-qt/sheets/tolv_message_sheet.h>
#include <tolvmira-qt/testing/styled_gui_test.h>

#include <korvi-daemon/testing/json_text.h>
#include <korvi-daemon/testing/log_capture.h>
#include "wizard_test_fixture.h"

namespace korvi::ui {
namespace {

using korvi::testing::jsonOf;
using testing::HubTraffic;

// Indexed by page number, in the same order as the pages in initWizard; kPassing follows that
// order too.
const std::vector<std::string> kPageSubActions = {"get_secure_token_status", "get_full_disk_access_status",
                                                  "get_secure_level_status", "get_kext_status"};

// A permission's reply that passes each page.
const char* const kPassing[] = {
    R"({"arch": "arm", "secure_token": true})",
    R"({"fda_status": true})",
    R"({"arch": "arm", "3rd_party_kext_status": true})",
    R"({"prepare_complete": true, "bundle_loaded": true})",
};

class PrivilegeWizardTest : public testing::WizardGuiTest {
 protected:
  // Builds the wizard's pages for `version`: the version request answered.
  void start(PrivilegeWizard& wizard, const std::string& version) {
    wizard.init();
    // Compares the full list, so hub_ must hold no earlier requests. A fatal assertion in a helper
    // leaves only the helper, and the test itself goes on.
    ASSERT_EQ(hub_.asked(), std::vector<std::string>{"get_os_version"});
    Json::Value reply;
    reply["os_version"] = version;
    hub_.answerStatus(reply);
  }

  // The request of the page the chain asks now, answered with `reply`.
  void answerPage(size_t page, const char* reply) {
    ASSERT_FALSE(hub_.requests().empty());
    // Proves that the chain has reached this page and no other before the answer is given.
    ASSERT_EQ(hub_.last().request["sub_action"].asString(), kPageSubActions[page]);
    hub_.answerStatus(jsonOf(reply));
  }
};

TEST(PrivilegeWizardVersionTest, TheMajorVersionIsTheNumberBeforeTheFirstDot) {
  struct Case {
    std::string version;
    std::optional<int> major;
  };
  // The last cases surround the int limit: 2147483647 is the largest accepted, 2147483648 is one
  // too many, and the twenty nines must be refused before the sum overflows.
  for (const Case& c :
       {Case{"10.15.7", 10}, Case{"14", 14}, Case{"13.0", 13}, Case{"13.4.1-x64-arm", 13}, Case{"14-x64-arm", 14},
        Case{" 12.6", 12}, Case{"+11.2", 11}, Case{"", std::nullopt}, Case{"abc", std::nullopt},
        Case{"v13.1", std::nullopt}, Case{".13", std::nullopt}, Case{"2147483648.1", std::nullopt},
        Case{"99999999999999999999", std::nullopt}, Case{"2147483647", 2147483647}}) {
    EXPECT_EQ(majorVersionOf(c.version), c.major) << "'" << c.version << "'";
  }
}

TEST_F(PrivilegeWizardTest, AnUnreadableVersionBuildsNoPageAndLogsIt) {
  for (const char* version : {"", "abc"}) {
    korvi::testing::LogCapture log;
    PrivilegeWizard wizard;
    QSignalSpy complete(&wizard, &PrivilegeWizard::sigIsComplete);
    QSignalSpy incomplete(&wizard, &PrivilegeWizard::sigNotComplete);
    // Both rounds share hub_, and start() expects the version request to be the only one.
    hub_.clear();
    start(wizard, version);
    EXPECT_EQ(wizard.count(), 0) << version;
    // With no page built, nothing follows the version request.
    EXPECT_EQ(hub_.asked(), std::vector<std::string>{"get_os_version"}) << version;
    EXPECT_TRUE(complete.isEmpty());
    EXPECT_TRUE(incomplete.isEmpty());
    EXPECT_FALSE(wizard.isVisible());
    EXPECT_TRUE(log.contains(std::string("fail to parse major version from '") + version + "'")) << log.text();
  }
}

TEST_F(PrivilegeWizardTest, AllPermissionsInPlaceCompleteOnceWithoutShowingTheWindow) {
  PrivilegeWizard wizard;
  EXPECT_EQ(wizard.windowTitle(), QStringLiteral("Korvi Backup"));
  // The constructor scales 900 by 580, so this holds at a scale factor of 1.
  EXPECT_EQ(wizard.size(), QSize(900, 580));
  QSignalSpy complete(&wizard, &PrivilegeWizard::sigIsComplete);
  QSignalSpy incomplete(&wizard, &PrivilegeWizard::sigNotComplete);
  start(wizard, "14.2-x64-arm");
  ASSERT_EQ(wizard.count(), 4);
  for (size_t page = 0; page < 4; ++page) answerPage(page, kPassing[page]);
  std::vector<std::string> expected = {"get_os_version"};
  expected.insert(expected.end(), kPageSubActions.begin(), kPageSubActions.end());
  // Five requests in all: the version and then each page once, in order.
  EXPECT_EQ(hub_.asked(), expected);
  EXPECT_EQ(complete.count(), 1);
  EXPECT_TRUE(incomplete.isEmpty());
  EXPECT_FALSE(wizard.isVisible());
}

// An Intel Mac has neither a secure token nor a security policy to set: whatever else the reply says.
TEST_F(PrivilegeWizardTest, AnIntelMacPassesTheTokenAndPolicyPages) {
  PrivilegeWizard wizard;
  QSignalSpy complete(&wizard, &PrivilegeWizard::sigIsComplete);
  start(wizard, "13.6");
  answerPage(0, R"({"arch": "intel", "secure_token": false})");
  answerPage(1, kPassing[1]);
  // The kext status is false here, yet the page passes because checkComplete accepts "intel"
  // before it looks at that field.
  answerPage(2, R"({"arch": "intel", "3rd_party_kext_status": false})");
  answerPage(3, kPassing[3]);
  EXPECT_EQ(complete.count(), 1);
  EXPECT_FALSE(wizard.isVisible());
}

// The chain stops at the first missing permission, shows its page, and asks nothing further until that page
// passes; Continue while it is still missing shows the set-up sheet, one sheet however often.
TEST_F(PrivilegeWizardTest, TheFirstMissingPermissionIsShownAndContinueExplainsWhileItStaysMissing) {
  PrivilegeWizard wizard;
  QSignalSpy complete(&wizard, &PrivilegeWizard::sigIsComplete);
  QSignalSpy incomplete(&wizard, &PrivilegeWizard::sigNotComplete);
  start(wizard, "14.2-x64-arm");
  answerPage(0, kPassing[0]);
  answerPage(1, R"({"fda_status": false})");
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&wizard));
  EXPECT_EQ(wizard.currentIndex(), 1);
  EXPECT_EQ(incomplete.count(), 1);
  auto* page = qobject_cast<PrivilegeWidget*>(wizard.currentWidget());
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->setupIncompleteSheet(), nullptr);  // the first verdict shows the page alone
  // The version, the token and disk access; the third answer was negative, so there is no fourth
  // request.
  EXPECT_EQ(hub_.requests().size(), 3u);
  // Lets pending events run, so that a request queued for later would be seen by the next check.
  QTest::qWait(0);
  EXPECT_EQ(hub_.requests().size(), 3u);

  auto* continueButton = page->findChild<QPushButton*>(QStringLiteral("continueButton"));
  ASSERT_NE(continueButton, nullptr);
  TolvMessageSheet* firstSheet = nullptr;
  for (int press = 0; press < 2; ++press) {
    // Sends the page's check again at once; the answer is given further down, after the timer is
    // set.
    continueButton->click();
    // The sheet runs its own loop: it is looked at, and closed, from inside.
    bool shown = false;
    // Has to be queued before answerPage, because that call blocks in the sheet's exec() and only
    // the sheet's own event loop can fire the timer.
    QTimer::singleShot(0, [&] {
      TolvMessageSheet* sheet = page->setupIncompleteSheet();
      shown = sheet != nullptr && sheet->isVisible();
      if (sheet != nullptr) {
        // Counts labels that both hold a picture and carry the message as accessible name, which
        // is what the page sets on the information icon.
        int namedIcons = 0;
        for (const QLabel* label : sheet->findChildren<QLabel*>()) {
          if (!label->pixmap().isNull() &&
              label->accessibleName() == QStringLiteral("The Korvi Backup agent is not activated")) {
            ++namedIcons;
          }
        }
        EXPECT_EQ(namedIcons, 1);
        if (press == 0) {
          tolvmira::testing::GuiEnvironment::get().grabToArtifact(
              wizard, QStringLiteral("PrivilegeWizardTest.SetUpIncompleteSheet"));
        }
      }
      // The first press remembers the sheet and the second must meet the same pointer, so a sheet
      // rebuilt each time would fail.
      if (sheet != nullptr && press == 0) firstSheet = sheet;
      if (sheet != nullptr) {
        EXPECT_EQ(sheet, firstSheet);
        // Ends exec(); without this click answerPage would not return.
        if (QPushButton* ok = sheet->button(QMessageBox::Ok)) ok->click();
      }
    });
    answerPage(1, R"({"fda_status": false})");
    EXPECT_TRUE(shown) << "press " << press;
    // The sheet is a child of the page, so a second one would be found here.
    EXPECT_EQ(page->findChildren<TolvMessageSheet*>().size(), 1);
    // One from the first verdict and one for each press: 2 after press 0, 3 after press 1.
    EXPECT_EQ(incomplete.count(), 2 + press);
  }
  std::vector<std::string> asked = hub_.asked();
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "get_secure_level_status"), 0);
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "get_kext_status"), 0);

  // A pass after the refusals takes the chain up again at the next page, without starting over.
  continueButton->click();
  answerPage(1, kPassing[1]);
  answerPage(2, kPassing[2]);
  answerPage(3, kPassing[3]);
  EXPECT_EQ(complete.count(), 1);
}

// Replies of other senders, or of another sub-action, leave the page as it was but for its answered flag.
TEST_F(PrivilegeWizardTest, RepliesForOthersChangeNothing) {
  PrivilegeWizard wizard;
  QSignalSpy incomplete(&wizard, &PrivilegeWizard::sigNotComplete);
  start(wizard, "14.2-x64-arm");
  auto* page = qobject_cast<PrivilegeWidget*>(wizard.widget(0));
  ASSERT_NE(page, nullptr);
  // Serves only as a different sender address.
  const QObject other;
  Json::Value reply = jsonOf(R"({"action": "get_privilege_status", "sub_action": "get_secure_token_status",
                                  "arch": "arm", "secure_token": false})");
  // Stopped by the sender check, so not even the answered flag changes.
  emit GlobalConnecter::getInstance()->sigQueryServiceDone(&other, reply);
  EXPECT_FALSE(page->answered());
  // Now the sender is right but the sub_action belongs to another page: the reply counts as
  // answered but is not judged, although it says the token is missing.
  reply["sub_action"] = "get_full_disk_access_status";
  emit GlobalConnecter::getInstance()->sigQueryServiceDone(page, reply);
  EXPECT_TRUE(page->answered());
  EXPECT_TRUE(incomplete.isEmpty());
  EXPECT_FALSE(wizard.isVisible());
  // The version and the first page's check; neither stray reply caused another request.
  EXPECT_EQ(hub_.requests().size(), 2u);
}

// While the daemon prepares its extension the page asks once a second and says nothing; once it is loaded
// the chain completes without the window.
TEST_F(PrivilegeWizardTest, TheExtensionPageWaitsForThePreparationOnceASecond) {
  PrivilegeWizard wizard;
  QSignalSpy complete(&wizard, &PrivilegeWizard::sigIsComplete);
  QSignalSpy incomplete(&wizard, &PrivilegeWizard::sigNotComplete);
  start(wizard, "14.2-x64-arm");
  for (size_t page = 0; page < 3; ++page) answerPage(page, kPassing[page]);
  const size_t first = hub_.requests().size();
  for (int round = 0; round < 3; ++round) {
    answerPage(3, R"({"prepare_complete": false, "bundle_loaded": false})");
    // Read straight after the reply, so the page's next request has to come later than this point.
    const size_t before = hub_.requests().size();
    EXPECT_TRUE(tolvkit::testing::eventually([&] {
      // Runs the event loop while waiting; a timer in this thread could not fire otherwise.
      QTest::qWait(20);
      return hub_.requests().size() > before;
    }));
  }
  // One repeat for each unfinished reply: five requests before the loop, eight after it.
  EXPECT_EQ(hub_.requests().size(), first + 3);
  answerPage(3, kPassing[3]);
  EXPECT_EQ(complete.count(), 1);
  EXPECT_TRUE(incomplete.isEmpty());
  EXPECT_FALSE(wizard.isVisible());
}

// A check lost on the daemon link is asked again a second later, so the chain does not stall.
TEST_F(PrivilegeWizardTest, ACheckLostOnTheLinkIsAskedAgain) {
  PrivilegeWizard wizard;
  QSignalSpy complete(&wizard, &PrivilegeWizard::sigIsComplete);
  wizard.init();
  // Loses the version request, while no page exists yet; the retry calls init() again.
  hub_.fail();
  ASSERT_TRUE(tolvkit::testing::eventually([&] {
    QTest::qWait(20);
    return hub_.requests().size() == 2;
  }));
  EXPECT_EQ(hub_.asked(), (std::vector<std::string>{"get_os_version", "get_os_version"}));
  Json::Value version;
  version["os_version"] = "14.2";
  hub_.answerStatus(version);
  ASSERT_EQ(wizard.count(), 4);
  answerPage(0, kPassing[0]);
  // Page 0 has passed, so the request now waiting, and lost next, is page 1's.
  const size_t before = hub_.requests().size();
  hub_.fail();
  ASSERT_TRUE(tolvkit::testing::eventually([&] {
    QTest::qWait(20);
    // Exactly one more is expected, although the wizard and all four pages are connected to the
    // failure signal.
    return hub_.requests().size() == before + 1;
  }));
  // The repeated check is answered like a first one and the chain carries on from there.
  answerPage(1, kPassing[1]);
  answerPage(2, kPassing[2]);
  answerPage(3, kPassing[3]);
  EXPECT_EQ(complete.count(), 1);
}

}  // namespace
}  // namespace korvi::ui
