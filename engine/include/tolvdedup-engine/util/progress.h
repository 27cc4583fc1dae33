// A progress record other processes can read: a stage number and a percentage in a
// 12-byte named shared-memory segment (the core's shared-memory folder, owner-only
// files): "pRog" while a writer holds it, u32 stage, float percent, in the machine's
// own byte order. No lock: a reader may see the stage of one update with the
// percentage of the next.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <tolvkit/path/path.h>
#include <tolvkit/scoped_resource/scoped_shared_mem.h>

namespace DedupEngine {

inline constexpr char PROG_MAGIC[4] = {'p', 'R', 'o', 'g'};

enum class ProgAct : int {
  Read = 0,              // an existing record, read-only
  CreateNew = 1,         // a new record; an existing name raises FileExist
  CreateOrTruncate = 2,  // a new record; a stale one of that name is replaced
};

struct ProgressSnapshot {
  bool valid = false;  // the magic was present
  uint32_t stage = 0;
  float percent = 0.0f;
};

class Progress {
 public:
  // A created record starts zeroed with its magic. Reading a missing record raises
  // FileNotExist. A stale record is unlinked and a fresh one created exclusively, so a
  // planted link or another owner's file is never written through. `dir` replaces the
  // shared-memory folder (tests).
  Progress(const std::string& name, ProgAct act, const tolvkit::Path& dir = tolvkit::SHMDIRPATH);
  // A writer zeroes the record first, so readers that still map it see no progress;
  // a record this object created is then removed. Never raises.
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  const std::string& name() const { return name_; }
  // Writes both fields, unchecked.
  void update(unsigned stage, float percent);
  // {true, stage, percent} while the magic is present, else {false, 0, 0}.
  ProgressSnapshot get() const;

 private:
  std::string name_;
  bool writable_;
  std::unique_ptr<tolvkit::ScopedSharedMem> shm_;
};

}  // namespace DedupEngine
