/*
 * Drives a real, shown wizard through its pages, sheets, keys and signals. Since the sheets block
 * their caller, a test first queues a lambda with whileBlocked and then makes the blocking call;
 * the lambda runs inside the sheet's loop, inspects it and ends it. Requests are observed as
 * signals on the shared GlobalConnecter, and summary data is put into the shared
 * ServiceStatusManager before the page is shown. Counting masks and sheets among the wizard's
 * children shows what is reused and what is deleted.
 */
#include <korvi-ui/connection-wizard/wizard.h>

#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <json/reader.h>

#include <QtCore/QTimer>
#include <QtGui/QColor>
#include <QtGui/QImage>
#include <QtGui/QScreen>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QStackedWidget>

#include <korvi-ui/connection-wizard/summary_page.h>
#include <korvi-ui/dialogs/loading_frame.h>
#include <korvi-ui/link/global_connecter.h>
#include <korvi-ui/link/service_status_manager.h>
#include <korvi-ui/testing/app_resources.h>
#include <korvi-ui/texts/string_helper.h>
#include <tolvmira-qt/controls/tolv_mask.h>
#include <tolvmira-qt/sheets/tolv_message_sheet.h>
#include <tolvmira-qt/testing/gui_environment.h>
#include <tolvmira-qt/testing/qt_print.h>
#include <tolvmira-qt/testing/shown_window.h>

namespace {

using korvi::ui::GlobalConnecter;
using korvi::ui::KorviLoadingFrame;
using korvi::ui::Wizard;

// What showAuthingMsg returns for the OK button; QMessageBox::Ok has the same value.
constexpr int kOk = 0x00000400;

// The parser's verdict is not looked at, so the literals passed in have to be valid JSON.
Json::Value jsonOf(const std::string& text) {
  Json::Value value;
  std::unique_ptr<Json::CharReader>(Json::CharReaderBuilder().newCharReader())
      ->parse(text.data(), text.data() + text.size(), &value, nullptr);
  return value;
}

// Runs `inside` from the event loop of whatever the caller is about to block in.
void whileBlocked(std::function<void()> inside) { QTimer::singleShot(0, qApp, std::move(inside)); }

// Every visible message sheet of `wizard`.
QList<TolvMessageSheet*> shownSheets(Wizard& wizard) {
  QList<TolvMessageSheet*> shown;
  for (TolvMessageSheet* sheet : wizard.findChildren<TolvMessageSheet*>()) {
    // Sheets that are kept for reuse remain children while hidden, so only visibility tells which
    // one is up.
    if (sheet->isVisible()) shown << sheet;
  }
  return shown;
}

// Searches all levels below the widget, so a test need not know which label carries a text.
QStringList labelTexts(QWidget& widget) {
  QStringList texts;
  for (QLabel* label : widget.findChildren<QLabel*>()) texts << label->text();
  return texts;
}

// Gives each test its own wizard, shown and active at the size the pages are laid out for.
class WizardTest : public korvi::ui::testing::AppWindowTest {
 protected:
  void SetUp() override {
    AppWindowTest::SetUp();
    // A failed ASSERT in the base class only leaves the base's SetUp, so the failure has to be
    // checked here before going on.
    if (HasFatalFailure()) return;
    wizard = std::make_unique<Wizard>();
    ASSERT_TRUE(tolvmira::testing::showActiveWindow(*wizard, QSize(900, 540)));
  }

  // Counts hidden masks too, so one left behind by a finished sheet is noticed.
  int masks() { return static_cast<int>(wizard->findChildren<TolvMask*>().size()); }

