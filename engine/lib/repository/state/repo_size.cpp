/*
 * Measures a repository's disk use and keeps it, with a compactable size, in a small file made of
 * a checksummed header and a JSON array. Loading checks length, CRC and shape before it returns
 * the pair. A commit works in two steps: writeRepoTempSize stores the adjusted sizes without the
 * file map's blocks, and completeRepoSize adds the blocks of the file map then in place and
 * replaces the live file. The temporary file must therefore survive until completeRepoSize has
 * read it.
 */
#include <tolvdedup-engine/repository/repo_size.h>

#include <fcntl.h>

#include <algorithm>
#include <set>
#include <string>

#include <json/value.h>
#include <tolvkit/checksum/crc32.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/fmt/json.h>
#include <tolvkit/scoped_resource/scoped_fd.h>

#include <tolvdedup-engine/repository/file_map.h>
#include <tolvdedup-engine/repository/repository.h>
#include <tolvdedup-engine/util/exception.h>
#include <tolvdedup-engine/util/file_util.h>

#include "repo_log.h"

namespace DedupEngine {

namespace ex = tolvkit::exception;
using ex::DedupEngine::DedupException;

namespace {

// Non-negative values go through asUInt64, so those above INT64_MAX keep their value.
uint64_t toU64(const Json::Value& v) { return v.isUInt64() ? v.asUInt64() : static_cast<uint64_t>(v.asInt64()); }

// The body is [used,0,compactable]; the loader does not read the middle entry. Sizes 123456789012
// and 4096 give [123456789012,0,4096], 21 bytes. The CRC and length must be set before output()
// supplies the header bytes.
void writeSizeFile(uint64_t used, uint64_t compactable, const tolvkit::Path& path, bool sync) {
  Json::Value body(Json::arrayValue);
  body.append(Json::UInt64(used));
  body.append(0);
  body.append(Json::UInt64(compactable));
  const std::string text = tolvkit::fmt::to_string(body);
  RepoSizeHeader header;
  header.setDataCrc(crc32(0, text.data(), text.size()));
  header.setDataSize(text.size());
  const std::string bytes = std::string(header.output(), IndexHeader::SIZE) + text;
  tolvkit::ScopedFd fd(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC);
  fd.write(bytes.data(), bytes.size());
  // A caller that renames the file afterwards needs its contents on disk first, or a crash could
  // leave the final name on incomplete data.
  if (sync) fd.fsync();
}

tolvkit::Path committedFileMap(const tolvkit::Path& target) { return getFileMapPath(Repository::getRepoPath(target)); }

// Signed arithmetic of the delta operations; refuses a negative result.
std::pair<uint64_t, uint64_t> applyDeltas(uint64_t used, uint64_t compactable, int64_t usedAdjust,
                                          int64_t compactableDelta) {
  const int64_t newUsed = static_cast<int64_t>(used) + usedAdjust;
  const int64_t newCompactable = static_cast<int64_t>(compactable) + compactableDelta;
  // Both results are computed before the test, so the message shows the two together: used 100
  // with -30 and compactable 50 with -51 report [70][-1].
  if (newUsed < 0 || newCompactable < 0) {
    TOLV_THROW(DedupException, "invalid size[%lld][%lld]", static_cast<long long>(newUsed),
               static_cast<long long>(newCompactable));
  }
  return {static_cast<uint64_t>(newUsed), static_cast<uint64_t>(newCompactable)};
}

}  // namespace

// Version 0.3 promises a third body entry, which load_repo_size then insists on.
RepoSizeHeader::RepoSizeHeader() : RepoJsonFileHeader(REPO_SIZE_MAGIC, 0, 3) {}

RepoSizeHeader::RepoSizeHeader(tolvkit::ScopedFd& fd, OpenAction action)
    : RepoJsonFileHeader(fd, REPO_SIZE_MAGIC, RepoSizeVersion(), action) {}

std::pair<uint64_t, uint64_t> load_repo_size(const tolvkit::Path& path, OpenAction action) {
  tolvkit::ScopedFd fd(path, O_RDONLY | O_CLOEXEC);
  RepoSizeHeader header(fd, action);
  const uint64_t size = header.dataSize();
  // Never trust the recorded length beyond what the file holds.
  const int64_t fileSize = fd.getSize();
  // A file no longer than the header yields 0 here; a plain unsigned subtraction would wrap to a
  // huge length.
  const uint64_t available =
      fileSize > static_cast<int64_t>(IndexHeader::SIZE) ? static_cast<uint64_t>(fileSize) - IndexHeader::SIZE : 0;
  std::string body(std::min(size, available), '\0');
  const size_t got = fd.read(body.data(), body.size());
  // A short body is reported as such before the CRC is looked at. Bytes after the recorded length
  // are not read.
  if (got < size) {
    TOLV_THROW(ex::InvalidArgument, "failed to read repo_size, size not enough read_len:[%zd], data_size[%zd]",
               static_cast<ssize_t>(got), static_cast<ssize_t>(size));
  }
  header.checkCrc(crc32(0, body.data(), body.size()));
  Json::Value value;
  try {
    value = tolvkit::fmt::to_json(body);
  } catch (const ex::Exception&) {
    TOLV_THROW(DedupException, "failed to parse repo size [%s]", body.c_str());
  }
  if (!value.isArray() || value.empty() || !value[0].isIntegral()) {
    TOLV_THROW(DedupException, "invalid repo size. buf[%s]", body.c_str());
  }
  uint64_t compactable = 0;
  // Bodies from before 0.3 need not carry a compactable size, so it stays 0 for them.
  if (header.getVer() >= std::pair<uint16_t, uint16_t>{0, 3}) {
    if (value.size() < 3 || !value[2].isIntegral())
      TOLV_THROW(DedupException, "Invalid repo size buf[%s]", body.c_str());
    compactable = toU64(value[2]);
  }
  return {toU64(value[0]), compactable};
}

std::pair<uint64_t, uint64_t> loadRepoSize(const tolvkit::Path& target) {
  return load_repo_size(Repository::getRepoSizePath(target), OpenAction::Read);
}

// Rewrites the path in place without fsync. Use update_repo_size to replace the live size file.
void write_repo_size(uint64_t used, uint64_t compactable, const tolvkit::Path& path) {
  writeSizeFile(used, compactable, path, false);
}

// The new contents are written and synced under a neighbouring name first, so a failed write
// leaves the live file as it was.
void update_repo_size(const tolvkit::Path& target, uint64_t used, uint64_t compactable) {
  const tolvkit::Path path = Repository::getRepoSizePath(target);
  tolvkit::Path temp = path;
  temp.concat(".temp");
  writeSizeFile(used, compactable, temp, true);
  forceRename(temp, path);
}

// The write and unlink areas are left out, and the state and size files are subtracted in whole
// blocks. A missing state file throws, while a missing size file is tolerated because
// createRepoSize measures before it exists.
int64_t duRepoSize(const tolvkit::Path& target) {
  const tolvkit::Path data = Repository::getRepoPath(target);
  const std::set<std::string> excluded = {Repository::getRepoWritePath(target).posix_str(),
                                          Repository::getRepoUnlinkPath(target).posix_str()};
  const auto files = static_cast<int64_t>(du(data, &excluded));
  const auto state = static_cast<int64_t>(safeGetFileBlockSize(Repository::getRepoStatePath(target)));
  const auto size = static_cast<int64_t>(forceGetFileBlockSize(Repository::getRepoSizePath(target)));
  return files - state - size;
}

namespace {
// A tiny repository can measure below zero (file sizes less whole blocks): store 0 then.
uint64_t measured(const tolvkit::Path& target) {
  const int64_t size = duRepoSize(target);
  return size > 0 ? static_cast<uint64_t>(size) : 0;
}
}  // namespace

void createRepoSize(const tolvkit::Path& target) {
  write_repo_size(measured(target), 0, Repository::getRepoSizePath(target));
}

// A disk measurement cannot tell the compactable part, so the stored value is carried over.
void updateRepoSizeByDU(const tolvkit::Path& target) {
  const uint64_t compactable = loadRepoSize(target).second;
  update_repo_size(target, measured(target), compactable);
}

// With used 1000000, a file map of 8192 allocated bytes and a delta of 5000, the temporary file
// gets 996808. A negative result throws before tempPath is opened, so an existing file there stays
// as it was.
void writeRepoTempSize(const tolvkit::Path& target, const tolvkit::Path& tempPath, int64_t usedDelta,
                       int64_t compactableDelta) {
  const auto [used, compactable] = load_repo_size(Repository::getRepoSizePath(target), OpenAction::Control);
  const auto fileMap = static_cast<int64_t>(forceGetFileBlockSize(committedFileMap(target)));
  const auto [newUsed, newCompactable] = applyDeltas(used, compactable, usedDelta - fileMap, compactableDelta);
  write_repo_size(newUsed, newCompactable, tempPath);
}

// Starts from the temporary sizes, not the live ones. Continuing with 996808, a new file map of
// 20480 bytes and a delta of 7, used becomes 1017295. Call it once the new file map is in place,
// since its blocks are measured here.
void completeRepoSize(const tolvkit::Path& target, const tolvkit::Path& tempPath, int64_t usedDelta,
                      int64_t compactableDelta) {
  const auto [used, compactable] = load_repo_size(tempPath, OpenAction::Control);
  const auto fileMap = static_cast<int64_t>(forceGetFileBlockSize(committedFileMap(target)));
  const auto [newUsed, newCompactable] = applyDeltas(used, compactable, usedDelta + fileMap, compactableDelta);
  update_repo_size(target, newUsed, newCompactable);
}

void unlinkRepoTempSize(const tolvkit::Path& tempPath) {
  REPO_LOG_DEBUG("Safe unlink [%s]", tempPath.posix_str().c_str());
  safeUnlink(tempPath);
}

}  // namespace DedupEngine
