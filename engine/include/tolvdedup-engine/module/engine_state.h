// The state an engine worker holds for one repository while it writes backups into it: paths and
// configuration, the service session of this run, the per-stream commit ids, the file maps, the
// sample and hot indexes, the reference-count writer, the data key, the upload rate limiter and
// the recorder of service commands. Building it takes the repository over (ready -> write);
// completeFlush commits a checkpoint; clearWorkingFile ends the write (-> ready).
//
// Ownership: one instance per takeover, shared through std::shared_ptr by the worker, every stream
// state and every stage; neither copyable nor movable. Thread-safety: the members that stages use
// concurrently lock themselves (sampleIndexWrite, hotManager, the file maps, extentRefWrite,
// rateLimiter); commitStream, completeFlush and clearWorkingFile run on the worker's checkpoint
// thread while no stage runs.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <tolvkit/path/path.h>
#include <tolvkit/transfer_agent/restclient/auth_info.h>

#include <tolvdedup-engine/module/open_paths.h>
#include <tolvdedup-engine/repository/move_file.h>
#include <tolvdedup-engine/repository/repo_state.h>
#include <tolvdedup-engine/repository/repository.h>

namespace tolvkit {
class RateLimiter;
}  // namespace tolvkit

namespace DedupEngine {

class CryptoKey;
class CryptoKeyWrap;
class ExtentRefWrite;
class FileMapRead;
class FileMapWrite;
class HotManager;
class PoolControl;
class SampleIndex;
class SampleIndexWrite;
namespace SuspendResume {
class KorviSuspendResume;
}  // namespace SuspendResume

// Sizes of the engine's in-memory structures, fixed for the engine's life.
struct MemoryLimit {
  uint32_t sampleIndexRecords = 8388608;
  uint32_t cacheMaxRecord = 1474560;   // first capacity of each deduping stage's fingerprint cache
  uint32_t cacheMaxHashNum = 2097152;  // its hash capacity
  uint32_t stageQueueCapacity = 4;     // of every stage of a stream's job chain

  // Bytes the sample index takes: sampleIndexRecords / 128 x 1024.
  uint64_t getSampleIndexUsage() const;
};

// The places of a commit a test can stop a process at; told before each runs.
enum class CommitStep : int {
  HotIndexes = 1,
  ReferenceTables,
  SampleIndex,
  FileMapMerge,
  KeyRecord,
  RepoInfo,
  MoveRecord,
  SizeChange,
  WriteAreaCheck,
  PunchedSize,
  TempSize,
  Sync,
  SwitchToFlush,
  CloseFileMaps,
  Moves,
  RemovePlan,
  PrepareNext,
  Done,
};

class EngineState {
 public:
  // Test seams: the step about to run, and each move index (then the move count) of the moves.
  using CommitHook = std::function<void(CommitStep)>;
  using MoveHook = std::function<void(size_t)>;

  // Upgrades the format, moves the repository from ready to write (any other state fails there
  // and nothing after it runs), prepares the write area, connects the service session when flag
  // bit 1 of `auth` is set (otherwise the session id is MAX(session_id) + 1 of the file map),
  // refuses a local commit id ahead of the service's, runs the local compaction when the service
  // asks for it, then opens pool control, file maps and indexes. An encrypting repository needs
  // `keyWrap` (DedupException "No crypto key provided"). Throws whatever a step throws; the
  // repository is left to the rollback at the next worker start. `limits` sizes the indexes and caches for the
  // engine's life; tests give smaller ones than the product's.
  EngineState(const tolvkit::Path& root, const tolvkit::AuthInfo& auth, std::unique_ptr<CryptoKeyWrap> keyWrap,
              const MemoryLimit& limits = MemoryLimit());
  ~EngineState();
  EngineState(const EngineState&) = delete;
  EngineState& operator=(const EngineState&) = delete;

  // Raises the stream's commit id (PoolControl refuses a lower one) and records the stream as
  // committed in this checkpoint; a second commit before completeFlush raises DedupException
  // "Stream[n] commit twice" after the id was raised.
  void commitStream(uint8_t stream, uint64_t commitId);
  // PoolControl::connectCheck.
  void beginStream(uint8_t stream, uint64_t serverCommitId);
  // A fresh write area with an empty file map; both file maps reopened.
  void _prepareWriteRepo();

  // Commits a checkpoint: plans `moved` (the stages' files) followed by the engine's own files,
  // records the plan and the size to come, switches to write-flush, carries the plan out and
  // returns to write with a fresh write area. A file in the write area that no move names, or a
  // planned source the write area lacks, raises DedupException before the switch. Throws on any
  // failure and leaves what was done; before the switch a crash is rolled back, after it rolled
  // forward by the next worker start.
  void completeFlush(std::list<FileMoved>&& moved, bool sync);
  // Ends the write: requires state write (DedupException "invalid state for clearWorkingFiles(),
  // stat[..], repo[..]"), closes the write file map, clears the write area (-> ready), the backup
  // temporary folder, the trash bin and the backup file buffer. No commit may follow.
  void clearWorkingFile();

  void setCommitHookForTesting(CommitHook hook) { commitHook_ = std::move(hook); }
  void setMoveHookForTesting(MoveHook hook) { moveHook_ = std::move(hook); }

  Repository repository;
  MemoryLimit memoryLimit;
  RepoConfig repoConfig;
  uint64_t bucketFlags = 0;  // 0x04, | 0x01 compressing, | 0x10 encrypting
  uint64_t sessionId = 0;
  uint32_t swiftThreadCount = 4;
  std::unique_ptr<PoolControl> poolControl;
  std::unique_ptr<FileMapWrite> fileMapWrite;
  std::unique_ptr<FileMapRead> fileMapRead;
  std::unique_ptr<SampleIndex> sampleIndex;
  std::unique_ptr<SampleIndexWrite> sampleIndexWrite;
  std::unique_ptr<HotManager> hotManager;
  std::unique_ptr<ExtentRefWrite> extentRefWrite;
  uint64_t cryptoKeyId = 0;
  std::unique_ptr<CryptoKey> cryptoKey;  // present exactly when the repository encrypts
  uint32_t publicKeyCrc = 0;
  tolvkit::AuthInfo auth;
  // Streams committed since the last flush: (replaced commit id, new commit id).
  std::map<uint8_t, std::pair<uint64_t, uint64_t>> committedStreams;
  std::shared_ptr<tolvkit::RateLimiter> rateLimiter;
  std::unique_ptr<SuspendResume::KorviSuspendResume> suspendResume;
  // Locks itself.
  OpenPaths openPaths;

 private:
  void step(CommitStep at) const {
    if (commitHook_) commitHook_(at);
  }

  CommitHook commitHook_;
  MoveHook moveHook_;
  // (volume identity, sealed data key) of the last commit: sealing derives two keys of 100,000
  // PBKDF2 rounds each, and the same key on the same volume seals to the same bytes.
  std::optional<std::pair<std::string, std::string>> sealedKey_;
  // The first seal, started with the key; taken by the first commit.
  std::future<std::pair<std::string, std::string>> sealing_;
};

// Where the stream's composition of this session continues: the end of its last recorded record
// (followed record by record when that is not the end of the file), 0 without a file map row.
uint64_t get_composing_offset(const tolvkit::Path& compDir, uint8_t stream, uint64_t session, FileMapRead& fileMap);

}  // namespace DedupEngine
