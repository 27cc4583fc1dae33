// The server updating stage: keeps the backup service informed about every file of the
// stream, in sequence order: "openForWrite" at a file's first job, per job with segments a
// "dedupQuery" (when it has fingerprints) and a "writeUpdate" with the job's compositions,
// uploaded and saved sizes and the file's new charge ranges, and "close" after its last job.
// Every request goes through the engine's suspend/resume journal as a command that replays.
// With account flag bit 1 clear no request is made. Tokens and keys never reach the log.
//
// One instance per stream, run by a one-thread ordered pool; a request's failure raises out of
// run (the wrapped job is then not emitted) and leaves an open service file open.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include <tolvdedup-engine/module/module.h>
#include <tolvdedup-engine/util/segment_info.h>

namespace tolvkit {
class KorviBackupAgent;
}  // namespace tolvkit

namespace DedupEngine {

class OpenedFile;
class UpdatingJob;

// The dedup query body: a big-endian CRC-32 of the rest, then per fingerprinted chunk its file
// offset (big-endian u64) and its 32-byte fingerprint, segment by segment.
std::string buildDedupQuery(const std::list<SegmentInfo>& segments);

class KorviUpdatingModule : public StateModule {
 public:
  // With flag bit 1 the account must carry a dedup token (InvalidArgument "Error: auth
  // dedupToken is empty").
  explicit KorviUpdatingModule(StreamState& state);
  ~KorviUpdatingModule() override;

  // An UpdatingJob (InvalidArgument "Error: wrong input job type" otherwise); emits the wrapped
  // composing job; returns the open and update requests made (0, 1 or 2).
  uint64_t run(std::unique_ptr<Job> job, const EmitFn& emit, Report& report) override;

 private:
  struct ServiceFile {
    std::shared_ptr<const OpenedFile> file;
    uint64_t fileId = 0;
    uint32_t chargeIndex = 0;
  };

  uint64_t _run(UpdatingJob& job);
  uint64_t openFile(const std::shared_ptr<const OpenedFile>& file);

  std::unique_ptr<tolvkit::KorviBackupAgent> agent_;
  std::unique_ptr<ServiceFile> current_;
};

}  // namespace DedupEngine
