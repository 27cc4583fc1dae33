/*
 * Drives SummaryPage in a shown window with hand-written JSON replies and checks what the user
 * would read. site() and reply() assemble a reply from fragments, the page is refreshed with it,
 * and the labels are compared after shownText() or linkTargets() has decoded their rich text.
 * Further sites are chosen by setting the selector's index, which takes the same signal path as a
 * user's choice. The expected wordings are the English ones of the string table, and the heights
 * in plain pixels assume a display factor of 1.
 */
#include <korvi-ui/connection-wizard/summary_page.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <json/reader.h>

#include <QtGui/QTextBlock>
#include <QtGui/QTextDocument>
#include <QtGui/QTextFragment>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>

#include <korvi-ui/testing/app_resources.h>
#include <tolvmira-qt/testing/gui_environment.h>
#include <tolvmira-qt/testing/qt_print.h>
#include <tolvmira-qt/testing/shown_window.h>

namespace {

using korvi::ui::SummaryPage;
using korvi::ui::SummaryWidget;

// A syntax error in a test's JSON fails that test and prints the text. It does not stop the test,
// so later expectations may fail as a result.
Json::Value parse(const std::string& text) {
  Json::Value value;
  std::string errors;
  std::unique_ptr<Json::CharReader>(Json::CharReaderBuilder().newCharReader())
      ->parse(text.data(), text.data() + text.size(), &value, &errors);
  EXPECT_TRUE(errors.empty()) << errors << text;
  return value;
}

// One site of a "get_site_info" reply: `billing` and `policy` are the members' JSON bodies.
std::string site(const std::string& code, const std::string& billing, const std::string& policy,
                 const std::string& url = "https://console.korvi.example/policy") {
  // The fragments are pasted in without their outer braces. `billing` follows a comma and so must
  // not be empty, and a quote inside `url` has to be escaped for JSON by the caller.
  return R"({"billing": {"region": {"code": ")" + code + R"(", "i18n": "Region"}, "city": {"i18n": "City"}, )" +
         billing + R"(}, "backup_policy": {)" + policy + R"(}, "web_console_url": ")" + url + R"("})";
}

// `items` may hold several sites joined by commas. The link at the top level differs from the
// default address of a site, so a test can tell which of the two is shown.
Json::Value reply(const std::string& items) {
  return parse(R"({"data": [)" + items + R"(], "web_console_link": "https://console.korvi.example/"})");
}

// The quota is 2 to the power of 40 bytes, which the page shows as "1TB".
const std::string kPlan =
    R"("plan": {"code": "PERSONAL", "i18n": "Personal"}, "quota": 1099511627776, "subscription_id": "sub-1")";
// Schedule type 4 and source type 1 need no further members, which keeps this policy short. They
// read "Automated daily backup" and "Entire device".
const std::string kPolicy =
    R"("is_default": false, "policy_name": "Laptops", "schedule_setting_type": 4, "source_type": 1)";

// What rich text shows of `html`, as the user reads it.
QString shownText(const QString& html) {
  // Decoding removes the line-height wrapper and turns escapes back into characters. If a name
  // were read as markup, its tags would be missing from the result and the comparison would fail.
  QTextDocument document;
  document.setHtml(html);
  return document.toPlainText();
}

// Every link target in `html`.
QStringList linkTargets(const QString& html) {
  QTextDocument document;
  document.setHtml(html);
  QStringList targets;
  // A document consists of blocks, and each block of fragments with one format, so a link can be
  // spread over several fragments. That is why repeated targets are removed at the end.
  for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      if (it.fragment().charFormat().isAnchor()) targets << it.fragment().charFormat().anchorHref();
    }
  }
  targets.removeDuplicates();
  return targets;
}

class SummaryPageTest : public korvi::ui::testing::AppWindowTest {
 protected:
  void SetUp() override {
    AppWindowTest::SetUp();
    // A fatal failure in the base class only returns from its own SetUp(), so it is checked here
    // before a page is built without a working environment.
    if (HasFatalFailure()) return;
    page = std::make_unique<SummaryPage>(nullptr);
    // The page must really be on screen, because isVisible() is false for every part of a window
    // that is not shown.
    ASSERT_TRUE(tolvmira::testing::showActiveWindow(*page, QSize(900, 540)));
  }

