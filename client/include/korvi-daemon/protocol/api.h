// The cloud operations the daemon calls, and the table that turns each into the template of its
// request (base URL, path, method). This table is the one list of the daemon's REST endpoints.
#pragma once

#include <cstdint>
#include <string>

#include <korvi-daemon/protocol/http_types.h>

namespace Korvi {

// Stored and compared as integers; 1 and 8 name no operation, nor does any value above 38.
enum class API : int32_t {
  CreateDevice = 0,
  UpdateDevice = 2,
  GetRunningTasks = 3,
  GetRunningTaskResult = 4,
  PullEvents = 5,
  DeleteEvents = 6,
  GetBaseObject = 7,
  BackupStart = 9,
  BackupResume = 10,
  BackupFinish = 11,
  ReportProgress = 12,
  UpdateWebUiEvent = 13,
  UploadDeviceSpec = 14,
  UpdateTargetObject = 15,
  GetBackupPolicy = 16,
  UploadLog = 17,
  UploadResultDetail = 18,
  GetRestoreDevices = 19,
  GetRestoreInfo = 20,
  SearchVersions = 21,
  StartRestore = 22,
  FinishRestore = 23,
  Logout = 24,
  GetUpgradeInfo = 25,
  DownloadFile = 26,  // no template: the caller gives the whole URL
  UploadFile = 27,    // no template: the caller gives the whole URL
  GetBillingUserInfo = 28,
  GetAccounts = 29,
  GetUserRole = 30,
  GetSiteInfo = 31,
  PreviewBackupPolicy = 32,
  GetPublicKey = 33,
  GetUserInfo = 34,
  Auth = 35,
  GetTokens = 36,
  AuthFork = 37,
  DownloadLinkedFile = 38,
};

// The service's three base URLs for one site and zone.
struct UrlInfo {
  std::string baseUrl;           // backup service
  std::string authUrl;           // authentication service
  std::string encryptionKeyUrl;  // encryption-key service
};

class RequestFactory {
 public:
  // The template of `api`: base URL, path (placeholders such as ":deviceId" unreplaced) and
  // method; everything else at its default. A value without a template gives an empty GET.
  // Never fails; thread-safe.
  static Http::Request create(const UrlInfo& urls, API api);
};

}  // namespace Korvi
