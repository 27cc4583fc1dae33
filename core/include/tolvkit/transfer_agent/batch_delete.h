// Removal of sequence-numbered objects ("<base>.<id>") from the account's container
// without knowing their exact names: the folders are listed here, and one
// TransferDeleteJob per matching object goes to the caller's TransferWorker. Nothing is
// flushed: the caller flushes the worker to wait for the deletions and to learn of a
// failed one. An object already gone counts as deleted.
//
// The account's objects lie below a top folder named by the account id. Each call lists
// with an agent of its own (one storage-access fetch per call, per folder visited by
// batchDeleteSwiftFolder), built from the account record given.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <tolvkit/path/path.h>
#include <tolvkit/transfer_agent/restclient/auth_info.h>

namespace tolvkit {

class TransferWorker;

struct DeleteFileInfo {
  Path rpath;      // below the account's top folder, without the sequence suffix
  uint64_t seqId;  // versions with a smaller id are obsolete; all bits set: every version
};

// Queues every "<rpath>.<n>" with n below the entry's seqId (an rpath given twice counts
// once, with the larger id); only regular objects of exactly that base in the same
// folder. A path that is empty, ends in "/", is absolute or has a "." or ".." element
// raises InvalidArgument "remoteRFileName [<path>] is invalid". The folders are listed
// before anything is queued, so a failed listing queues nothing.
void batchDeleteObsoleteSwiftFile(const AuthInfo& auth, const std::vector<DeleteFileInfo>& files,
                                  TransferWorker& worker);
// Queues every sequence-numbered object of the folder and, first, of all its sub-folders;
// objects without a sequence suffix stay. An empty, absolute or "."/".." path raises
// InvalidArgument "remoteDirPath [<path>] is invalid".
void batchDeleteSwiftFolder(const AuthInfo& auth, const Path& remoteDirPath, TransferWorker& worker);

// The same for an account record holding only the id (flags 3, retry limit 20). Its
// storage-access request goes out unsigned and without a session, which the backup
// service refuses: use the AuthInfo forms.
void batchDeleteObsoleteSwiftFile(const std::string& accountId, const std::vector<DeleteFileInfo>& files,
                                  TransferWorker& worker);
void batchDeleteSwiftFolder(const std::string& accountId, const Path& remoteDirPath, TransferWorker& worker);

}  // namespace tolvkit
