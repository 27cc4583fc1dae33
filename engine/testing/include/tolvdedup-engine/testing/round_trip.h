// The engine's main job end to end, as the daemon will run it, for the round-trip test, the run command and the
// benchmark: a fresh repository with compression and encryption, the cloud stand-in started (service, object
// store, restore and keys), each version of a synthetic image backed up through a backup stream of the real worker
// program (one RADedupFile written in 1 MiB pieces, then its checkpoint; version 2 over version 1), and each
// version restored and compared with the image byte for byte. With uploads on, the restore comes from the stand-in
// through the Restorer; with uploads off (account flag bit 0 clear) the buckets stay in the repository and the
// restore reads it through FileRead.
//
// The worker program KorviBackupEngine must sit beside the running executable. The object sets the process's
// KORVI_WORKING_SPACE, KORVISERVICE_URL and KORVI_KEY_SERVICE_URL for its lifetime (and puts them back after), so
// one round trip runs in a process at a time. Used by one thread. Failures of the set-up (stand-in, repository,
// task) throw; a failed backup or restore step is reported in its Step and never thrown.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tolvkit::process {
class SubProcess;
}
namespace tolvkit::testing {
class CloudStandin;
}

namespace DedupEngine::testing {

class SyntheticImage;

// "" when the file at `path` holds exactly version `version` of `image`, else where it first differs.
std::string compareWithFile(const SyntheticImage& image, int version, const std::string& path);

// Bytes the files below `folder` take on disk (allocated blocks, holes not counted).
uint64_t diskBytes(const std::string& folder);

// A folder in memory (/dev/shm) with room for twice `imageSize`, for the stand-in's objects: the service's storage
// is not the client's disk, whose checkpoint syncs would otherwise write the objects out as well. Empty when there
// is none.
std::string objectsFolderInMemory(uint64_t imageSize);

class RoundTrip {
 public:
  struct Options {
    uint64_t imageSize = 1ull << 30;
    uint64_t seed = 1;
    bool uploads = true;
    // Holds the repository, the working space, the stand-in's log and the restored images; it must exist.
    std::string folder;
    // Where the stand-in keeps the uploaded objects (CloudStandin::Options::objectsParent); empty: below its own
    // temporary folder.
    std::string objectsParent;
    // Restores run in a process of their own (korvi-image-restore-client, beside the running executable), so that
    // their peak memory is theirs alone and not what this process still holds of the backups.
    bool restoreInOwnProcess = false;
  };

  // What one step did. Sizes in bytes, times in seconds; the worker's figures are read before it exits.
  struct Step {
    std::string name;  // "backup v1", "restore v2", ...
    int version = 0;
    bool ok = false;
    std::string detail;  // the error or the first difference; empty when ok
    uint64_t bytes = 0;  // image size
    double wallSeconds = 0;
    double cpuSeconds = 0;        // the restoring process (with its pipeline threads) or this one
    double workerCpuSeconds = 0;  // backups only
    uint64_t workerPeakRss = 0;   // backups only: the worker's VmHWM
    // The peak resident size (VmHWM) from the step's start to the end of its clock: this process's, restarted as the
    // step starts (0 where the system keeps no such peak), or a restore's own process's. Not the accounting after.
    uint64_t peakRss = 0;
    uint64_t repositoryBytes = 0;  // on disk after the step
    uint64_t uploadedBytes = 0;    // object-store bytes the stand-in received during the step
  };

  using Report = std::function<void(const Step&)>;

  explicit RoundTrip(Options options);
  ~RoundTrip();
  RoundTrip(const RoundTrip&) = delete;
  RoundTrip& operator=(const RoundTrip&) = delete;

  // Version 1 must be backed up before version 2.
  Step backUp(int version);
  // Restores a backed-up version into a file and compares it with the image; the step's times end before the
  // comparison.
  Step restore(int version);
  // Back up 1 and 2, restore 1 and 2, each step handed to `report` as it ends; true when every step is ok. Stops
  // after a failed backup (nothing to restore).
  bool run(const Report& report);

  // The stand-in the round trip runs against, for held replies.
  tolvkit::testing::CloudStandin& cloud();
  // The log file of the repository's worker.
  std::string workerLog() const;
  // A backup of `version` by korvi-image-backup-client, beside the running executable, in a process of its own with
  // this process's environment, its output appended to "client.out" in the folder; not started yet. The round trip
  // does not count it as backed up.
  tolvkit::process::SubProcess clientProcess(int version) const;

  // "<step>: ok|FAILED  <wall> s ..." on one line.
  static std::string describe(const Step& step);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace DedupEngine::testing