  SummaryWidget& summary() { return *page->summary(); }
  QString schedule() { return shownText(summary().scheduleValue()->text()); }
  QString scope() { return shownText(summary().sourceValue()->text()); }

  std::unique_ptr<SummaryPage> page;
};

TEST_F(SummaryPageTest, OneSiteShowsItsNameAsTextAndHandsItOn) {
  page->refresh(reply(site("EU", kPlan, kPolicy)));
  EXPECT_TRUE(summary().singleSiteLabel()->isVisible());
  EXPECT_FALSE(summary().siteSelector()->isVisible());
  // "EU" is one of the fixed codes, so the name comes from the string table and not from the
  // "Region" and "City" of the reply.
  EXPECT_EQ(summary().singleSiteLabel()->text(), QStringLiteral("Europe - Frankfurt"));
  EXPECT_EQ(page->getCurrentSite(), QStringLiteral("EU"));
  EXPECT_EQ(page->getSubscriptionID(), QStringLiteral("sub-1"));
  EXPECT_EQ(page->getAccountType(), QStringLiteral("tolv"));
  EXPECT_EQ(summary().planValue()->text(), QStringLiteral("Korvi Backup 1TB"));
  EXPECT_EQ(summary().policyTitle()->text(), QStringLiteral("Backup Policy: Laptops"));
  EXPECT_EQ(schedule(), QStringLiteral("Automated daily backup"));
  EXPECT_EQ(scope(), QStringLiteral("Entire device"));
  // The link is the site's own address, which shows that the summary's signal reached the page
  // during the refresh.
  EXPECT_EQ(linkTargets(page->introduction()->text()),
            QStringList{QStringLiteral("https://console.korvi.example/policy")});
  screenshot(*page, "one-site");
}

TEST_F(SummaryPageTest, SeveralSitesAreChosenInReplyOrderAndTheChoiceUpdatesEveryRow) {
  // The second site covers a lower-case region code, a plan code that merely contains "BUSINESS",
  // and a default policy named by its type. Its quota is 5 times 2 to the power of 30 bytes, shown
  // as "5GB".
  const std::string second = site(
      "us", R"("plan": {"code": "SMALL_BUSINESS", "i18n": "Team"}, "quota": 5368709120, "subscription_id": "sub-2")",
      R"("is_default": true, "backup_type": 2, "schedule_setting_type": 1, "source_type": 2)",
      "https://us.console.korvi.example/p");
  // The third site has no subscription id, a plan code without a fixed wording, a default policy
  // of unnamed type 3 and an unknown source type. The plan then shows the reply's text, and the
  // other three come out empty.
  const std::string third = site("TW", R"("plan": {"code": "FREE", "i18n": "Trial plan"}, "quota": 0)",
                                 R"("is_default": true, "backup_type": 3, "schedule_setting_type": 3,
                                    "sched_content": {"event": {"types": [3, 1]}}, "source_type": 9)",
                                 "https://tw.console.korvi.example/p");
  page->refresh(reply(site("US", kPlan, kPolicy) + "," + second + "," + third));
  ASSERT_TRUE(summary().siteSelector()->isVisible());
  EXPECT_FALSE(summary().singleSiteLabel()->isVisible());
  QStringList names;
  for (int i = 0; i < summary().siteSelector()->count(); ++i) names << summary().siteSelector()->itemText(i);
  // "us" is not one of the fixed names: region and city of the reply, joined.
  EXPECT_EQ(names, (QStringList{QStringLiteral("North America - Seattle"), QStringLiteral("Region-City"),
                                QStringLiteral("APAC - Taiwan")}));
  // No index has been set so far: the first entry added becomes the current one by itself.
  EXPECT_EQ(summary().siteSelector()->currentIndex(), 0);
  EXPECT_EQ(page->getCurrentSite(), QStringLiteral("US"));
  screenshot(*page, "several-sites");

  struct Shown {
    QString site, subscription, plan, title, schedule, scope, link;
  };
  const Shown expected[] = {
      {QStringLiteral("us"), QStringLiteral("sub-2"), QStringLiteral("Korvi Backup Business (5GB)"),
       QStringLiteral("Backup Policy: Default policy (physical server)"), QStringLiteral("No backup schedule"),
       QStringLiteral("System volume"), QStringLiteral("https://us.console.korvi.example/p")},
      {QStringLiteral("TW"), QString(), QStringLiteral("Trial plan"), QStringLiteral("Backup Policy: "),
       QStringLiteral("By event: Device power on, Screen lock"), QString(),
       QStringLiteral("https://tw.console.korvi.example/p")},
  };
  // The first site is current already, and setting the same index again would send no signal. The
  // loop therefore starts at 1, and expected[index - 1] skips that site.
  for (int index : {1, 2}) {
    summary().siteSelector()->setCurrentIndex(index);
    const Shown& e = expected[index - 1];
    EXPECT_EQ(page->getCurrentSite(), e.site) << index;
    EXPECT_EQ(page->getSubscriptionID(), e.subscription) << index;
    EXPECT_EQ(summary().planValue()->text(), e.plan) << index;
    EXPECT_EQ(summary().policyTitle()->text(), e.title) << index;
    EXPECT_EQ(schedule(), e.schedule) << index;
    EXPECT_EQ(scope(), e.scope) << index;
    EXPECT_EQ(linkTargets(page->introduction()->text()), QStringList{e.link}) << index;
  }
}

