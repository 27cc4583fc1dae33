// The contract between a pipeline stage's work (a Module) and the stage runtime
// (queues, job chain, thread pools), and the fourteen stage types.
//
// The runtime calls run() on a worker thread of the stage's pool, one job per call;
// a stage in a per-queue-per-thread pool sees one job of a stream at a time, a stage
// in a parallel pool may see several at once and must guard its own state. flush()
// runs on the session's thread while no job of the chain is queued or running.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>

namespace DedupEngine {

class Job;
class Repository;
struct FileMoved;
class StreamState;

enum class ModuleType : uint8_t {
  Chunking = 0,
  Buffering = 1,
  LastVersionDeduping = 2,
  Deduping = 3,
  Addressing = 4,
  Compressing = 5,
  BufferingCompress = 6,
  Encrypting = 7,
  BufferingEncrypt = 8,
  Bucketing = 9,
  Uploading = 10,
  BufferingUpload = 11,
  KorviUpdating = 12,
  Composing = 13,
};
inline constexpr int MODULE_TYPE_COUNT = 14;

// "chunking", "buffering", ... "composing"; 14 or more raises InvalidArgument "unknown module type [%d]".
const char* strModuleType(ModuleType type);

// Hands a job to stage `next` of the chain (-1: the single next stage). The job is
// moved out (empty afterwards). Never blocks: a full target only holds this stage
// back. Routing errors raise, which fails the running job.
using EmitFn = std::function<void(std::unique_ptr<Job>&, int)>;

// Files a stage wrote for a checkpoint, moved into the repository at commit.
class ModuleTempFiles {
 public:
  ModuleTempFiles(uint8_t streamId, ModuleType type) : streamId(streamId), type(type) {}
  virtual ~ModuleTempFiles() = default;
  // The moves of its files into the repository for the commit of session `sessionId`, in the
  // order they must run; the object forgets them.
  virtual std::list<FileMoved> dumpMovedFiles(const Repository& repo, uint64_t sessionId) = 0;
  // Takes over the files of another result of the same class.
  virtual void merge(const std::unique_ptr<ModuleTempFiles>& other) = 0;
  virtual bool empty() const = 0;

  uint8_t streamId;
  ModuleType type;
};

class Module {
 public:
  // Set to 0 before every run and read after it.
  using Report = uint8_t;
  // The stage holds too much: treat its own input queue as full until a later run
  // reports the bit clear. Only for per-queue-per-thread pools.
  static constexpr Report REPORT_MODULE_MEM_FULL = 1;

  explicit Module(ModuleType type) : type_(type) {}
  virtual ~Module() = default;
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  // Runs one job and returns the work done in the stage's unit (bytes or chunks).
  // An exception fails the job; the runtime reports it and counts the job done.
  virtual uint64_t run(std::unique_ptr<Job> job, const EmitFn& emit, Report& report) = 0;
  // Pushes out what the stage still holds; returns its checkpoint files or null.
  // By default emits nothing and returns null.
  virtual std::unique_ptr<ModuleTempFiles> flush(const EmitFn& emit);
  // Status text for the worker's statistics; empty by default.
  virtual std::string info() const;

  ModuleType type() const { return type_; }

 private:
  ModuleType type_;
};

// A module that works on behalf of one stream's state (owned by the worker session,
// which outlives the chain).
class StateModule : public Module {
 public:
  StateModule(ModuleType type, StreamState& state) : Module(type), state_(state) {}

 protected:
  StreamState& state_;
};

}  // namespace DedupEngine
