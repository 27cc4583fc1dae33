// The user's web browser for the app's sign-in, played by the test. The app opens addresses through the
// desktop's opener (xdg-open); prepare() makes that opener hand every address to a script in a temporary
// folder of this object (through $BROWSER, with private XDG configuration and data folders so that no
// handler of the machine is chosen instead), which only writes the address down. opened() reads them back,
// and signIn() does what the user does on the sign-in page such an address names: sends the account's user
// name and reads where the page sends the browser next (the app's own address, with the token).
//
// Main thread only; nothing is left behind when the object ends. Needs xdg-utils (xdg-open).
#pragma once

#include <string>
#include <vector>

#include <tolvkit/testing/temp_dir.h>

namespace tolvkit::process {
class SubProcess;
}
namespace tolvkit::testing {
class CloudStandin;
}

namespace korvi::ui::testing {

class SignInBrowser {
 public:
  SignInBrowser();

  // Points the desktop's opener of `program` (not yet started) at this browser.
  void prepare(tolvkit::process::SubProcess& program) const;
  // Every address the browser was asked to open, oldest first.
  std::vector<std::string> opened() const;

  struct Outcome {
    // The page's HTTP status, 0 when it could not be reached.
    long status = 0;
    // Where the page sends the browser (its Location), empty when nowhere.
    std::string location;
    // Why the page could not be reached.
    std::string problem;
  };
  // Whether `address` is a sign-in page as the service's sign-in call names it ("https://<host>/login?..."): the
  // app opens other pages too (help, the web console), which are no place to sign in at.
  static bool isSignInPage(const std::string& address);
  // Signs in as `user` at the sign-in page `address` (an https address on any host the stand-in's
  // certificate names), reaching `cloud` whatever the host, trusting its CA; redirects are not followed.
  static Outcome signIn(const std::string& address, const std::string& user,
                        const tolvkit::testing::CloudStandin& cloud);

 private:
  tolvkit::testing::TempDir dir_;
};

}  // namespace korvi::ui::testing
