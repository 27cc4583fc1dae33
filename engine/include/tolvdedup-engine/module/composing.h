// The composing stage, the last of a chain: writes one composition record per backed-up file
// into the stream's composition in the write area and, at the file's end, one row into the
// write area's file map. At a checkpoint it suspends the file in progress (a size-0 row marks
// it), closes the composition and hands its sub-file numbers to the commit; the next job
// continues the same record.
//
// One instance per stream, run by a one-thread ordered pool; run and flush take a try-lock and
// refuse an overlap. Failures raise and leave the write area to the commit and the rollback.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>

#include <tolvdedup-engine/module/module.h>

namespace tolvkit {
class Path;
}  // namespace tolvkit

namespace DedupEngine {

class CompCWFile;
class ComposingJob;
class CompositionWrite;
class OpenedFile;

// The composition sub-files a stream wrote, moved (forced) into the repository at the commit.
class ComposingTempFiles : public ModuleTempFiles {
 public:
  ComposingTempFiles(uint8_t streamId, std::set<uint64_t> files);

  std::list<FileMoved> dumpMovedFiles(const Repository& repo, uint64_t sessionId) override;
  // Takes the numbers of `other` (InvalidArgument "wrong type" for another class).
  void merge(const std::unique_ptr<ModuleTempFiles>& other) override;
  bool empty() const override { return files.empty(); }

  std::set<uint64_t> files;
};

class ComposingModule : public StateModule {
 public:
  explicit ComposingModule(StreamState& state);
  ~ComposingModule() override;

  // A ComposingJob (InvalidArgument "wrong input job type" otherwise); emits nothing and
  // returns the segments composed. DedupException "Bug: invalid workflow" during another call,
  // "Invalid workflow[%s][%s]" for a second file before the first ended, "written chunk
  // offset[%llu] is more than file size, [%s][%llu]" when a file's maps pass its end.
  uint64_t run(std::unique_ptr<Job> job, const EmitFn& emit, Report& report) override;
  // The checkpoint: suspends the current file, closes the composition and returns its
  // sub-files; the composing offset goes back to the stream state.
  std::unique_ptr<ModuleTempFiles> flush(const EmitFn& emit) override;

 private:
  void initWrite();
  uint64_t _run(const ComposingJob& job);
  void handleFinish(const OpenedFile& file, int64_t eofSize);
  std::set<uint64_t> handleSuspend();
  void checkOpen() const;

  uint64_t composingOffset_;
  std::unique_ptr<CompositionWrite> writer_;
  std::mutex lock_;
  std::unique_ptr<CompCWFile> current_;
};

}  // namespace DedupEngine
