// A thin writer and reader of one file on a backup stream: opened at construction, ended by
// close() or checkpoint(). Destroying it without either cancels the stream, which then refuses
// further use. Not copyable, no lock: one thread at a time, like its stream.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <tolvkit/path/path.h>
#include <tolvkit/records/charge_info.h>

#include <tolvdedup-engine/util/data_type.h>

namespace DedupEngine {

class ReadHelper;

namespace API {

class Stream;

class DedupFile {
 public:
  struct BeginParams {
    tolvkit::Path path;
    std::string osName;
    tolvkit::Path lastVersionFilePath;
    bool isResume = false;
    uint64_t extraFlag = 0;
    std::string targetID;
  };
  struct EndParams {
    uint64_t fileSize = 0;
    bool isSuspend = false;  // refused
    std::string closeInfo;
    bool isSyncFileSystem = true;
  };

  // Opens the file on the stream; the stream's errors pass on.
  DedupFile(std::shared_ptr<Stream> stream, const BeginParams& params);
  ~DedupFile();
  DedupFile(const DedupFile&) = delete;
  DedupFile& operator=(const DedupFile&) = delete;

  // Writes one piece. In mode 1 a DATA piece above one slot is refused before anything is sent
  // (Exception "bad dataLen[..]: should not larger than[..]"). A full write buffer is waited for
  // once (timeoutMilli); still full: that WriteBufferFull; full again after the wait: Exception
  // "It's illegal to have double WriteBufferFull".
  void write(uint64_t offset, const void* data, uint64_t length, DataType dataType, long long timeoutMilli,
             tolvkit::ChargeInfo::Type chargeType);
  void read(uint64_t offset, uint64_t length);
  // (false, null) while the read is outstanding; else (true, its reader).
  std::pair<bool, std::unique_ptr<ReadHelper>> waitRead(long long timeoutMilli);
  // Ends the file without a checkpoint; InvalidArgument "suspend is not supported" for isSuspend.
  void close(const EndParams& end);
  bool waitClose(long long timeoutMilli);
  // Ends the file and checkpoints the stream.
  void checkpoint(const EndParams& end);
  bool waitCheckpoint(long long timeoutMilli);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace API
}  // namespace DedupEngine