  std::unique_ptr<Wizard> wizard;
};

// Hiding must not create a sheet as a side effect: both members stay null and no mask appears.
TEST_F(WizardTest, HidingASheetBeforeItWasEverShownDoesNothing) {
  wizard->hideConnectingMsg();
  wizard->hideAuthingMsg();
  EXPECT_EQ(wizard->connectingSheet(), nullptr);
  EXPECT_EQ(wizard->signInSheet(), nullptr);
  EXPECT_EQ(masks(), 0);
  EXPECT_TRUE(wizard->findChildren<TolvMessageSheet*>().isEmpty());
  EXPECT_TRUE(wizard->findChildren<KorviLoadingFrame*>().isEmpty());
  screenshot(*wizard, "welcome");
}

TEST_F(WizardTest, TheConnectingSheetIsMadeOnceAndReusedWithItsMask) {
  KorviLoadingFrame* first = nullptr;
  for (int round = 0; round < 3; ++round) {
    bool shown = false;
    // Queued before the blocking call below, because nothing after that call runs until the sheet
    // is hidden.
    whileBlocked([&] {
      shown = wizard->connectingSheet() != nullptr && wizard->connectingSheet()->isVisible();
      if (round == 0) screenshot(*wizard, "connecting");
      wizard->hideConnectingMsg();
    });
    wizard->showConnectingMsg();
    EXPECT_TRUE(shown) << round;
    // The sheet does not exist before the first round's call, so its pointer can only be taken
    // afterwards; rounds 1 and 2 must then find the same one.
    if (round == 0) first = wizard->connectingSheet();
    EXPECT_EQ(wizard->connectingSheet(), first);
    EXPECT_FALSE(first->isVisible());
    EXPECT_EQ(masks(), 1);
    // The expected text ends in a no-break space, which a plain space would not match.
    EXPECT_EQ(first->textLabel()->text(), QStringLiteral("Connecting to server...\u00a0"));
  }
}

// Ends the same sheet in both possible ways: by its button in the first wait and by hideAuthingMsg
// in the second.
TEST_F(WizardTest, TheSignInSheetReturnsOkOrZeroWhenHiddenAndIsReused) {
  whileBlocked([&] {
    ASSERT_EQ(shownSheets(*wizard).size(), 1);
    TolvMessageSheet* sheet = shownSheets(*wizard).front();
    const QStringList texts = labelTexts(*sheet);
    EXPECT_TRUE(texts.contains(QStringLiteral("Sign in on your browser")));
    EXPECT_TRUE(texts.contains(QStringLiteral(
        "We've opened a new browser tab for you to sign in. Then, we will guide you to the next step.")));
    // The wizard multiplies its sizes by the display scale, so these figures hold at scale 1.
    EXPECT_EQ(sheet->size(), QSize(480, 184));
    QPushButton* ok = sheet->button(QMessageBox::Ok);
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(ok->text(), QStringLiteral("OK"));
    EXPECT_EQ(ok->accessibleName(), QStringLiteral("OK"));
    screenshot(*wizard, "sign-in");
    // The click ends the wait inside showAuthingMsg below, which then returns the button's value.
    QTest::mouseClick(ok, Qt::LeftButton);
  });
  EXPECT_EQ(wizard->showAuthingMsg(), kOk);
  TolvMessageSheet* sheet = wizard->signInSheet();
  whileBlocked([&] { wizard->hideAuthingMsg(); });
  EXPECT_EQ(wizard->showAuthingMsg(), 0);
  EXPECT_EQ(wizard->signInSheet(), sheet);
  // Two waits, yet one mask, since the sheet was made only once.
  EXPECT_EQ(masks(), 1);
}

// Two waits are nested here. showConnectingMsg blocks and runs the outer lambda, whose setError
// blocks in turn and runs the inner one; the click there ends the error sheet, then setError
// returns, and last showConnectingMsg.
TEST_F(WizardTest, AnErrorClosesTheConnectingSheetThenShowsItsWording) {
  const Json::Value failed = jsonOf(R"({"error": {"code": 17, "base_url": "https://console.korvi.example/"}})");
  const QString wording = korvi::ui::StringHelper::fromProtocolError(17, failed);
  bool connectingHidden = false;
  QStringList shownTexts;
  whileBlocked([&] {
    // Inside the connecting sheet's wait, as when the daemon's failed reply arrives.
    whileBlocked([&] {
      // Checked while the error is still up, since the connecting sheet has to be gone before the
      // error appears and not just after it.
      connectingHidden = !wizard->connectingSheet()->isVisible();
      const auto sheets = shownSheets(*wizard);
      ASSERT_EQ(sheets.size(), 1);
      shownTexts = labelTexts(*sheets.front());
      screenshot(*wizard, "error");
      QTest::mouseClick(sheets.front()->button(QMessageBox::Ok), Qt::LeftButton);
    });
    wizard->setError(17, failed);
  });
  wizard->showConnectingMsg();
  EXPECT_TRUE(connectingHidden);
  EXPECT_TRUE(shownTexts.contains(wording)) << shownTexts.join(QStringLiteral(" | ")).toStdString();
  // The error's sheet and its mask are gone; the connecting sheet's mask stays for the next wait.
  EXPECT_TRUE(shownSheets(*wizard).isEmpty());
  EXPECT_TRUE(wizard->findChildren<TolvMessageSheet*>().isEmpty());
  EXPECT_EQ(masks(), 1);
}

// Each round expects its own wording, so a sheet kept from code 5 would fail the round with code
// 99.
TEST_F(WizardTest, EveryErrorGetsAFreshSheet) {
  for (int code : {5, 99}) {
    QStringList shownTexts;
    whileBlocked([&] {
      const auto sheets = shownSheets(*wizard);
      ASSERT_EQ(sheets.size(), 1);
      shownTexts = labelTexts(*sheets.front());
      // Ends the sheet without a button; the cleanup in setError must work for this way out as
      // well.
      sheets.front()->quit();
    });
    wizard->setError(code, Json::Value());
    EXPECT_TRUE(shownTexts.contains(korvi::ui::StringHelper::fromProtocolError(code, Json::Value()))) << code;
    // No connecting sheet was shown in this test, so not even one mask may remain.
    EXPECT_EQ(masks(), 0) << code;
  }
}

TEST_F(WizardTest, TheTitleBarOffersNoMinimiseOrMaximise) {
  const Qt::WindowFlags flags = wizard->windowFlags();
  EXPECT_FALSE(flags & Qt::WindowMinimizeButtonHint);
  EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
  EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
  EXPECT_EQ(wizard->windowTitle(), QStringLiteral("Korvi Backup"));
  // Despite its name the call only brings the window forward: it must neither maximise it nor pin
  // it on top, as the checks below show.
  wizard->forceMaximizeAndRaise();
  EXPECT_FALSE(wizard->isMaximized());
  EXPECT_TRUE(wizard->isVisible());
  EXPECT_FALSE(wizard->windowFlags() & Qt::WindowStaysOnTopHint);
}

// Brought to the front for the first time, the window opens in the middle of the screen; a window placed since keeps
// its place.
TEST_F(WizardTest, TheWindowOpensInTheMiddleOfTheScreenAndKeepsAPlaceGivenSince) {
  // The fixture's wizard has already been shown, so a new one is needed to see the first opening.
  Wizard fresh;
  fresh.setFixedSize(900, 540);
  fresh.forceMaximizeAndRaise();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&fresh));
  const QRect area = fresh.screen()->availableGeometry();
  // Centres are whole pixels, so up to 2 pixels of distance, both axes added, are allowed for
  // rounding.
  EXPECT_LE((fresh.geometry().center() - area.center()).manhattanLength(), 2)
      << fresh.geometry().x() << "," << fresh.geometry().y();
  // A move after the first opening counts as a placement, and raising the window again must not
  // centre it anew.
  fresh.move(40, 30);
  fresh.forceMaximizeAndRaise();
  EXPECT_EQ(fresh.pos(), QPoint(40, 30));
}

