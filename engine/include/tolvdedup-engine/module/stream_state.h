// The state of one backup stream while the engine worker writes it: its identity as the service
// assigned it, the bucket ids it allocated, committed and had acknowledged, where its next
// composition record goes, its progress with the keep-alive thread, the sample candidates of
// buckets the service does not have yet, and the reader of files still being written.
//
// Ownership: created by the worker session when a stream opens, held by every stage of the
// stream's chain; it refers to (and must not outlive) its engine state. Thread-safety: stage
// threads call keepAliveUpdate, addSampleCandidate, dumpSampleCandidate and setServerCommitBukID;
// the session's thread calls commit and getLocalProgress. newChunkCount and availBukID are
// written only by the addressing stage, composingOffset only by the composing stage.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <list>
#include <memory>
#include <thread>
#include <utility>

#include <tolvkit/path/path.h>
#include <tolvkit/transfer_agent/restclient/auth_info.h>

#include <tolvdedup-engine/module/sampling_buffer.h>
#include <tolvdedup-engine/module/stream_keep_alive.h>

namespace DedupEngine {

class EngineState;
namespace reader {
class BackupFileReader;
}  // namespace reader

class StreamState {
 public:
  // Creates the stream with the service when flag bit 1 of `auth` is set (otherwise stream 0,
  // its available bucket id the committed id of slot 0, sequence 0), refuses a local commit id
  // ahead of the service's, finds where its composition continues and starts the keep-alive
  // thread. Throws what a step throws; the stream is not opened then.
  StreamState(EngineState& engine, const tolvkit::AuthInfo& auth);
  // Stops and joins the keep-alive thread at once, whenever the stop comes.
  ~StreamState();
  StreamState(const StreamState&) = delete;
  StreamState& operator=(const StreamState&) = delete;

  // Counts progress; false while the keep-alive thread runs. Once it has ended, raises the error
  // it recorded or DedupException "Keep alive thread is dead with unkown issue".
  bool keepAliveUpdate(const tolvkit::Path& path, uint64_t transfer, uint64_t totalSize, uint64_t delta);
  // (transfer, delta) of the whole stream.
  std::pair<uint64_t, uint64_t> getLocalProgress() const;
  // Records the service's acknowledged bucket id and returns the previous one. DedupException
  // "response bucket ID smaller than local[new][current]" when it goes back; with a full
  // checkpoint "Invalid full checkpoint, server commit[..], availID[..]" below availBukID.
  uint64_t setServerCommitBukID(uint64_t bucketId, bool fullCheckpoint);
  void addSampleCandidate(uint64_t bucketId, uint32_t sampleRate, const std::list<SampleCandidate>& samples);
  // Feeds the candidates of buckets up to `uploadedBukId` into the sample and hot indexes.
  void dumpSampleCandidate(uint64_t uploadedBukId);
  void _addSampleIndex(std::list<SampleBufferRecord>& records);
  // The stream's part of a checkpoint: its acknowledged samples into the indexes and its commit
  // id into the engine (EngineState::commitStream). DedupException "Invalid condition,
  // _localCommitBukID[..] > _availBukID[..]" when the counters went wrong.
  void commit();
  // DedupException "no backup file reader provide" when none was set.
  std::shared_ptr<reader::BackupFileReader> getBkpFileReader() const;

  EngineState& engine;
  tolvkit::AuthInfo auth;
  uint8_t streamId = 0;
  uint64_t sequenceId = 0;
  uint64_t localCommitBukID = 0;
  std::atomic<uint64_t> serverCommitBukID{0};
  uint64_t newChunkCount = 0;
  uint64_t availBukID = 0;
  uint64_t composingOffset = 0;
  std::atomic<uint64_t> uploadedBytes{0};
  std::unique_ptr<BackupInfo> backupInfo;
  SamplingBuffer sampling;
  std::shared_ptr<reader::BackupFileReader> fileReader;  // set by the worker session

 private:
  void stopKeepAlive();

  std::exception_ptr keepAliveError_;
  std::atomic<bool> keepAliveDone_{false};
  std::thread keepAliveThread_;
};

}  // namespace DedupEngine
