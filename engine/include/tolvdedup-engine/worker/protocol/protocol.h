// Messages of the engine worker protocol: the Header that starts every message, the
// command numbers and every request and response body, field by field in archive order.
// The bodies are plain values; their archive form lives in message_wrapper.h.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <string>

#include <tolvkit/records/charge_info.h>
#include <tolvkit/transfer_agent/transfer_ratelimiter.h>

#include <tolvdedup-engine/module/module.h>
#include <tolvdedup-engine/util/data_type.h>

namespace DedupEngine {

// Bytes of one slot of a stream's write segment, and so the most data one CMD_WRITE_SHM carries;
// client and worker must agree on it.
inline constexpr uint32_t SIZE_SHM_MEM_SLOT = 2u << 20;

namespace Worker {

enum Command : int {
  CMD_NONE = 0,
  CMD_CHECK_CONNECTION_ACCEPT = 1,
  CMD_OPEN_WORKER_STREAM = 2,
  CMD_CLOSE_WORKER_STREAM = 3,
  CMD_OPEN = 4,
  CMD_WRITE_SHM = 5,
  CMD_CLOSE = 6,
  CMD_NOTIFY = 7,
  CMD_COMPLETE_WORKER = 8,
  CMD_GET_BACKUP_PROGRESS = 9,
  CMD_CHECKPOINT = 10,
  CMD_CHANGE_UPLOAD_RATE = 11,
  CMD_GET_WORKER_STATISTICS = 12,
  CMD_QUERY_WORKER_INFO = 13,
  CMD_QUERY_SPEED = 14,
  CMD_READ = 15,
  CMD_MAX = 16,
};

// The enumerator name ("CMD_OPEN"); "Unknown" outside 0..16.
const char* commandName(int cmd);

struct Header {
  int32_t cmd = -1;
  bool flag = false;  // always false on the wire
  int32_t rawCount = 0;
};

struct Request {
  virtual ~Request() = default;
};

struct Response {
  virtual ~Response() = default;
  // Empty on success, else the exception JSON of the failure.
  std::string err;
};

struct StageStatistic {
  std::string poolName;
  int32_t queueLength = 0;
  bool queueMemFull = false;
  std::string moduleInfo;
  int32_t busyWorkers = 0;
  int32_t workingJobs = 0;
  bool hasJob = false;
  uint64_t nextStageFull = 0;
};

namespace RequestCmd {

struct CheckConnectionAccept : Request {};
struct CloseWorkerStream : Request {};
struct QuerySpeed : Request {};
struct GetWorkerStatistic : Request {};
struct CompleteWorker : Request {};

struct OpenWorkerStream : Request {
  std::string streamName;
  std::string rootPath;
  std::string accountId;
  std::string privateKey;
  std::string ssoId;
  std::string dedupToken;
  uint32_t authFlags = 0;
  int32_t maxRetry = 0;
  std::string dataKey;  // plain key bytes; any byte values
  uint64_t keyId = 0;
  std::string encryptedKey;
  uint32_t keyCrc = 0;
};

struct Open : Request {
  std::string filePath;
  std::string osName;
  std::string lastVersionPath;
  bool isResume = false;
  uint64_t extraFlag = 0;
  std::string targetID;
};

struct WriteShm : Request {
  struct DataRecord {
    int64_t offset = 0;
    int64_t length = 0;
    DataType dataType = DataType::DATA;
    int32_t bufferOffset = 0;
    tolvkit::ChargeInfo::Type chargeType = tolvkit::ChargeInfo::None;
  };
  uint64_t writeId = 0;
  std::list<DataRecord> records;
  int16_t slot = 0;
};

struct Close : Request {
  int64_t fileSize = 0;
  bool blSuspend = false;
  std::string endInfo;
};

struct CheckPoint : Request {
  std::string rootPath;
  bool isSyncFileSystem = false;
};

struct Read : Request {
  uint64_t offset = 0;
  uint64_t length = 0;
};

struct BackupProgress : Request {
  uint8_t streamId = 0;
};

struct ChangeUploadRate : Request {
  std::list<tolvkit::TimeRate> rates;
};

}  // namespace RequestCmd

namespace ResponseCmd {

struct CheckConnectionAccept : Response {};
struct CloseWorkerStream : Response {};
struct Open : Response {};
struct Close : Response {};
struct ChangeUploadRate : Response {};
struct CompleteWorker : Response {};
// Sent by the worker on its own ahead of a response to pass a stage error on.
struct Notify : Response {};

struct OpenWorkerStream : Response {
  std::string shmName;
  uint64_t shmSize = 0;
  uint64_t slotLen = 0;
  std::string readShmName;
  uint64_t readShmSize = 0;
  uint8_t streamId = 0;
  std::string readToken;
};

struct WriteShm : Response {
  uint64_t writeId = 0;
};

struct CheckPoint : Response {
  uint64_t repoAddSize = 0;
};

struct Read : Response {
  std::string result;
  // "result: [..], err: [..]" for log lines; kept in a member that is not archived.
  const char* c_str();

 private:
  std::string text_;
};

struct QuerySpeed : Response {
  double chunkDedupBusy = 0;
  double addressingBusy = 0;
  double compressingBusy = 0;
  double encryptingBusy = 0;
  std::map<ModuleType, int32_t> jobCounts;
};

struct BackupProgress : Response {
  uint64_t transferSize = 0;
  uint64_t updatedSize = 0;
  uint64_t reserved = 0;
  uint64_t deltaSize = 0;
};

struct GetWorkerStatistic : Response {
  std::map<std::string, std::list<StageStatistic>> stages;
};

}  // namespace ResponseCmd

}  // namespace Worker
}  // namespace DedupEngine
