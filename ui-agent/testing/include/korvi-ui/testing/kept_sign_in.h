// What a desktop run does with the state an earlier run kept in its working folder, once that state's daemon serves:
// the daemon's word on its sign-in decides. The service's record beside it (service.json) tells nothing of it: it is
// kept once the service saw the daemon's key, which the daemon sends before it stores its sign-in.
//
//   const KeptSignIn::Judgement judged = KeptSignIn::judge(service, state, onDisplay);
//   if (!judged.said.empty()) std::printf("%s\n", judged.said.c_str());
//
// Stateless; asks the daemon through `service` (BackupService::signIn).
#pragma once

#include <string>

namespace korvi::ui::testing {

class BackupService;

class KeptSignIn {
 public:
  enum class Step {
    // The daemon holds its sign-in: the run goes on from the state, signed in.
    kGoOn,
    // On a display, the daemon holds no sign-in it can use: the person signs in again; the state stays.
    kSignInAgain,
    // Without a display, the daemon holds none (the earlier run was stopped before it stored one): the state is
    // replaced by a fresh one.
    kStartAfresh,
    // Without a display, the daemon could not read the sign-in it stored: the state stays as it is for a person to
    // look at, and the run goes no further.
    kKeep,
  };
  struct Judgement {
    Step step = Step::kGoOn;
    // The one line the run says of it, naming the state folder; "" for kGoOn.
    std::string said;
  };
  // The judgement on the kept state in `state`; throws std::runtime_error when the daemon does not answer.
  static Judgement judge(const BackupService& service, const std::string& state, bool onDisplay);
};

}  // namespace korvi::ui::testing
