/*
 * Keeps the process-wide object whose two methods are called around an exchange of directory
 * entries, with an idle object that does nothing as the default and a setter for tests.
 */
#include <tolvkit/os/renewal_moments.h>

#include <tolvkit/platform/installed.h>

namespace tolvkit::os {

namespace {

RenewalMoments& idleMoments() {
  // Never deleted, so it stays valid while other static objects are destroyed at exit.
  static RenewalMoments* idle = new RenewalMoments;
  return *idle;
}

platform::detail::Installed<RenewalMoments> g_moments;

}  // namespace

RenewalMoments::~RenewalMoments() = default;
void RenewalMoments::exchanging(const Path& /*path*/) {}
void RenewalMoments::exchanged(const Path& /*path*/) {}

RenewalMoments& currentRenewalMoments() { return g_moments.current(idleMoments()); }

RenewalMoments* setRenewalMomentsForTesting(RenewalMoments* moments) {
  return g_moments.install(moments, idleMoments());
}

}  // namespace tolvkit::os
