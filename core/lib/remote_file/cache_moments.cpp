/*
 * Gives the cache code one process-wide set of hooks for the delicate points of a file's hand-over
 * and removal; the default ones do nothing, and a test can install its own.
 */
#include <tolvkit/remote_file/cache_moments.h>

#include <tolvkit/platform/installed.h>

namespace tolvkit {

namespace {

RemoteCacheMoments& idleMoments() {
  // Never deleted, so it outlives static destruction for any cache file removed that late.
  static RemoteCacheMoments* idle = new RemoteCacheMoments;
  return *idle;
}

platform::detail::Installed<RemoteCacheMoments> g_moments;

}  // namespace

RemoteCacheMoments::~RemoteCacheMoments() = default;
void RemoteCacheMoments::handedOver(const Path& /*localPath*/) {}
void RemoteCacheMoments::removing(const Path& /*localPath*/) {}
void RemoteCacheMoments::movingAside(const Path& /*localPath*/) {}
void RemoteCacheMoments::puttingBack(const Path& /*localPath*/) {}

RemoteCacheMoments& currentRemoteCacheMoments() { return g_moments.current(idleMoments()); }

RemoteCacheMoments* setRemoteCacheMomentsForTesting(RemoteCacheMoments* moments) {
  return g_moments.install(moments, idleMoments());
}

}  // namespace tolvkit
