// The worker behind BackupFileReader: its state, the pipeline's reports, the loop of its thread, the restore
// stream's keep-alive and re-creation, and the resolution of one read across the sources.
//
// One mutex guards every member; the loop holds it while it checks readiness and walks the buffers, never while it
// talks to the cloud, decodes or writes the read segment.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <json/value.h>

#include <tolvdedup-engine/reader/backup_file_reader.h>
#include <tolvdedup-engine/reader/read_payload.h>
#include <tolvdedup-engine/reader/read_range.h>
#include <tolvkit/records/bucket_seq_info.h>
#include <tolvkit/transfer_agent/restclient/auth_info.h>

namespace tolvkit {
class ScopedSharedMem;
}

namespace DedupEngine::reader {

class BackupCompositionBuffer;
class BackupDataBuffer;
class ReferCompositionRead;

// One range found while resolving a read, with the chunk map it came from (none for local data).
struct MetaRecord {
  CBT cbt;
  std::optional<ChunkMapRead> map;
};

// Raises "impossible, last data offset [offset]" unless wrap holds bytes.
void checkParams(const std::unique_ptr<DataWrap>& wrap, uint64_t offset);

class ReadWorker {
 public:
  struct ReadRequest {
    uint64_t offset = 0;
    uint64_t length = 0;
  };

  // Normal mode: creates the read segment, the local buffer and the restore stream.
  ReadWorker(tolvkit::AuthInfo auth, const tolvkit::Path& root, uint8_t streamId, const std::string& shmName,
             uint32_t shmSize, std::unique_ptr<DecryptKey> dataKey, uint64_t dataKeyId, std::string repoUUID,
             const tolvkit::BucketSeqInfo& seqInfo, std::chrono::milliseconds keepAliveInterval);
  // Test mode.
  ReadWorker(const tolvkit::Path& root, uint8_t streamId, const std::string& shmName, uint32_t shmSize,
             FetchDataFn fetch);
  // Ends the restore stream (normal mode); a failure there is logged and contained.
  ~ReadWorker();

  // The thread's loop; returns once stop() was called.
  void run();
  void stop();

  void open(const tolvkit::Path& file, const tolvkit::Path& lastVersionFile);
  void close();
  void setWriteOff(uint64_t offset);
  void appendData(const tolvkit::Path& file, const ChunkInfo& chunk);
  void appendZero(const tolvkit::Path& file, const CBT& range);
  void setReadableOff(const tolvkit::Path& file, uint64_t offset);
  void cleanDataBuffer(const tolvkit::Path& file, uint64_t offset, std::list<SegmentInfo>::const_iterator first,
                       std::list<SegmentInfo>::const_iterator last);
  void notifyRead(uint64_t offset, uint64_t length);
  std::shared_ptr<Parallel::Notify> getDoneNotifier() const { return _doneNotifier; }
  std::string getKorviToken() const;
  Json::Value unittestWaitResponse();

 private:
  enum class Wake { Ready, Stopped, TimedOut };

  Wake _waitReady(std::chrono::milliseconds timeout);
  void _deliver(const Json::Value& answer);
  void _unittestReadDone(const Json::Value& answer);
  void _keepAliveStream();
  // Runs op with the account copy; a lost restore stream is re-created (new token, back-off) and op run again, at
  // most five times.
  void _retryDecorator(const std::function<void(const tolvkit::AuthInfo&)>& op);
  tolvkit::AuthInfo _authCopy() const;
  void _nolockClean();

  // Resolution of one read.
  uint64_t _checkBeforeRead(const ReadRequest& request);
  std::pair<MetaResult, bool> _read(const ReadRequest& request);
  std::pair<std::list<MetaRecord>, std::unique_ptr<DataWrap>> _readMeta(uint64_t begin, uint64_t end,
                                                                        uint32_t budget);
  static void _add_meta(CBT::Source source, const std::list<ChunkMapRead>& maps, std::list<MetaRecord>& records);
  uint32_t _copyData(const std::list<MetaRecord>& records, std::unique_ptr<DataWrap>&& local,
                     std::unique_ptr<DataWrap>&& cloud, const std::list<ChunkMeta>& chunkMetas, char* out,
                     uint32_t outSize) const;

  bool _stop = false;
  const bool _isUnitTest;
  FetchDataFn _fetchData;
  tolvkit::AuthInfo _auth;
  std::unique_ptr<tolvkit::ScopedSharedMem> _readShm;
  uint32_t _readShmSize;
  std::unique_ptr<DecryptKey> _dataKey;
  uint64_t _dataKeyId = 0;
  std::string _repoUUID;
  tolvkit::BucketSeqInfo _bucketSeq;
  std::chrono::milliseconds _keepAliveMs;
  std::unique_ptr<ReadRequest> _request;
  std::unique_ptr<Json::Value> _resp;
  std::shared_ptr<Parallel::Notify> _doneNotifier;
  std::unique_ptr<ReferCompositionRead> _lastVersion;
  std::unique_ptr<BackupCompositionBuffer> _compBuffer;
  std::unique_ptr<BackupDataBuffer> _dataBuffer;
  tolvkit::Path _root;
  tolvkit::Path _filePath;
  uint64_t _writeOff = 0;
  uint64_t _commitOff = 0;
  uint64_t _readableOff = 0;
  std::condition_variable _readyCond;
  std::condition_variable _respCond;
  mutable std::mutex _mutex;
};

}  // namespace DedupEngine::reader
