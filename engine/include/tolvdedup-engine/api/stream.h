// The client handle of one backup stream: it joins the engine worker of a repository root,
// opens a worker stream on it, writes one file at a time through the worker's shared-memory
// write segment, reads back through the read segment, and asks for checkpoints, progress,
// speed and upload rates.
//
// Long requests (opening the worker stream, write batches, close, checkpoint, read) are sent
// without waiting and collected by wait(), which throws the error of a response. Errors are
// tolvkit::exception classes; a lost worker gives Disconnect and is never started again by
// the stream. Not copyable, no lock: one thread at a time. Releasing the stream closes the
// worker stream when nothing is outstanding and drops the account's backup stream at the
// cloud service; the destructor never throws.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <json/value.h>

#include <tolvkit/records/charge_info.h>

#include <tolvdedup-engine/module/module.h>
#include <tolvdedup-engine/util/data_type.h>
#include <tolvdedup-engine/worker/protocol/protocol.h>

namespace tolvkit {
class AuthInfo;
class Path;
}  // namespace tolvkit

namespace DedupEngine {

class CryptoKeyStore;
class ReadHelper;
enum class BackupFileMode : int;

namespace API {

// Bits of WaitStatus::pendingMask.
enum WaitBit : uint32_t {
  WAIT_OPEN_WORKER_STREAM = 1,
  WAIT_WRITE = 2,
  WAIT_CLOSE = 4,
  WAIT_CHECKPOINT = 8,
  WAIT_READ = 16,
};

struct WaitStatus {
  uint32_t pendingMask = 0;
  // A batch is in flight, a slot is free, and neither close nor checkpoint is outstanding.
  bool writable = false;
};

// Commands whose responses are outstanding, each at most once.
class WaitCmds {
 public:
  void insert(Worker::Command cmd) { cmds_.insert(static_cast<uint16_t>(cmd)); }
  void erase(Worker::Command cmd) { cmds_.erase(static_cast<uint16_t>(cmd)); }
  bool contains(Worker::Command cmd) const { return cmds_.count(static_cast<uint16_t>(cmd)) != 0; }
  bool empty() const { return cmds_.empty(); }
  // The numbers in ascending order, one blank apart ("2 10").
  std::string dump_cmd() const;

 private:
  std::set<uint16_t> cmds_;
};

// The worker's counters of the stream (first, second and fourth of its progress answer).
struct Progress {
  uint64_t transferSize = 0;
  uint64_t updatedSize = 0;
  uint64_t deltaSize = 0;
};

// How busy the worker's stages are and how many jobs each stage type holds, as it reports them.
struct Speed {
  double chunkDedupBusy = 0;
  double addressingBusy = 0;
  double compressingBusy = 0;
  double encryptingBusy = 0;
  std::map<ModuleType, int32_t> jobCounts;
};

class Stream {
 public:
  // Joins the worker of `root` and connects to it. Exception "no crypto key provide" for an
  // empty key store; logger, lock and connection failures pass on.
  Stream(const std::string& name, const tolvkit::Path& root, const tolvkit::AuthInfo& authInfo,
         std::shared_ptr<CryptoKeyStore> keyStore, BackupFileMode mode);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Sends the request that opens the worker stream (key material included); wait() collects it.
  void init();
  // Opens one file; InvalidStream before the worker stream is open or after cancel,
  // ResourceOccupied while a file is open or a command is outstanding.
  void open(const tolvkit::Path& path, const std::string& osName, const tolvkit::Path& lastVersionFilePath,
            bool isResume, uint64_t extraFlag, const std::string& targetID);
  // Places one range of the open file into the current batch (DATA bytes are copied into the
  // write segment). Writes come in ascending offset order. WriteBufferFull while every slot is
  // in flight: nothing was taken, collect with wait() and repeat.
  void write(uint64_t offset, const void* data, uint64_t length, DataType dataType,
             tolvkit::ChargeInfo::Type chargeType);
  // Sends the pending batch, then asks for a range of the file; wait() collects the answer.
  void read(uint64_t offset, uint64_t length);
  // The reader of the collected read answer (its bytes copied out of the read segment).
  std::unique_ptr<ReadHelper> getReadHelper();
  // Sends the pending batch and the close of the file; wait() collects it.
  void close(uint64_t fileSize, bool isSuspend, const std::string& closeInfo);
  // Asks for a checkpoint with no file open; wait() collects it and adds the growth to repoAddSize().
  void checkpoint(bool isSyncFileSystem);
  // Collects responses: INT64_MIN until nothing is outstanding or a slot frees, a positive
  // bound in total milliseconds, 0 exactly one response. Returns the last status on time-out.
  WaitStatus wait(long long timeoutMilli);
  void cancel();
  // Always Exception "not support yet".
  void suspend();

  Progress progress();
  void updateProgressV2(const Json::Value& json);
  Json::Value getProgressV2();
  Speed getSpeed();
  void changeUploadRate(const std::list<tolvkit::TimeRate>& rates);

  uint8_t id() const;
  std::string name() const;
  BackupFileMode mode() const;
  int getChildPid() const;
  tolvkit::Path getRootPath() const;
  tolvkit::AuthInfo getAuthInfo() const;
  std::string getKorviReadToken() const;
  uint64_t repoAddSize() const;

  class impl;

 private:
  std::unique_ptr<impl> impl_;
};

}  // namespace API
}  // namespace DedupEngine
