// Provisions an account of a test deployment of the backup service and takes it down:
// billing customer, object storage, storage target, repository, private keys. Requests
// go unsigned to the service's internal endpoints with the account header only.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <tolvkit/transfer_agent/restclient/auth_info.h>

namespace tolvkit {

struct TestStorageInfo {
  std::string projectId;      // "project_id"
  std::string containerName;  // "container_name"
  std::string cluster;        // "cluster"
};

class KorviTestAgent {
 public:
  KorviTestAgent() = delete;

  // POST / DELETE "/umbrixa/backup/internal/v1/test/billing/customer".
  static void createCustomer(const AuthInfo& auth);
  static void deleteCustomer(const AuthInfo& auth);
  // createCustomer, then POST "/umbrixa/backup/internal/v1/storage".
  static TestStorageInfo createStorage(const AuthInfo& auth);
  // DELETE "/umbrixa/backup/internal/v1/storage".
  static void deleteStorage(const AuthInfo& auth);
  // POST "/umbrixa/backup/internal/v1/storage/target": "id".
  static std::string createTarget(const AuthInfo& auth);
  // createStorage, createTarget, then POST "/umbrixa-proxy/backup/internal/v1/repo" with
  // the storage record: (project id, target id). Stops at the first failure and undoes
  // nothing.
  static std::pair<std::string, std::string> createRepo(const AuthInfo& auth);
  // DELETE "/umbrixa-proxy/backup/internal/v1/repo", then deleteStorage.
  static void deleteRepo(const AuthInfo& auth);
  // POST "/umbrixa/backup/internal/v1/test/gen-privatekey": ("key_id", "key") per element;
  // a reply that is not an array raises InvalidArgument "key list is not array".
  static std::vector<std::pair<uint64_t, std::string>> createPrivateKey(const AuthInfo& auth);
};

}  // namespace tolvkit