// The start button has the focus when the page opens; its teal face reaches its edge, with no dark frame.
TEST_F(WizardTest, TheFocusedStartButtonKeepsItsTealFaceToTheEdge) {
  QPushButton* start = nullptr;
  for (QPushButton* button : wizard->findChildren<QPushButton*>()) {
    if (button->text() == QStringLiteral("Let's Start")) start = button;
  }
  ASSERT_NE(start, nullptr);
  // The frame in question belongs to the focused look, so the focus has to be there before the
  // picture is taken.
  start->setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(start->hasFocus());
  const QImage face = start->grab().toImage();
  const int w = face.width(), h = face.height();
  // Samples the middle of each side: the two outermost pixels on the left and the top, the
  // outermost one on the right and the bottom.
  for (const QPoint& at : {QPoint(0, h / 2), QPoint(1, h / 2), QPoint(w / 2, 0), QPoint(w / 2, 1), QPoint(w - 1, h / 2),
                           QPoint(w / 2, h - 1)}) {
    const QColor c = face.pixelColor(at);
    // Lightness runs from 0 to 255, so a dark frame would fall below the limit.
    EXPECT_GT(c.lightness(), 100) << at.x() << "," << at.y() << ": " << c.name().toStdString();
  }
}

// Closing the wizard, by Escape on either page or by its close button, ends the application's event loop;
// another window stays open, so it is not the last window's closing that ends it.
TEST_F(WizardTest, EscapeOrTheCloseButtonQuitsTheAppAndOtherKeysDoNothing) {
  QWidget other;
  other.resize(100, 100);
  other.show();
  // Way 0 is Escape on the welcome page, way 1 Escape on the summary page, and way 2 the window's
  // close.
  for (int way = 0; way < 3; ++way) {
    // The previous round closed the wizard, so it has to be shown again.
    wizard->show();
    wizard->pages()->setCurrentIndex(way == 1 ? 1 : 0);
    whileBlocked([&, way] {
      // The keys go to the wizard itself and not to a focused button, so its own key handling is
      // what is tested.
      for (Qt::Key key : {Qt::Key_A, Qt::Key_Return, Qt::Key_Space}) QTest::keyClick(wizard.get(), key);
      EXPECT_TRUE(wizard->isVisible()) << way;
      if (way < 2) {
        QTest::keyClick(wizard.get(), Qt::Key_Escape);
      } else {
        wizard->close();
      }
    });
    // A safety net only: the loop ends at once when the wizard quits it.
    QTimer net;
    net.setSingleShot(true);
    // Exit code 7 sets the net apart from a regular quit, which makes exec return 0.
    QObject::connect(&net, &QTimer::timeout, qApp, [] { QCoreApplication::exit(7); });
    net.start(60000);
    EXPECT_EQ(QApplication::exec(), 0) << way;
    EXPECT_FALSE(wizard->isVisible()) << way;
  }
}