TEST_F(SummaryPageTest, SchedulesReadAsTheirWording) {
  struct Case {
    const char* policy;
    const char* shown;
  };
  // The first case has days outside 0 to 6, which are left out, and the hour 25 shows that an
  // invalid time leaves an empty place. Of the events [2, 0, 4] just 2 has a word.
  const Case cases[] = {
      {R"("schedule_setting_type": 2, "sched_content": {"time": {"day_choose_by": 2, "run_hour": 9, "run_min": 5,
          "run_weekday": [1, 7, 5, -1]}})",
       "Weekly (09:05 every Monday, Friday)"},
      {R"("schedule_setting_type": 2, "sched_content": {"time": {"day_choose_by": 1, "run_hour": 23, "run_min": 0}})",
       "Backed up daily at 23:00"},
      {R"("schedule_setting_type": 2, "sched_content": {"time": {"day_choose_by": 1, "run_hour": 25, "run_min": 0}})",
       "Backed up daily at "},
      {R"("schedule_setting_type": 3, "sched_content": {"event": {"types": [3, 1]}})",
       "By event: Device power on, Screen lock"},
      {R"("schedule_setting_type": 3, "sched_content": {"event": {"types": [2, 0, 4]}})", "By event: Signout"},
      {R"("schedule_setting_type": 1)", "No backup schedule"},
      {R"("schedule_setting_type": 4)", "Automated daily backup"},
      // Outside 1 to 4 the previous wording stays.
      {R"("schedule_setting_type": 7)", "Automated daily backup"},
  };
  // One page runs through all the cases, so their order counts: the last one expects the wording
  // that the case before it left behind.
  for (const Case& c : cases) {
    page->refresh(reply(site("US", kPlan, std::string(R"("source_type": 1, )") + c.policy)));
    EXPECT_EQ(schedule(), QString::fromUtf8(c.shown)) << c.policy;
  }
}

// `days` is the text of a JSON array, so a test can vary the length of the schedule by its days
// alone.
std::string weekly(const std::string& days) {
  return R"("source_type": 1, "schedule_setting_type": 2, "sched_content": {"time": {"day_choose_by": 2, "run_hour": 9,
      "run_min": 5, "run_weekday": )" +
         days + "}}";
}

