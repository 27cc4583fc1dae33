// The macOS stand-in world (testing/macos-standin) for one test: a private world folder
// seeded from one of the stand-in's worlds, its bin folder first on PATH, a platform root
// (KORVI_PLATFORM_ROOT) holding the stand-in programs at their macOS paths, and the call
// log of every stand-in program run.
//
//   tolvkit::testing::MacosStandin mac;             // the "basic" world
//   Json::Value world = mac.world();
//   world["containers"][0]["volumes"][0]["name"] = "Work";
//   mac.setWorld(world);
//   mac.addFault("diskutil", {"info"}, 1, "", "Could not find disk\n");
//   ... code under test runs diskutil ...
//   EXPECT_EQ(mac.calls()[0].argv, (std::vector<std::string>{"diskutil", "info", "-plist", "disk3s5"}));
//
// The environment is put back when the object ends; one per test at a time (it changes the
// process's environment). Failures of the helper itself raise std::runtime_error.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <json/value.h>

#include <tolvkit/testing/scoped_env.h>
#include <tolvkit/testing/temp_dir.h>

namespace tolvkit::testing {

class MacosStandin {
 public:
  // A take-over or backContainer stopped by a process that still holds the kept world's disk (its file system lives
  // on in that process's mount namespace): the kept state is sound, and the same call succeeds once it is gone.
  class Held : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
  };

  struct Call {
    std::vector<std::string> argv;  // argv[0] is the program's base name
    unsigned uid = 0;
    double time = 0;
  };

  // `world`: the name of a file in testing/macos-standin/worlds without ".json". The world's lock is made root's
  // alone (0600): the tools of another user's session read the world without it.
  explicit MacosStandin(const std::string& world = "basic");
  // A world kept in `keptFolder` (made when missing): its world folder and platform root live there and stay
  // when the object ends, each backed container's image detached but kept, with its volumes and snapshots; a later
  // object on the folder takes the world over (resumed()), seeded from `world` only when the folder holds none,
  // and backContainer attaches the kept image again (raising when it is unusable). The world is taken over as a
  // restart finds the Mac, also after an earlier object whose program was killed: no extension loaded, no disk
  // published or image attached. What that run recorded as attached and mounted and is still there is ended here
  // (the stand-in's reconcile step, see testing/macos-standin/README.md), so that backContainer mounts the volumes as
  // the world says; raises Held with one line naming the holder when a file system of that run lives on in another
  // mount namespace past the world's wait ("reconcile": {"wait": seconds}, default 20). The caller holds the kept
  // folder alone (a lock of its own).
  MacosStandin(const std::string& world, const std::string& keptFolder);
  ~MacosStandin();
  // For a kept folder no object holds (the caller holds it alone), with this process's environment: ends what its
  // world's record holds as the take-over does (the reconcile step of a restart), the world's files kept, and returns
  // the rules applied ("RULE SUBJECT"); nothing when the folder holds no world. Raises Held with the line naming the
  // holder, std::runtime_error when a rule cannot do its part.
  static std::vector<std::string> endKept(const std::string& keptFolder);
  // What of a kept folder's world record this machine still shows, one line each by the rule that would end it
  // ("mount-left /x", "loop-left /dev/loop3 on /y/backing-disk3.img"); nothing without a world. Changes nothing;
  // raises std::runtime_error when the record cannot be read.
  static std::vector<std::string> keptLeftovers(const std::string& keptFolder);
  // How many objects of this process failed to release what their world attached when they ended (a destructor
  // cannot raise: each said why on standard error, naming the holder where one keeps it). Thread-safe.
  static unsigned failedReleases();
  MacosStandin(const MacosStandin&) = delete;
  MacosStandin& operator=(const MacosStandin&) = delete;

  // The platform root: macOS absolute paths live below it.
  const std::string& root() const { return root_; }
  // Whether the world was taken over from an earlier object on the kept folder.
  bool resumed() const { return resumed_; }
  // The folder of the stand-in programs: this build's install rules stage them once per process (component
  // macos-standin) in a temporary folder every user may enter and read (below folderEveryUserEnters(), as nobody
  // finds it), removed when the process ends, so that a user other than the checkout's owner runs the same programs.
  // Thread-safe; raises std::runtime_error when the staging fails or nobody cannot run the staged copy.
  static std::string binDir();