TEST_F(WizardTest, TheStartButtonAsksTheHubForTheSignInAddress) {
  // The spy has to exist before the click, since it records only what is emitted afterwards.
  QSignalSpy asked(GlobalConnecter::getInstance(), &GlobalConnecter::sigGetAuthURL);
  QPushButton* start = wizard->welcomePage()->startButton();
  EXPECT_EQ(start->text(), QStringLiteral("Let's Start"));
  EXPECT_EQ(start->accessibleName(), QStringLiteral("Let's Start"));
  // The button must be reachable with the Tab key as well as the mouse.
  EXPECT_NE(start->focusPolicy() & Qt::TabFocus, 0);
  QTest::mouseClick(start, Qt::LeftButton);
  EXPECT_EQ(asked.count(), 1);
}

// The replies are stored first because showSummaryPage reads them from the manager. Two sites are
// listed; the second has no subscription_id, which makes the second request's subscription empty.
TEST_F(WizardTest, TheSummaryPageShowsTheStoredRepliesAndDoneAsksForTheDevice) {
  korvi::ui::ServiceStatusManager::getInstance().setServiceStatus(0x1001, jsonOf(R"({"data": [
        {"billing": {"region": {"code": "EU"}, "plan": {"code": "BUSINESS"}, "quota": 1099511627776,
                     "subscription_id": "s-eu"},
         "backup_policy": {"is_default": true, "backup_type": 1, "schedule_setting_type": 2,
                           "sched_content": {"time": {"day_choose_by": 2, "run_hour": 9, "run_min": 5,
                                                      "run_weekday": [1, 5]}},
                           "source_type": 3, "custom_volume": ["Macintosh HD", "Data", "Photos", "Music"]},
         "web_console_url": "https://eu.console.korvi.example/p"},
        {"billing": {"region": {"code": "TW"}, "plan": {"code": "PERSONAL"}, "quota": 2199023255552},
         "backup_policy": {"is_default": false, "policy_name": "Studio", "schedule_setting_type": 4, "source_type": 1},
         "web_console_url": "https://tw.console.korvi.example/p"}],
        "web_console_link": "https://console.korvi.example/"})"));
  QSignalSpy create(GlobalConnecter::getInstance(), &GlobalConnecter::sigCreateDevice);
  wizard->showSummaryPage();
  EXPECT_EQ(wizard->pages()->currentWidget(), wizard->summaryPage());
  screenshot(*wizard, "summary-several-sites");
  QTest::mouseClick(wizard->summaryPage()->doneButton(), Qt::LeftButton);
  // Picks the second site; the next click must report that one and not the site chosen when the
  // page opened.
  wizard->summaryPage()->summary()->siteSelector()->setCurrentIndex(1);
  QTest::mouseClick(wizard->summaryPage()->doneButton(), Qt::LeftButton);
  ASSERT_EQ(create.count(), 2);
  // The arguments are site, subscription and account type. The stored replies name no account
  // type, and the page reports "tolv".
  EXPECT_EQ(create[0], (QVariantList{QStringLiteral("EU"), QStringLiteral("s-eu"), QStringLiteral("tolv")}));
  // No subscription listed for the region: an empty one.
  EXPECT_EQ(create[1], (QVariantList{QStringLiteral("TW"), QString(), QStringLiteral("tolv")}));
  wizard->showWelcomePage();
  EXPECT_EQ(wizard->pages()->currentWidget(), wizard->welcomePage());
}

