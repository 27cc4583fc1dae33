/*
 * Turns the daemon's answer about its stored sign-in into the next step of a run on kept state,
 * with a message that explains it. A missing sign-in starts the state afresh, or asks for a new
 * sign-in when the state is on display. One that cannot be read never leads to a fresh start.
 */
#include <korvi-ui/testing/kept_sign_in.h>

#include <optional>
#include <stdexcept>

#include <korvi-ui/testing/backup_service.h>

namespace korvi::ui::testing {

KeptSignIn::Judgement KeptSignIn::judge(const BackupService& service, const std::string& state, bool onDisplay) {
  const std::optional<BackupService::SignIn> signIn = service.signIn();
  // No answer is not the same as no sign-in: taken for kNone, it could lead to a fresh start.
  if (!signIn) throw std::runtime_error("the daemon did not say whether it holds a sign-in");
  switch (*signIn) {
    case BackupService::SignIn::kHeld: return {Step::kGoOn, ""};
    case BackupService::SignIn::kNone:
      if (onDisplay) return {Step::kSignInAgain, "The daemon of the kept state in " + state + " holds no sign-in."};
      return {Step::kStartAfresh, "The kept state in " + state +
                                      " holds no sign-in of the daemon (the earlier run was stopped before the daemon "
                                      "stored it); starting afresh."};
    case BackupService::SignIn::kUnread: break;
  }
  // Replaced, the state would lose the Mac's disk and its versions over what may be a passing fault.
  const std::string unread = "The daemon of the kept state in " + state +
                             " could not read the sign-in it stored (its log in the working space says why); ";
  if (onDisplay) return {Step::kSignInAgain, unread + "the state stays as it is."};
  return {Step::kKeep, unread + "the state stays as it is, and this run goes no further."};
}

}  // namespace korvi::ui::testing
