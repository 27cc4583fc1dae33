// A long-lived program's record of what its run attaches to the machine (processes, loop devices, mounts, temporary
// folders, the account it hands a session to), so that its next run ends exactly that once the run was killed.
// Whoever attaches something adds it here before attaching it, with an identity that survives the run: a process by
// its pid and start time, a loop device by its device numbers and its backing file's device and inode, a mount by its
// mount point and the device of the folder beneath it, a folder by its path and owner. A program the run starts
// finds the record through the environment (kRunRecordVariable) and adds what it attaches itself.
//
// The record is a text file of lines, "korvi-run-record 1" first, then "run <pid> <start ticks> <boot id>", then one
// line per thing (paths with blank, tab, newline and backslash as octal escapes):
//   account <uid>
//   process <pid> <start ticks> <command>
//   folder <owner uid> <path>
//   loop <major> <minor> <backing device> <backing inode> <backing path>
//   attached <major> <minor> <disk sequence number> <backing device> <backing inode>   (that loop, once attached)
//   mount <device beneath> <mount point>
// A new record is written whole and renamed into place; each later line is appended with one write and synced before
// add returns, so a kill at any moment leaves every line added before it, and at most a last line without its end,
// which the reader drops (its thing was never attached).
// The record lives in a folder that outlives a boot, and the kernel hands out pids, start ticks, loop devices and their
// sequence numbers afresh at each boot: a record of another boot (ofThisBoot) names only folders that may still be
// its own; one without a boot id (an earlier build's) is of a boot that cannot be told, and taken as another's.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tolvkit::process {

// The environment variable that names the run's record to the programs it starts.
inline constexpr const char* kRunRecordVariable = "KORVI_RUN_RECORD";

struct RecordedProcess {
  int pid = 0;
  unsigned long long startTicks = 0;
  std::string command;  // the kernel's short name when it was recorded
};

struct RecordedLoop {
  unsigned major = 0;
  unsigned minor = 0;
  unsigned long long backingDevice = 0;  // st_dev of the backing file
  unsigned long long backingInode = 0;
  std::string backing;             // the file's path when attached, for the report
  unsigned long long diskSeq = 0;  // the attachment's disk sequence number, once attached; 0 before
};

struct RecordedMount {
  std::string point;
  unsigned long long beneath = 0;  // st_dev of the mount point's folder before the mount covered it
};

struct RecordedFolder {
  unsigned owner = 0;
  std::string path;
};

struct RecordedRun {
  int pid = 0;  // the program whose run it is
  unsigned long long startTicks = 0;
  std::string boot;  // the kernel's boot id (tolvkit/platform/boot_id.h) when the run began; empty: not known
  std::vector<unsigned> accounts;
  std::vector<RecordedProcess> processes;
  std::vector<RecordedLoop> loops;
  std::vector<RecordedMount> mounts;
  std::vector<RecordedFolder> folders;
};

// Whether `run` began in this boot: its boot id is known and the running boot's.
bool ofThisBoot(const RecordedRun& run);

// The record at `path`; absent when there is none or it is not a record (another format, its first lines torn).
// Raises on a read failure other than a missing file, and for a link or a file that is not the caller's account's
// alone (another's, or open to others' writes): what a record names is ended.
std::optional<RecordedRun> readRunRecord(const std::string& path);

// Appends to a run's record. Thread-safe; each add is one line, synced before it returns. Failures raise
// tolvkit exceptions by errno: a thing that cannot be recorded must not be attached.
class RunRecord {
 public:
  // Writes a new record at `path` for the calling process's run in this boot, holding `carried` too (what an earlier
  // run left that could not be ended), replacing the old one atomically, and opens it for adding.
  static std::unique_ptr<RunRecord> begin(const std::string& path, const RecordedRun& carried = {});
  // The record the environment names (kRunRecordVariable) for adding; null when none is named. One that is a link,
  // not the caller's own, or open to others' writes is refused (raises).
  static std::unique_ptr<RunRecord> fromEnvironment();
  ~RunRecord();
  RunRecord(const RunRecord&) = delete;
  RunRecord& operator=(const RunRecord&) = delete;

  const std::string& path() const { return path_; }

  void addAccount(unsigned uid);
  // A process that runs now, by its pid and start time (read here).
  void addProcess(int pid);
  void addProcess(const RecordedProcess& process);
  void addFolder(unsigned owner, const std::string& path);
  // A loop device about to be attached, then (loop.diskSeq set) attached.
  void addLoop(const RecordedLoop& loop);
  void addLoopAttached(const RecordedLoop& loop);
  void addMount(const RecordedMount& mount);

 private:
  RunRecord(std::string path, int fd);
  void addLine(const std::string& line);

  const std::string path_;
  const int fd_;
  std::mutex mutex_;
};

}  // namespace tolvkit::process