  // The world as it is now, and its replacement (under the world's lock; a holder that keeps it for 30 s raises,
  // naming it).
  Json::Value world() const;
  void setWorld(const Json::Value& world);
  // Changes the world in place under one hold of its lock, so that what the stand-in programs
  // write meanwhile (a running daemon's tools) is not lost.
  void editWorld(const std::function<void(Json::Value&)>& change);

  // The next `times` runs of `program` whose arguments start with `args` print `out` and
  // `err` after `delaySeconds` and exit with `exitCode`; times < 0: every run.
  void addFault(const std::string& program, const std::vector<std::string>& args, int exitCode,
                const std::string& out = "", const std::string& err = "", double delaySeconds = 0, int times = -1);

  // The user `uid` (group `gid`) logs in at the Mac: /dev/console below root() becomes theirs (the daemon takes the
  // console's owner for the logged-in user) and so does a call log of their own in the world folder, which the tools of
  // their session write (the lock and root's call log stay root's: they read the world without the lock); the world
  // folder, root() and this object's own temporary folder let others pass. uid 0: nobody is logged in. Needs root; the
  // folders above a kept folder are the caller's to open. std::runtime_error naming what refuses the user when they
  // cannot run the staged programs (binDir()), asked as that user.
  void setConsoleUser(unsigned uid, unsigned gid);

  // "" when containers can get real bytes here (root, loop devices, btrfs), else the skip text of
  // the first need the machine lacks (machine_needs.h); tests that need them skip with it.
  static std::string realBytesUnavailable();
  // Puts a btrfs file system on a loop device over a sparse file behind container
  // `reference`: each volume becomes a subvolume (a mounted volume really mounted at its
  // mount point below root()), each snapshot a read-only btrfs snapshot. The world records
  // the paths under "backing". Released when the object ends.
  void backContainer(const std::string& reference, unsigned sizeMiB = 256);
  // Adds snapshot `name` to `volume`, as real bytes when the volume has them.
  void addSnapshot(const std::string& volume, const std::string& name, const std::string& uuid);

  // The rules the stand-in's reconcile step applied in the last take-over, backContainer or release, each as
  // "RULE SUBJECT" (e.g. "loop-left /dev/loop3"), in order.
  const std::vector<std::string>& reconciled() const { return reconciled_; }

  // Every stand-in program run so far, in order: root's runs and the runs of each console user's session (who write
  // their own log), interleaved by time, each the run of its log's owner (Call::uid). What a user wrote into their log
  // that is no call is left out, and so is a log its owner holds a lease on; each log is read up to a bound, whatever
  // its size. Raises std::runtime_error saying how many of root's runs since clearCalls() the stand-in could not log
  // (its log refused the append): root's log is always there, so the list would be a wrong answer.
  std::vector<Call> calls() const;
  // The runs since clearCalls() whose call is in no log: root's (calls() raises for them), and other users' (a log
  // that refused the append, or a user who is not at the console and so has no log of their own, which is how the
  // world is made: a reader that misses a user's call says these).
  struct Unlogged {
    off_t roots = 0;
    off_t others = 0;
  };
  Unlogged unlogged() const;
  // calls() from now on holds only the runs that follow.
  void clearCalls();

 private:
  // The count `count` (a file of the world folder) since the last clearCalls().
  off_t unloggedSince(const char* count) const;
  // Unmounts and detaches what the world's backings hold; a kept world's images stay. Raises when a kept image
  // cannot be unmounted cleanly.
  void release();
  // Whether an attached disk image still has a loop device behind it.
  bool holdsLoopDevices() const;
  // Runs testing/macos-standin/standin/admin.py, noting the rules it applied (reconciled()); raises with its error
  // output on failure.
  void admin(const std::vector<std::string>& args);
  static std::atomic<unsigned>& releaseFailures();
  // Replaces world.json; the caller holds the world's lock.
  void writeWorldLocked(const Json::Value& world);

  TempDir dir_;
  std::string root_;
  std::string worldDir_;
  std::unique_ptr<ScopedEnv> path_;
  std::unique_ptr<ScopedEnv> platformRoot_;
  std::unique_ptr<ScopedEnv> worldEnv_;
  bool backed_ = false;
  bool kept_ = false;
  bool resumed_ = false;
  std::vector<std::string> reconciled_;
  // Where calls() starts reading each call log, by name: where it ended at the last clearCalls().
  std::map<std::string, off_t> callsFrom_;
  // The counts of the runs that could not be logged, by name, as they stood at the last clearCalls().
  std::map<std::string, off_t> unloggedFrom_;
};

}  // namespace tolvkit::testing
