#include <tolvkit/transfer_agent/batch_delete.h>

#include <list>
#include <map>
#include <memory>

#include <tolvkit/exception/classes.h>
#include <tolvkit/path/same_path.h>
#include <tolvkit/transfer_agent/file_info.h>
#include <tolvkit/transfer_agent/path_order.h>
#include <tolvkit/transfer_agent/transfer.h>
#include <tolvkit/transfer_agent/transfer_worker.h>

#include "object_path.h"

namespace tolvkit {

namespace {

constexpr size_t kNoDot = static_cast<size_t>(-1);

AuthInfo accountOnly(const std::string& accountId) { return AuthInfo(accountId, "", "", "", 3, 20); }

void queueDeletions(const std::vector<Path>& paths, TransferWorker& worker) {
  for (const Path& path : paths) worker.addJob(std::make_shared<TransferDeleteJob>(path));
}

}  // namespace

void batchDeleteObsoleteSwiftFile(const AuthInfo& auth, const std::vector<DeleteFileInfo>& files,
                                  TransferWorker& worker) {
  std::map<Path, uint64_t, PathElementLess> merged;
  for (const DeleteFileInfo& file : files) {
    auto [it, inserted] = merged.emplace(file.rpath, file.seqId);
    if (!inserted && it->second < file.seqId) it->second = file.seqId;
  }

  std::shared_ptr<TransferAgent> agent = TransferAgent::factory(auth);
  std::vector<Path> obsolete;
  std::list<FileInfo> listing;
  Path listedDir;
  bool listed = false;
  for (const auto& [rpath, seqId] : merged) {
    Path full(auth.accountId);
    full.join(rpath);
    const Path dir = full.dirname();
    const std::string base = full.basename().posix_str();
    if (base.empty() || !transfer_detail::isPlainRelativePath(rpath)) {
      TOLV_THROW(exception::InvalidArgument, "remoteRFileName [%s] is invalid", rpath.posix_str().c_str());
    }
    if (!listed || !isSamePath(dir, listedDir)) {
      listing = agent->listDir(dir);
      listedDir = dir;
      listed = true;
    }
    for (const FileInfo& entry : listing) {
      if (!entry.isRegType()) continue;
      const std::string name = entry.getRpath().posix_str();
      const auto [dot, id] = getSequenceId(name);
      if (dot == kNoDot || id >= seqId || dot != base.size() || name.compare(0, base.size(), base) != 0) continue;
      Path target(dir);
      obsolete.push_back(target.join(name));
    }
  }
  listing.clear();
  agent.reset();
  queueDeletions(obsolete, worker);
}

void batchDeleteSwiftFolder(const AuthInfo& auth, const Path& remoteDirPath, TransferWorker& worker) {
  std::shared_ptr<TransferAgent> agent = TransferAgent::factory(auth);
  if (remoteDirPath.posix_str().empty() || !transfer_detail::isPlainRelativePath(remoteDirPath)) {
    TOLV_THROW(exception::InvalidArgument, "remoteDirPath [%s] is invalid", remoteDirPath.posix_str().c_str());
  }
  Path full(auth.accountId);
  full.join(remoteDirPath);
  const std::list<FileInfo> listing = agent->listDir(full);
  agent.reset();

  std::vector<Path> numbered;
  for (const FileInfo& entry : listing) {
    const Path name = entry.getRpath();
    if (entry.isDirType()) {
      Path sub(remoteDirPath);
      batchDeleteSwiftFolder(auth, sub.join(name), worker);
    } else if (getSequenceId(name.posix_str()).first != kNoDot) {
      Path target(full);
      numbered.push_back(target.join(name));
    }
  }
  queueDeletions(numbered, worker);
}

void batchDeleteObsoleteSwiftFile(const std::string& accountId, const std::vector<DeleteFileInfo>& files,
                                  TransferWorker& worker) {
  batchDeleteObsoleteSwiftFile(accountOnly(accountId), files, worker);
}

void batchDeleteSwiftFolder(const std::string& accountId, const Path& remoteDirPath, TransferWorker& worker) {
  batchDeleteSwiftFolder(accountOnly(accountId), remoteDirPath, worker);
}

}  // namespace tolvkit
