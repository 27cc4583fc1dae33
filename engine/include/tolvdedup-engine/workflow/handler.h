// The engine's side of one run of the maintenance program "workflow", found beside the running
// executable. The program names its action and its progress record in a handshake on its
// standard output, starts on "Run!", takes commands on its standard input, publishes its
// progress in a shared-memory record and reports through its exit status.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <tolvkit/path/path.h>

namespace DedupEngine {

class ProgStack;

enum class Action : int { Unlink = 1, IntegrityCheck = 2 };

// "Unlink", "IntegrityCheck", or "" for any other value.
std::string getActionKey(Action action);

// The program's side of the handshake: creates the run's progress record (named from the own
// process id and the wall-clock seconds), writes the action key and the progress key to
// standard output and returns the root progress level; the record goes with its last owner.
ProgStack connectHandler(Action action);

// Where the run stands: `running` until the child's end is seen; stage and percent are the last
// read from its record, kept after its end.
struct HandlerProgress {
  bool running = false;
  uint32_t stage = 0;
  float percent = 0.0f;
};

// One run of the program. Construction starts the child and checks the handshake; destruction
// ends a child that still runs. The child's end is noticed by polling its own pid from
// getProgress(), so no other child of the process is reaped or waited for. SIGPIPE is ignored
// while the run exists (a write to a vanished child fails with an error instead).
//
// Not thread-safe: one thread drives a run.
class Handler {
 public:
  // A missing program raises FileNotExist; a handshake other than the whole key raises
  // FailedConnect "Invalid connection string[...]"; a progress record that is not there raises
  // Disconnect "child process not found. prog_key [...]".
  Handler(const tolvkit::Path& program, std::vector<std::string> arguments, const std::string& key);
  virtual ~Handler();
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Sends "Run!".
  void launch();
  // Writes the whole buffer / reads until full or the child closes its output (returns the count).
  // Disconnect "child process not found" once the child has ended.
  void pipeWrite(const void* bytes, size_t length);
  size_t pipeRead(void* buffer, size_t length);
  HandlerProgress getProgress();
  // Closes the pipes and ends the child (SIGTERM after 2 s, SIGKILL after 5 more).
  void cancel();
  // 1 until the child's end is seen; 2 when SIGTERM ended it; its exit code otherwise (a child
  // killed by another signal stays at 1).
  uint8_t getExitStatus() const;
  // Returns on 0; raises the exception class the status stands for, with the command line.
  void checkExitStatus() const;

  // The file "workflow" in the directory of the running executable.
  static tolvkit::Path getActionExePath();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// An unlink run that is handed the relative paths to delete after launch().
class UnlinkHandler : public Handler {
 public:
  // "-D" ("-d" with `flag`), "-r", root.
  UnlinkHandler(const tolvkit::Path& root, bool flag);
  ~UnlinkHandler() override;

  void deleteBegin();
  // "DFil"/"DFol", the u32 length in host order, the path bytes. A path that is absolute, empty,
  // holds a ".." element or a NUL byte raises InvalidArgument before anything is written.
  void deleteFile(const tolvkit::Path& path);
  void deleteFolder(const tolvkit::Path& path);
  void deleteEnd();
  HandlerProgress getUnlinkProgress() { return getProgress(); }
};

// The run that finishes or undoes an interrupted unlink of the repository at `root`:
// "-D", "-r", root, "-R".
class UnlinkRollbackHandler : public Handler {
 public:
  explicit UnlinkRollbackHandler(const tolvkit::Path& root);
  ~UnlinkRollbackHandler() override;

  HandlerProgress getUnlinkProgress() { return getProgress(); }
};

}  // namespace DedupEngine