// With a single site there is nothing to choose, so the page shows a label for it.
TEST_F(WizardTest, OneSiteSummaryScreenshot) {
  korvi::ui::ServiceStatusManager::getInstance().setServiceStatus(0x1001, jsonOf(R"({"data": [
        {"billing": {"region": {"code": "US"}, "plan": {"code": "PERSONAL"}, "quota": 1099511627776,
                     "subscription_id": "s-us"},
         "backup_policy": {"is_default": true, "backup_type": 1, "schedule_setting_type": 3,
                           "sched_content": {"event": {"types": [3, 1]}}, "source_type": 1},
         "web_console_url": "https://us.console.korvi.example/p"}],
        "web_console_link": "https://console.korvi.example/"})"));
  wizard->showSummaryPage();
  EXPECT_TRUE(wizard->summaryPage()->summary()->singleSiteLabel()->isVisible());
  screenshot(*wizard, "summary-one-site");
}

// The account type "korvi" skips the review: the request goes out without a click, and of the two
// sites the first one, EU, is taken.
TEST_F(WizardTest, AKorviAccountAsksForTheDeviceAtOnceWithTheFirstSite) {
  korvi::ui::ServiceStatusManager::getInstance().setServiceStatus(0x1001, jsonOf(R"({"data": [
        {"billing": {"region": {"code": "EU"}, "subscription_id": "s-eu"}, "backup_policy": {"account_type": "korvi"}},
        {"billing": {"region": {"code": "US"}, "subscription_id": "s-us"}, "backup_policy": {"account_type": "korvi"}}]})"));
  // Created before the page is shown, because the signal is emitted during showSummaryPage.
  QSignalSpy create(GlobalConnecter::getInstance(), &GlobalConnecter::sigCreateDevice);
  wizard->showSummaryPage();
  ASSERT_EQ(create.count(), 1);
  EXPECT_EQ(create[0], (QVariantList{QStringLiteral("EU"), QStringLiteral("s-eu"), QStringLiteral("korvi")}));
}

}  // namespace
