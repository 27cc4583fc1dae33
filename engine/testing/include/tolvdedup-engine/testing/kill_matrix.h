// Test helper: versions of a synthetic image backed up through the client API and the real worker program against
// the cloud stand-in, with the worker or the client killed with SIGKILL at chosen points, as a user's machine meets
// them. The client is a program of its own (korvi-image-backup-client beside the running executable) so that it can
// be killed; the worker is the one it starts. A point is picked from the worker's own log lines (the log of the
// lane's working space) or from a reply the stand-in holds, so that the kill lands at or just after that moment.
//
// Two lanes, uploads on (restored from the stand-in through the Restorer) and uploads off (restored from the folder
// through FileRead), each with its own repository and working space, one stand-in for both. A lane starts with four
// clean versions; version n holds the image's content 1 when odd, 2 when even, and follows the newest committed one.
// After each kill the killed version must be absent or whole, as the service (uploads on) or the folder (uploads off)
// holds it; then the next start, the daemon's next attempt (the killed version again, or the next one when it is
// whole), must succeed; the version the killed backup followed and the one the next start wrote restore byte for
// byte; the killed worker's sockets are gone, and the write area holds no files once the worker
// ended. At the end of a lane every committed version restores byte for byte, and its growth is checked:
//
//   excess = bytes on disk below the lane's root  -  (bytes after the clean versions
//                                                      + the share of each version committed past them
//                                                      + the share of each killed version whose temporary
//                                                        image stayed committed)
//
// where a version's share is what the last clean version of its content added. Both contents are measured: a
// version of content 2 after one of content 1 finds every chunk and adds only its own maps and indexes, while one of
// content 1 after one of content 2 stores its few scattered blocks that differ again (runs of duplicates too short to
// be worth a reference are stored as data), so it adds those too. A temporary image a kill left committed keeps
// its data until its space is reclaimed. The excess must stay under kGrowthAllowance plus the
// smaller share for each kill (a killed version may leave the rows a rollback keeps).
//
// Used by one thread; the object sets the process's KORVI_KEY_SERVICE_URL and KORVISERVICE_URL for its lifetime.
// Failures of the set-up throw; what a point finds is reported in its Outcome and never thrown.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace DedupEngine::testing {

class KillMatrix {
 public:
  enum class Victim { Worker, Client };

  struct Point {
    std::string name;
    Victim victim = Victim::Worker;
    bool uploads = true;
    // One of the two: a text of the worker's log line, or the method and path (a prefix when it ends with '/')
    // of a request whose reply the stand-in holds.
    std::string logLine;
    std::string method;
    std::string path;
    int occurrence = 1;  // the how-many-th such line or request of the backup
  };

  struct Outcome {
    std::string point;
    bool reached = false;  // the moment came and the victim was killed there
    std::string killed;    // "absent" or "whole" (the killed version after the next start), else what it was
    bool nextBackupOk = false;
    bool restoresOk = false;   // every committed version and the new one, byte for byte
    bool leftoversOk = false;  // sockets, temporary images, write area
    std::string detail;        // the first failure, empty when the point held
    double seconds = 0;
    bool ok() const { return detail.empty(); }
  };

  struct Growth {
    bool uploads = true;
    uint64_t cleanBytes = 0;        // after the clean versions
    uint64_t oddVersionBytes = 0;   // the share of a version of content 1
    uint64_t evenVersionBytes = 0;  // the share of a version of content 2
    uint64_t perVersionBytes = 0;   // the smaller share: a version's own maps and indexes
    int committedAfter = 0;         // committed versions past the clean ones
    int kills = 0;
    int temporaryImagesKept = 0;  // kills past the clean versions that left a temporary image committed
    uint64_t finalBytes = 0;
    uint64_t expectedBytes = 0;
    int64_t excessBytes = 0;
    bool ok = false;
    std::string restores;  // every committed version of the lane restored at its end: "" or the first failure
  };

  static constexpr uint64_t kGrowthAllowance = 128u << 10;

  struct Options {
    uint64_t imageSize = 16u << 20;
    uint64_t seed = 1;
    std::string folder;  // must exist
  };

  explicit KillMatrix(Options options);
  ~KillMatrix();
  KillMatrix(const KillMatrix&) = delete;
  KillMatrix& operator=(const KillMatrix&) = delete;

  // Runs the points in order (each lane set up before its first point), each outcome handed to `report` as it
  // ends, then the lanes' growth. The clean versions' failures are outcomes too (point "clean version n").
  void run(const std::vector<Point>& points, const std::function<void(const Outcome&)>& report,
           const std::function<void(const Growth&)>& growth);

  // The dozen points of the suite test, and the thirty of the benchmark.
  static std::vector<Point> suitePoints();
  static std::vector<Point> benchPoints();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace DedupEngine::testing
