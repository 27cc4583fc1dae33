// Moments inside the remote-file cache at which a test acts, so that it can force an
// interleaving of threads without sleeping. Outside tests nothing happens at them.
//
// The cache calls currentRemoteCacheMoments() at each moment; tests install their own
// through setRemoteCacheMomentsForTesting. An installed one is called from any thread
// that opens or evicts a cache file, with the locks named below held.
#pragma once

namespace tolvkit {

class Path;

class RemoteCacheMoments {
 public:
  virtual ~RemoteCacheMoments();

  // A thread that waited for another thread's download of `localPath` has been told the
  // download ended well; it holds no lock of the cache and has not opened the file yet.
  virtual void handedOver(const Path& localPath);
  // The cache found its file still at `localPath` and is about to remove it (from the
  // eviction of its entry, under the downloader's mutex).
  virtual void removing(const Path& localPath);
  // The removal judged the file at `localPath` its own through a second link and is about
  // to move what the path names aside.
  virtual void movingAside(const Path& localPath);
  // What it moved aside was not its own: it is about to put it back at `localPath`.
  virtual void puttingBack(const Path& localPath);
};

// The moments in use: ones that do nothing unless a test installed others.
RemoteCacheMoments& currentRemoteCacheMoments();

// Installs `moments` for the whole process (nullptr restores the idle ones) and returns
// the previously installed ones (nullptr when they were the idle ones). The swap is
// atomic; the caller keeps `moments` alive until they are replaced. Meant for tests only.
RemoteCacheMoments* setRemoteCacheMomentsForTesting(RemoteCacheMoments* moments);

}  // namespace tolvkit
