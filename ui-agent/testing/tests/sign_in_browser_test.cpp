// The browser the sign-in walk plays: the desktop's real opener hands it the addresses, and it signs in at
// the cloud stand-in's page as a user would.
#include <sys/wait.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tolvkit/fmt/json.h>
#include <tolvkit/process/sub_process.h>
#include <tolvkit/testing/cloud_standin.h>

#include <korvi-ui/testing/program_in_path.h>
#include <korvi-ui/testing/sign_in_browser.h>

namespace {

using korvi::ui::testing::SignInBrowser;

// The redirect_url is the app's own scheme, so a finished sign-in leads back to the app: the 302
// case below expects this same target with the token appended.
constexpr const char* kSignInPage = "https://service.korvi.test/login?redirect_url=korvibackup://korvibackupprotocol";

TEST(SignInBrowserTest, TheDesktopsOpenerHandsItEveryAddressInOrder) {
  const std::string opener = korvi::ui::testing::programInPath("xdg-open");
  ASSERT_FALSE(opener.empty()) << "xdg-open is not in PATH: is the package xdg-utils installed?";
  SignInBrowser browser;
  EXPECT_TRUE(browser.opened().empty());
  // The second address holds a space and an ampersand. It has to arrive as one unchanged entry,
  // since the whole list is compared, order included.
  const std::vector<std::string> addresses = {kSignInPage, "https://www.korvi.example/a page?x=1&y=2"};
  for (const std::string& address : addresses) {
    tolvkit::process::SubProcess open(std::vector<std::string>{opener, address});
    open.keepEnv(true);
    // The child is prepared before call() runs it; this ties the opener to this browser, whose
    // opened() is read below.
    browser.prepare(open);
    const int status = open.call();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  // Read with no waiting, so an address must be on record by the time its opener has exited.
  EXPECT_EQ(browser.opened(), addresses);
}

// Only the page the service's sign-in call names is signed in at; the help and console pages the app opens are not.
TEST(SignInBrowserTest, OnlyTheServicesLoginPageIsASignInPage) {
  struct Case {
    const char* address;
    bool signInPage;
  };
  // Host and port may vary, but the scheme must be https and the path /login itself: /login/help
  // fails although it begins the same way, and so does the plain http twin of the accepted page.
  const Case cases[] = {
      {kSignInPage, true},
      {"https://auth.eu.korvi.example:8443/login?redirect_url=korvibackup://korvibackupprotocol", true},
      {"https://kb.korvi.example/agent/certificate-verification", false},
      {"https://backup.us.korvi.example/on-premises/endpoint/1001", false},
      {"https://service.korvi.test/login/help", false},
      {"http://service.korvi.test/login?redirect_url=korvibackup://korvibackupprotocol", false},
      {"korvibackup://korvibackupprotocol?access_token=t", false},
      {"not an address", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SignInBrowser::isSignInPage(c.address), c.signInPage) << c.address;
  }
}

TEST(SignInBrowserTest, SignsInAtTheStandInsPageAndIsSentBackToTheApp) {
  tolvkit::testing::CloudStandin::Options options;
  options.certHosts = {"127.0.0.1", "service.korvi.test"};
  tolvkit::testing::CloudStandin cloud(options);
  // The token contains an equals sign on purpose of the comparison below: "tok=1" must come back
  // unescaped, as access_token=tok=1.
  cloud.control("POST", "account",
                tolvkit::fmt::to_json(R"({"sign_in_token": "tok=1", "user": {"login_user": "ana"}})"));

  struct Case {
    const char* address;
    const char* user;
    long status;
    std::string location;
  };
  // One success and two refusals: bob is not the account's login_user (403), and ana with a
  // redirect_url outside the app's scheme gets 400. Neither refusal carries a location.
  const Case cases[] = {
      {kSignInPage, "ana", 302, "korvibackup://korvibackupprotocol?access_token=tok=1"},
      {kSignInPage, "bob", 403, ""},
      {"https://service.korvi.test/login?redirect_url=https://elsewhere.example/", "ana", 400, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.address) + " as " + c.user);
    const SignInBrowser::Outcome outcome = SignInBrowser::signIn(c.address, c.user, cloud);
    // A refusal is still an answer from the page, so problem stays empty for 403 and 400 too.
    EXPECT_EQ(outcome.problem, "");
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.location, c.location);
  }
  // The page was reached under the host its address names.
  const std::vector<Json::Value> pages = cloud.requests("/login");
  // One request per case, refused ones included; the assertion also guards front() against an
  // empty list.
  ASSERT_EQ(pages.size(), 3U);
  EXPECT_EQ(tolvkit::testing::CloudStandin::header(pages.front(), "Host"), "service.korvi.test");
}

}  // namespace
