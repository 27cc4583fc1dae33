// Moments inside the renewal of a lock file (private_lock.h) at which a test acts, so that it can force an
// interleaving of renewers, processes it forks among them, without sleeping. Outside tests nothing happens at them.
//
// The renewal calls currentRenewalMoments() at each moment; tests install their own through
// setRenewalMomentsForTesting before they fork, so that the children inherit them. An installed one is called on the
// renewer's thread, with its turn (if it takes turns) held.
#pragma once

namespace tolvkit {
class Path;
}

namespace tolvkit::os {

class RenewalMoments {
 public:
  virtual ~RenewalMoments();

  // A renewer is about to exchange the entry at `path` with the one beside it: its new file going in, or what came
  // out of the name going back.
  virtual void exchanging(const Path& path);
  // It has exchanged them.
  virtual void exchanged(const Path& path);
};

// The moments in use: ones that do nothing unless a test installed others.
RenewalMoments& currentRenewalMoments();

// Installs `moments` for the whole process (nullptr restores the idle ones) and returns the previously installed ones
// (nullptr when they were the idle ones). The swap is atomic; the caller keeps `moments` alive until they are
// replaced. Meant for tests only.
RenewalMoments* setRenewalMomentsForTesting(RenewalMoments* moments);

}  // namespace tolvkit::os
