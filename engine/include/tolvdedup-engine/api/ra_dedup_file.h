// A disk image written and read at any offset, in any order, stored by the engine as a
// deduplicated file on one backup stream. The engine only ever gets ascending writes of
// whole 4096-byte segments: writes at or above the drain point of the write buffer (128 MiB)
// leave it in order into a temporary file (the image path + TEMP_IAMGE_POSTFIX); rewrites
// below it wait in a spilling LRU buffer until the checkpoint, which finishes the temporary
// file and then writes only the rewrites into the final file, with the temporary one as its
// last version. Reads come from those buffers, the image's local read cache, or the engine.
//
// Every write, read and checkpoint runs on the object's own action thread and is awaited
// with a time-out; one action at a time (another one raises Exception "can not write data
// during other action"), an action stays pending until its wait returned true. Errors of an
// action are thrown by its wait. Once the engine may hold part of the image that this object
// no longer can account for (a segment write or a checkpoint failed), the file is failed:
// later writes and checkpoints throw that first error.
//
// The object is used by one thread at a time. Destruction waits for a running action; a file
// destroyed before its checkpoint cancels the stream (what was written is lost).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <tolvkit/path/path.h>
#include <tolvkit/records/charge_info.h>

#include <tolvdedup-engine/api/dedup_file.h>
#include <tolvdedup-engine/rafile/data_range.h>
#include <tolvdedup-engine/rafile/range_buffer.h>
#include <tolvdedup-engine/util/data_type.h>

namespace DedupEngine::API {

class Stream;

inline constexpr const char* TEMP_IAMGE_POSTFIX = "_temp";

// The image and version an image path names: "<a>/<b>/<versionId>/<name>.img" or
// "<a>/<b>/<versionId>/<name>_{<sequence>}.img" give (name, versionId x 100 + sequence).
struct ImageVersion {
  std::string imageId;
  uint64_t version = 0;

  bool operator==(const ImageVersion&) const = default;
};

// InvalidArgument "invalid img path: ..." (not four parts), "parse versionId fail, invalid
// format: ..." or "parse uuid & sequence fail, invalid format: ...".
ImageVersion parseImagePath(const std::string& path);

// Where the bytes of one read came from, neighbours of one source merged, gaps left out.
struct ReadRange {
  uint64_t offset = 0;
  uint64_t length = 0;
  DataRangeList ranges;

  void reset(uint64_t offset, uint64_t length, const DataRangeList& list);
};

class RADedupFile {
 public:
  // Checks the path, the last version, under ByDedupSize that a last version is given, and
  // that `writeBufferSize` (bytes; tests choose a small one to reach the drain point cheaply)
  // is a non-zero multiple of 4096 (InvalidArgument, the stream untouched), then opens the
  // temporary file. A failure after that cancels the stream.
  RADedupFile(std::shared_ptr<Stream> stream, const DedupFile::BeginParams& params,
              tolvkit::ChargeInfo::Type chargeType, uint64_t writeBufferSize = RANGE_BUFFER_SIZE);
  ~RADedupFile();
  RADedupFile(const RADedupFile&) = delete;
  RADedupFile& operator=(const RADedupFile&) = delete;

  // DATA only; `data` must stay valid until waitWrite returned true. The wait throws NoSpace
  // when the repository's volume fills.
  void write(uint64_t offset, const void* data, uint64_t length, DataType type);
  // True once the started write finished (its error thrown); false while it runs or when none was started.
  bool waitWrite(long long timeoutMilli);
  // `buffer` must stay valid until waitRead returned true.
  void read(uint64_t offset, void* buffer, uint64_t length);
  bool waitRead(long long timeoutMilli);
  // The last read that finished; meant for after waitRead returned true.
  ReadRange getLastReadRanges() const;
  // NoSpace at once when the volume is short; then commits the image in the background.
  void checkpoint(const DedupFile::EndParams& end);
  bool waitCheckpoint(long long timeoutMilli);
  std::string getKorviReadToken() const;

  // Logs the usage of the repository's watched folders.
  static void logDiskUsage(const tolvkit::Path& root);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace DedupEngine::API
