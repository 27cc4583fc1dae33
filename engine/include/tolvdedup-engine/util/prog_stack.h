// Nested progress: one level of a long operation's 0-100 % range.
//
// A root level covers the whole record; `dispatch` hands a share of a level's
// range to a child level, so every sub-step reports inside its share and the
// record always shows the position of the whole operation. A level either
// dispatches or counts jobs (begin/step/end), never both. Copies share the
// record; a level is not guarded against concurrent use.
#pragma once

#include <cstdint>
#include <memory>

namespace DedupEngine {

class Progress;

class ProgStack {
 public:
  // A root level over a record its owner created (base 0, span 1).
  explicit ProgStack(std::shared_ptr<Progress> progress);

  // A child covering `percent` of this level after what was dispatched so far.
  // InvalidArgument "invalid percentage 0"; DedupException "percentage out of
  // range[..][..]" when the level's total would pass 100, and "progress was
  // already begin()" for a counting level (the record is refreshed first).
  ProgStack dispatch(float percent);
  std::unique_ptr<ProgStack> dispatchPtr(float percent);

  // Announces `total` jobs; the record is written every `interval` finished jobs
  // (never for 0). DedupException "progress was already dispatch()" or "double begin()".
  void begin(unsigned stage, uint64_t total, uint64_t interval);
  // One job finished. DedupException "step() without begin()"; "done job[..] exceeds
  // total job[..]" (the count keeps the increment).
  void step();
  // Finishes a counting level; with `force` the remaining jobs count as done.
  // DedupException "end() without begin()" or "some jobs remain unfinished[done/total]".
  void end(bool force);

 private:
  ProgStack(std::shared_ptr<Progress> progress, float base, float span);
  void publish() const;

  std::shared_ptr<Progress> progress_;
  float base_ = 0.0f;
  float span_ = 1.0f;
  float dispatched_ = 0.0f;
  unsigned stage_ = 0;
  bool begun_ = false;
  uint64_t total_ = 0;
  uint64_t interval_ = 0;
  uint64_t done_ = 0;
};

}  // namespace DedupEngine