TEST_F(SummaryPageTest, ALongScheduleTakesTwoLinesAndALongerOneIsElidedWithItsToolTip) {
  QLabel* value = summary().scheduleValue();
  // The value label has a fixed width, so measuring once before the first refresh is enough. The
  // font metrics are the ones the page itself uses.
  const int w = value->width();
  const QFontMetrics metrics(value->font());

  page->refresh(reply(site("US", kPlan, weekly("[1, 2, 3]"))));
  const QString twoLines = QStringLiteral("Weekly (09:05 every Monday, Tuesday, Wednesday)");
  // These two checks make sure that the sample text really falls between one and two widths with
  // the font in use. Otherwise the expectations below would test a different branch.
  ASSERT_GT(metrics.horizontalAdvance(twoLines), w);
  ASSERT_LT(metrics.horizontalAdvance(twoLines), 2 * w);
  EXPECT_EQ(schedule(), twoLines);
  EXPECT_EQ(value->height(), 56);
  EXPECT_TRUE(value->toolTip().isEmpty());

  // Repeated days are kept, so ten times 3 gives ten Wednesdays, a simple way to get well past two
  // lines.
  page->refresh(reply(site("US", kPlan, weekly("[3, 3, 3, 3, 3, 3, 3, 3, 3, 3]"))));
  QString whole = QStringLiteral("Weekly (09:05 every Wednesday");
  for (int i = 1; i < 10; ++i) whole += QStringLiteral(", Wednesday");
  whole += QStringLiteral(")");
  ASSERT_GT(metrics.horizontalAdvance(whole), 2 * w);
  EXPECT_EQ(value->height(), 32);
  // The expected text is elided from the unescaped sentence, the way the page does it. The tool
  // tip has to give back the whole sentence.
  EXPECT_EQ(schedule(), metrics.elidedText(whole, Qt::ElideRight, w));
  EXPECT_TRUE(schedule().endsWith(QChar(0x2026)));
  EXPECT_EQ(shownText(value->toolTip()), whole);

  // A short one puts the row back to one line and clears the tool tip.
  page->refresh(reply(site("US", kPlan, kPolicy)));
  EXPECT_EQ(value->height(), 32);
  EXPECT_TRUE(value->toolTip().isEmpty());
}

TEST_F(SummaryPageTest, ChosenVolumesShowAtMostThreeNamesAndTheIconOnlyWhenCut) {
  const std::string three =
      site("US", kPlan, R"("schedule_setting_type": 4, "source_type": 3, "custom_volume": ["a", "b", "c"])");
  const std::string four =
      site("EU", kPlan, R"("schedule_setting_type": 4, "source_type": 3, "custom_volume": ["a", "b", "c", "d"])");
  const std::string whole =
      site("TW", kPlan, R"("schedule_setting_type": 4, "source_type": 1, "enable_backup_external": true)");
  // The three sites arrive in one reply, so switching between them also shows that the icon
  // appears for the cut list and goes away again for the next site.
  page->refresh(reply(three + "," + four + "," + whole));
  EXPECT_EQ(scope(), QStringLiteral("Specified volumes (a, b, c)"));
  EXPECT_FALSE(summary().sourceInfoIcon()->isVisible());
  summary().siteSelector()->setCurrentIndex(1);
  EXPECT_EQ(scope(), QStringLiteral("Specified volumes (a, b, c...)"));
  EXPECT_TRUE(summary().sourceInfoIcon()->isVisible());
  EXPECT_EQ(summary().sourceInfoIcon()->accessibleName(), QStringLiteral("More details can be found on the console."));
  EXPECT_EQ(summary().sourceInfoIcon()->toolTip(), QStringLiteral("More details can be found on the console."));
  // Without a focus policy that includes the Tab key, a keyboard user could not reach the icon and
  // its explanation.
  EXPECT_NE(summary().sourceInfoIcon()->focusPolicy() & Qt::TabFocus, 0);
  screenshot(*page, "volumes-cut");
  summary().siteSelector()->setCurrentIndex(2);
  EXPECT_EQ(scope(), QStringLiteral("Entire device (external drives included)"));
  EXPECT_FALSE(summary().sourceInfoIcon()->isVisible());
}

