// The file a worker session has open for writing, shared read-only by the session
// and every pipeline job of the file. Immutable after construction apart from
// `endInfo` (set by the session at close) and the charge ranges (thread-safe).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <tolvkit/path/path.h>

namespace tolvkit {
class ChargeInfo;
}

namespace DedupEngine {

struct FileInfo;

// Which earlier record a stage asks for: 2 is the previous version as a dedup
// source, which a file may opt out of (FILE_EXTRA_NO_SOURCE).
enum class SourceReferenceType : uint8_t { Resume = 1, Source = 2 };

// Bit set of per-file attributes the client sends with the open request.
using FileExtraFlag = uint64_t;
inline constexpr FileExtraFlag FILE_EXTRA_NO_SOURCE = 4;

class OpenedFile {
 public:
  OpenedFile(tolvkit::Path path, std::unique_ptr<FileInfo> sourceInfo, std::unique_ptr<FileInfo> resumeInfo,
             uint16_t hotId, FileExtraFlag extraFlag, std::string targetID);
  ~OpenedFile();
  OpenedFile(const OpenedFile&) = delete;
  OpenedFile& operator=(const OpenedFile&) = delete;

  // The previous version's file-map record; null when there is none, or when `type`
  // is Source and the file carries FILE_EXTRA_NO_SOURCE.
  const FileInfo* getSourceFileInfo(SourceReferenceType type) const;
  // The record of the interrupted backup; DedupException "no resume file info [%s]"
  // when there is none.
  const FileInfo& getResumeFileInfo() const;

  tolvkit::Path path;
  std::unique_ptr<FileInfo> sourceInfo;
  std::unique_ptr<FileInfo> resumeInfo;
  // A committed record of the same path that this file replaces once it is finished; null for a new path. Set
  // before the file is shared.
  std::unique_ptr<FileInfo> replacedInfo;
  // Keeps the path counted as open by the worker while the file lives; may be null.
  std::shared_ptr<void> openHold;
  uint16_t hotId;
  FileExtraFlag extraFlag;
  std::string targetID;
  std::string endInfo;
  std::shared_ptr<tolvkit::ChargeInfo> chargeInfo;
};

}  // namespace DedupEngine
