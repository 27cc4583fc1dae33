// The pool paths, session id and per-stream commit ids of one write session.
//
// A stream's commit id only grows: bucket ids of a stream below its commit id are
// committed. No lock of its own: the owner runs one operation at a time.
#pragma once

#include <array>
#include <cstdint>
#include <list>

#include <tolvkit/path/path.h>

namespace DedupEngine {

class PoolControl {
 public:
  using CommitIds = std::array<uint64_t, 256>;

  // The paths are {root}/@data/Pool and {root}/@data/@data_write/Pool.
  PoolControl(const tolvkit::Path& root, uint64_t sessionId, const CommitIds& commitIds);

  const tolvkit::Path& getPoolPath() const { return poolPath_; }
  const tolvkit::Path& getPoolWritePath() const { return poolWritePath_; }
  uint64_t getSessionId() const { return sessionId_; }
  const CommitIds& getCommitIds() const { return commitIds_; }
  uint64_t getCommitId(uint8_t stream) const { return commitIds_[stream]; }

  // DedupException "client larger than server, stream[..], commit client[..], server[..]"
  // when the local id is ahead of the service's.
  void connectCheck(uint8_t stream, uint64_t serverCommit) const;
  // Stores a new id for one stream and returns the one it replaces; an id below the
  // current one raises DedupException "Invalid commit ID[new][current], stream[..]".
  uint64_t commit(uint8_t stream, uint64_t commitId);
  // Takes over a whole array and returns, ascending, the streams whose id grew. A
  // lower id anywhere raises DedupException "Invalid commit ID[stream]" and keeps
  // every held id.
  std::list<uint8_t> commit(const CommitIds& commitIds);

 private:
  tolvkit::Path poolPath_;
  tolvkit::Path poolWritePath_;
  uint64_t sessionId_;
  CommitIds commitIds_;
};

}  // namespace DedupEngine