// Names and addresses come from the service: they show as the text they are and never become markup, and the
// console link leads exactly to the address given.
TEST_F(SummaryPageTest, NamesAndTheConsoleAddressNeverBecomeMarkup) {
  // The backslash belongs to the JSON, so the parsed address contains a bare quote followed by a
  // tag. Put unescaped into the link, the quote would end the address early and the tag would
  // become an image.
  const std::string url = R"(https://console.korvi.example/p?a=1&b=\"><img src=x>)";
  page->refresh(reply(site("US", kPlan,
                           R"("is_default": false, "policy_name": "<b>Ops</b> & 'Dev'", "schedule_setting_type": 4,
                              "source_type": 3, "custom_volume": ["<i>Data</i>", "A&B"])",
                           url)));
  // The title is a plain label and holds the name unchanged, while its tool tip is rich text and
  // has to be decoded before it can be compared.
  EXPECT_EQ(summary().policyTitle()->text(), QStringLiteral("Backup Policy: <b>Ops</b> & 'Dev'"));
  EXPECT_EQ(summary().policyTitle()->textFormat(), Qt::PlainText);
  EXPECT_EQ(shownText(summary().policyTitle()->toolTip()), QStringLiteral("Backup Policy: <b>Ops</b> & 'Dev'"));
  EXPECT_EQ(scope(), QStringLiteral("Specified volumes (<i>Data</i>, A&B)"));
  EXPECT_EQ(linkTargets(page->introduction()->text()),
            QStringList{QStringLiteral("https://console.korvi.example/p?a=1&b=\"><img src=x>")});
  // The sentence must read as usual, with nothing of the address spilled into it.
  EXPECT_EQ(shownText(page->introduction()->text()),
            QStringLiteral("We will back up this device right after finishing setting up the agent. You can configure "
                           "backup policies on the console."));
  // The first refresh's own link (the reply's "web_console_link") is escaped the same way.
  EXPECT_EQ(linkTargets(SummaryPage::introductionText(QStringLiteral("x\"onclick=\"y"))),
            QStringList{QStringLiteral("x\"onclick=\"y")});
}

TEST_F(SummaryPageTest, PlansAndPolicyNamesFollowTheirCodes) {
  struct Case {
    const char* billing;
    const char* policy;
    const char* plan;
    const char* title;
  };
  // "PERSONAL_PLUS" matches by part, "personal" fails by case and falls back to the reply's text,
  // and "BUSINESS_PERSONAL" shows that the personal test comes first. 1536 bytes are 1.5 times
  // 1024, hence "1.5KB". The last policy has no is_default, which counts as false, so its own name
  // is used.
  const Case cases[] = {
      {R"("plan": {"code": "PERSONAL_PLUS", "i18n": "x"}, "quota": 1099511627776)",
       R"("is_default": true, "backup_type": 1)", "Korvi Backup 1TB",
       "Backup Policy: Default policy (personal computer)"},
      {R"("plan": {"code": "ENTERPRISE", "i18n": "x"}, "quota": 1536)", R"("is_default": true, "backup_type": 3)",
       "Korvi Backup Enterprise (1.5KB)", "Backup Policy: "},
      {R"("plan": {"code": "personal", "i18n": "Lower case"}, "quota": 1)", R"("is_default": false)", "Lower case",
       "Backup Policy: "},
      {R"("plan": {"code": "BUSINESS_PERSONAL", "i18n": "x"}, "quota": 0)", R"("policy_name": "P")",
       "Korvi Backup 0Bytes", "Backup Policy: P"},
  };
  for (const Case& c : cases) {
    page->refresh(
        reply(site("US", c.billing, std::string(c.policy) + R"(, "schedule_setting_type": 4, "source_type": 1)")));
    EXPECT_EQ(summary().planValue()->text(), QString::fromUtf8(c.plan)) << c.billing;
    EXPECT_EQ(summary().policyTitle()->text(), QString::fromUtf8(c.title)) << c.policy;
  }
}

TEST_F(SummaryPageTest, AKorviAccountSkipsTheReviewWithTheFirstSite) {
  // The spy has to exist before the refresh, because the signal is sent inside that call.
  QSignalSpy done(page.get(), &SummaryPage::sigReviewSummaryDone);
  // The second site has the other account type, which proves that the first one decides. Both
  // subscriptions must still be recorded, as the id is looked up by the current site.
  page->refresh(reply(site("EU", R"("subscription_id": "s-eu")", R"("account_type": "korvi")") + "," +
                      site("US", R"("subscription_id": "s-us")", R"("account_type": "tolv")")));
  EXPECT_EQ(done.count(), 1);
  EXPECT_EQ(page->getCurrentSite(), QStringLiteral("EU"));
  EXPECT_EQ(page->getSubscriptionID(), QStringLiteral("s-eu"));
  EXPECT_EQ(page->getAccountType(), QStringLiteral("korvi"));
  for (QWidget* part : {static_cast<QWidget*>(page->header()), static_cast<QWidget*>(page->introduction()),
                        static_cast<QWidget*>(page->summary()), static_cast<QWidget*>(page->doneButton())}) {
    EXPECT_FALSE(part->isVisible());
  }
}

