// The stage that compares each chunk of a file with the chunk its previous backup version
// holds at the same offset and drops the unchanged ones, so that only the changed parts
// reach deduplication. For every job it also reports progress to the stream (transferred
// bytes, file size, changed bytes) and registers what the job carries, and how far the
// file is readable, with the stream's read-while-writing file reader.
//
// One instance per stream; the runtime gives it one job at a time, in order, and a file's
// jobs end with its last before another file's come. A second concurrent run fails with
// DedupException "Bug: invalid workflow" instead of waiting. Failures of the composition
// reader, the fingerprint cache, the file reader and the progress report pass through; a
// failure after part of a job was handed on leaves that part in the chain.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include <tolvdedup-engine/module/cache_index.h>
#include <tolvdedup-engine/module/module.h>
#include <tolvdedup-engine/module/previous_version.h>

namespace DedupEngine {

class ChunkInfo;
class CompositionRead;
class FileJob;
class OpenedFile;

class LastVersionDedupingModule : public StateModule {
 public:
  explicit LastVersionDedupingModule(StreamState& state);
  ~LastVersionDedupingModule() override;

  // Takes a FileJob (InvalidArgument "wrong input job type" otherwise) and returns its
  // size in bytes as counted on entry, dropped chunks included. DedupException "Invalid
  // workflow[%s][%s]" for a job of another file before the current file's last job,
  // "Invalid ChunkType[%u]" for a chunk already classified.
  uint64_t run(std::unique_ptr<Job> job, const EmitFn& emit, Report& report) override;
  // Drops the composition reader; a later lookup reopens it at the file's record.
  std::unique_ptr<ModuleTempFiles> flush(const EmitFn& emit) override;

 private:
  void _run(std::unique_ptr<FileJob> job, const EmitFn& emit);
  void initFile(std::shared_ptr<const OpenedFile> file);
  void resetFile();
  CompositionRead& _getCompRead();
  PreviousChunkCursor::Answer getSrcAddress(const ChunkInfo& chunk);
  // Drops the chunks the previous version holds unchanged; returns the number kept
  // that count as changed.
  uint64_t dedupLastVersion(FileJob& job, std::list<ChunkInfo>& chunks, uint64_t endOffset, const EmitFn& emit);
  void handOn(std::unique_ptr<FileJob> job, uint64_t endOffset, const EmitFn& emit);

  std::mutex runLock_;
  std::unique_ptr<CompositionRead> compRead_;
  FingerPrintLRU fingerprints_;
  std::shared_ptr<const OpenedFile> file_;
  std::unique_ptr<PreviousChunkCursor> srcFile_;
};

}  // namespace DedupEngine
