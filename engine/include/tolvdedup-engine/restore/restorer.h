// The two fronts through which a caller restores a file of a created restore stream: Restorer restores one range
// fixed at construction (by default the whole file) per restore() call; FragmentRestorer keeps one open file and
// restores any range of it per call. Both open the file on the service when constructed (the agent's error fails
// the constructor), fetch the top-level key with the stream's key material at every restore (a given private key
// contacts nothing) and deliver the data through the caller's callback as ReadResult records, the end record last.
//
// A restorer is used by one thread at a time; during restore() the callback runs on the pipeline's write threads.
// Errors of the key, the service and the pipeline pass to the caller unchanged and leave the restorer usable, but
// for a NotFound of the service during a restore: the file opened, so the service lacks an object of that version
// (why, it does not say), raised as NotFound "version of [path] is incomplete at the service, which does not hold an
// object of it: <the service's error>".
// Destroying a restorer closes its file, then lets go of the stream (deleted on the service with its last holder).
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include <tolvdedup-engine/restore/restore_pipeline.h>

namespace tolvkit {
class Path;
}

namespace DedupEngine::API::Restore {

class Stream;

class Restorer {
 public:
  // The whole file.
  Restorer(std::shared_ptr<Stream> stream, const tolvkit::Path& path, ResultCallback callback,
           IdleCallback idleCallback, const ExtraOpt* opt);
  // [offset, offset + length); InvalidArgument "file[..], offset [..] (len [..]) exceed file size: [..]" for a
  // range past the end of the file, before anything is restored. `opt`, when given, must outlive every restore().
  Restorer(std::shared_ptr<Stream> stream, const tolvkit::Path& path, uint64_t offset, uint64_t length,
           ResultCallback callback, IdleCallback idleCallback, const ExtraOpt* opt);
  ~Restorer();
  Restorer(const Restorer&) = delete;
  Restorer& operator=(const Restorer&) = delete;

  void restore();
  int getFd();
  uint64_t getFileSize();
  // (bytes of data chunks, bytes of zero chunks) of the range.
  std::pair<uint64_t, uint64_t> getDataSize();
  uint64_t getProgress();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class FragmentRestorer {
 public:
  FragmentRestorer(std::shared_ptr<Stream> stream, const tolvkit::Path& path);
  ~FragmentRestorer();
  FragmentRestorer(const FragmentRestorer&) = delete;
  FragmentRestorer& operator=(const FragmentRestorer&) = delete;

  // Restores [offset, offset + length) with the defaults when `opt` is null; the range is checked first as the
  // ranged Restorer checks it.
  void restore(uint64_t offset, uint64_t length, const ResultCallback& callback, const IdleCallback& idleCallback,
               const ExtraOpt* opt);
  // The range is checked first; nothing is asked for a range past the end.
  std::pair<uint64_t, uint64_t> getDataSize(uint64_t offset, uint64_t length);
  int getFd();
  uint64_t getFileSize();
  uint64_t getProgress();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace DedupEngine::API::Restore