TEST_F(SummaryPageTest, DoneHandsOnTheSiteAndAnEmptySubscriptionWhenNoneIsListed) {
  // The billing part has no subscription id, so an empty one is stored under "EU", and Done must
  // still work.
  page->refresh(reply(site("EU", R"("plan": {"code": "PERSONAL"}, "quota": 1024)", kPolicy)));
  QSignalSpy done(page.get(), &SummaryPage::sigReviewSummaryDone);
  EXPECT_EQ(page->doneButton()->text(), QStringLiteral("Done"));
  EXPECT_EQ(page->doneButton()->accessibleName(), QStringLiteral("Done"));
  QTest::mouseClick(page->doneButton(), Qt::LeftButton);
  EXPECT_EQ(done.count(), 1);
  EXPECT_EQ(page->getCurrentSite(), QStringLiteral("EU"));
  EXPECT_EQ(page->getSubscriptionID(), QString());
  // A reply without sites keeps what the summary showed and clears the subscriptions.
  page->refresh(parse(R"({"data": []})"));
  EXPECT_EQ(summary().singleSiteLabel()->text(), QStringLiteral("Europe - Frankfurt"));
  EXPECT_EQ(page->getSubscriptionID(), QString());
  EXPECT_EQ(page->getAccountType(), QStringLiteral("tolv"));
}

TEST_F(SummaryPageTest, ValuesOfTheWrongTypeReadAsMissing) {
  // Each value has a type the page does not expect: a numeric code, a quota in words, an array as
  // plan, and the schedule type as the string "2". None of them may raise; they end up as empty
  // texts or zeros.
  page->refresh(parse(R"({"data": [{"billing": {"region": {"code": 7}, "quota": "big", "plan": []},
                                    "backup_policy": {"policy_name": 3, "schedule_setting_type": "2",
                                                      "source_type": 3, "custom_volume": "v"},
                                    "web_console_url": {}}]})"));
  // Region and city are both missing, so just the dash that joins them is left.
  EXPECT_EQ(summary().singleSiteLabel()->text(), QStringLiteral("-"));
  EXPECT_EQ(summary().planValue()->text(), QString());
  EXPECT_EQ(summary().policyTitle()->text(), QStringLiteral("Backup Policy: "));
  // The source type itself is valid, so the sentence is shown; "v" is not an array and therefore
  // leaves the list in brackets empty.
  EXPECT_EQ(scope(), QStringLiteral("Specified volumes ()"));
  EXPECT_EQ(page->getCurrentSite(), QString());
}

TEST_F(SummaryPageTest, FillPolicyNameNamesDefaultPoliciesByType) {
  // Type 3 has no default name, so even the name in the reply is dropped. The last site has no
  // policy at all and is given one with an empty name.
  const Json::Value filled = SummaryPage::fillPolicyName(
      parse(R"({"data": [{"backup_policy": {"is_default": true, "backup_type": 1, "policy_name": "ignored"}},
                         {"backup_policy": {"is_default": true, "backup_type": 2}},
                         {"backup_policy": {"is_default": true, "backup_type": 3, "policy_name": "ignored"}},
                         {"backup_policy": {"is_default": false, "policy_name": "Own"}},
                         {}]})"));
  std::vector<std::string> names;
  for (const Json::Value& item : filled["data"]) names.push_back(item["backup_policy"]["policy_name"].asString());
  EXPECT_EQ(names, (std::vector<std::string>{"Default policy (personal computer)", "Default policy (physical server)",
                                             "", "Own", ""}));
}

}  // namespace
