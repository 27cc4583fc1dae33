#include <tolvdedup-engine/repository/opened_file.h>

#include <tolvkit/records/charge_info.h>

#include <tolvdedup-engine/repository/file_map.h>
#include <tolvdedup-engine/util/exception.h>

namespace DedupEngine {

OpenedFile::OpenedFile(tolvkit::Path path_, std::unique_ptr<FileInfo> source, std::unique_ptr<FileInfo> resume,
                       uint16_t hot, FileExtraFlag flag, std::string target)
    : path(std::move(path_)),
      sourceInfo(std::move(source)),
      resumeInfo(std::move(resume)),
      hotId(hot),
      extraFlag(flag),
      targetID(std::move(target)),
      chargeInfo(std::make_shared<tolvkit::ChargeInfo>()) {}

OpenedFile::~OpenedFile() = default;

const FileInfo* OpenedFile::getSourceFileInfo(SourceReferenceType type) const {
  if (type == SourceReferenceType::Source && (extraFlag & FILE_EXTRA_NO_SOURCE) != 0) return nullptr;
  return sourceInfo.get();
}

const FileInfo& OpenedFile::getResumeFileInfo() const {
  if (!resumeInfo) {
    TOLV_THROW(tolvkit::exception::DedupEngine::DedupException, "no resume file info [%s]", path.posix_str().c_str());
  }
  return *resumeInfo;
}

}  // namespace DedupEngine
