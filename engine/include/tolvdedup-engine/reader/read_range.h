// Read ranges: one piece of a read result (CBT), the result the worker's reader sends (MetaResult) and the
// walker that hands out each piece with its bytes (ReadHelper).
//
// Value types; a ReadHelper owns a copy of the data it hands out and is used by one thread at a time.
// Failures raise tolvkit::exception::Exception (InvalidArgument for a missing or ill-typed JSON member).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <json/value.h>

namespace DedupEngine {

struct CBT {
  enum class Source : uint32_t { None = 0, LastVersion = 1, BackupComposition = 2, BackupTemp = 3 };

  uint64_t offset = 0;
  uint64_t len = 0;
  bool isZero = false;
  Source src = Source::None;

  CBT() = default;
  CBT(uint64_t offset, uint64_t len, bool isZero, Source src) : offset(offset), len(len), isZero(isZero), src(src) {}
  // Reads "offset", "len", "is_zero", "src" (all required), then validates.
  explicit CBT(const Json::Value& json);

  // A data piece must be shorter than 4 GiB; raises Exception otherwise.
  void validate() const;
  Json::Value toJson() const;
  // "offset[o], end offset[o+len], is_zero[0|1], source from[name]".
  std::string str() const;
  // Grows this piece by `next` when next starts at this end with the same zero flag and source; false and unchanged
  // otherwise. A next that starts before this end raises Exception "cbt offset should be incremental: ...".
  bool tryExpand(const CBT& next);

  bool operator==(const CBT&) const = default;
};

namespace reader {

struct MetaResult {
  std::vector<CBT> cbts;
  uint64_t offset = 0;
  uint64_t endOffset = 0;
  // Bytes of the non-zero pieces, back to back, in the read segment.
  uint32_t dataSize = 0;

  MetaResult() = default;
  explicit MetaResult(const Json::Value& json);

  // One CBT per array element; a non-array raises Exception "input should be array[...]".
  static std::vector<CBT> toCBTList(const Json::Value& json);
  Json::Value toJson() const;
};

}  // namespace reader

// Walks the pieces of one read result. The data is copied at construction, so the source buffer (the read
// segment) may be reused at once; pointers handed out stay valid while the ReadHelper lives.
class ReadHelper {
 public:
  // Raises Exception when dataSize > 0 comes without data or without any piece.
  ReadHelper(uint64_t endOffset, const std::vector<CBT>& cbts, const char* data, uint32_t dataSize);
  ~ReadHelper();
  ReadHelper(const ReadHelper&) = delete;
  ReadHelper& operator=(const ReadHelper&) = delete;

  // (end, piece, bytes): end is true after the last piece; zero pieces carry no bytes. A data piece that does
  // not fit in the data raises Exception and leaves the cursor where it was.
  std::tuple<bool, CBT, const char*> read();
  uint64_t endOffset() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace DedupEngine
