// The reader of one backup stream: lets the client read back the file the stream is writing while it is written.
// The session opens and closes the file and reports write offsets; the pipeline stages report which bytes they have
// processed, hold locally or have committed; a read hands over one byte range. A worker thread of its own waits
// until the pipeline has caught up with the client's writes, resolves the range across the local buffer, this
// backup's committed compositions and the file's previous version, fetches what only the cloud holds, writes the data
// bytes into the read segment and posts the JSON answer (a MetaResult, or {"err": exception}) on the done notifier.
// It keeps a restore stream at the cloud restore service for its whole life, renews its lease after a quiet
// interval and re-creates it when the service has lost it.
//
// Thread-safety: every public call may come from any thread (the session's and the stages' threads); one mutex
// guards the state, and cloud fetches, decoding and the copy into the read segment run without it. Pipeline reports
// that break the offset order raise tolvkit::exception::Exception to the reporter; failures of a read reach the
// session only as its answer. Destruction stops the worker at once, ends the restore stream and never throws.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include <json/value.h>

#include <tolvdedup-engine/util/chunk_map.h>
#include <tolvkit/path/path.h>

namespace tolvkit {
class AuthInfo;
struct BucketSeqInfo;
}  // namespace tolvkit

namespace DedupEngine {

struct CBT;
class ChunkInfo;
class DecryptKey;
class SegmentInfo;

namespace Parallel {
class Notify;
}

namespace reader {

struct DataWrap;
class ReadWorker;

// Data of the chunk maps of one read in test mode, the plain bytes of the address maps in order (or none).
using FetchDataFn = std::function<std::unique_ptr<DataWrap>(const std::list<ChunkMapRead>&)>;

class BackupFileReader {
 public:
  // Twenty minutes without a cloud answer renew the restore stream's lease; the interval must stay below the
  // restore connector's time-out of an hour.
  static constexpr std::chrono::milliseconds kKeepAliveInterval{1200000};

  // Creates the read segment `shmName` of `shmSize` bytes (it must not exist), the local buffer of the stream
  // below root and the restore stream (its token becomes auth's dedup token), then starts the worker. Raises what
  // the segment, the restore service or the thread library raise; nothing is left behind then.
  BackupFileReader(tolvkit::AuthInfo auth, const tolvkit::Path& root, uint8_t streamId, const std::string& shmName,
                   uint32_t shmSize, std::unique_ptr<DecryptKey> dataKey, uint64_t dataKeyId,
                   const std::string& repoUUID, const tolvkit::BucketSeqInfo& seqInfo,
                   std::chrono::milliseconds keepAliveInterval = kKeepAliveInterval);
  // Test mode: no restore stream and no key; chunk-map data comes from `fetch` as plain bytes and answers are taken
  // with unitTestRead.
  BackupFileReader(const tolvkit::Path& root, uint8_t streamId, const std::string& shmName, uint32_t shmSize,
                   FetchDataFn fetch);
  ~BackupFileReader();
  BackupFileReader(const BackupFileReader&) = delete;
  BackupFileReader& operator=(const BackupFileReader&) = delete;

  // Starts serving `file` after cleaning up the previous one; `lastVersionFile` (may be empty) names the file's
  // previous version in the repository, whose lookup errors (FileNotExist) pass through.
  void open(const tolvkit::Path& file, const tolvkit::Path& lastVersionFile);
  // Forgets the file and its local data; a pending read stays.
  void close();
  // The end of the client's last write batch.
  void setWriteOff(uint64_t offset);

  // Reports of the pipeline; reports for another file than the open one are ignored.
  // One processed chunk of plain data (4096 bytes).
  void appendData(const tolvkit::Path& file, const ChunkInfo& chunk);
  // One processed zero range.
  void appendZero(const tolvkit::Path& file, const CBT& range);
  // The pipeline has processed everything below offset, which may not pass the write offset.
  void setReadableOff(const tolvkit::Path& file, uint64_t offset);
  // Everything below offset is committed: its local data is released and the segments [first, last) move to the
  // committed chunk maps. Offset may not pass the readable offset, and every segment must end at or below it.
  void cleanDataBuffer(const tolvkit::Path& file, uint64_t offset, std::list<SegmentInfo>::const_iterator first,
                       std::list<SegmentInfo>::const_iterator last);

  // A new read of [offset, offset + length); replaces one still pending. Answered on the done notifier.
  void notifyRead(uint64_t offset, uint64_t length);
  // The channel the answers go out on; its user binds it before the first read.
  std::shared_ptr<Parallel::Notify> getDoneNotifier() const;
  // The restore stream's current token.
  std::string getKorviToken() const;

  // Test mode: notifyRead, then waits for the answer and returns it.
  Json::Value unitTestRead(uint64_t offset, uint64_t length);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace reader
}  // namespace DedupEngine
