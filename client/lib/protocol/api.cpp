#include <korvi-daemon/protocol/api.h>

namespace Korvi {

namespace {

enum class Host { Backup, Auth, EncryptionKey, LinkService };

struct Endpoint {
  API api;
  Http::Method method;
  Host host;
  const char* path;
};

// The outside vendor's download-link service; nothing sends this operation today.
constexpr const char* kLinkServiceUrl = "https://go.korvi-links.example";

constexpr Endpoint kEndpoints[] = {
    {API::CreateDevice, Http::Method::POST, Host::Backup, "/agent-backup/v1/device"},
    {API::UpdateDevice, Http::Method::PATCH, Host::Backup, "/agent-backup/v1/device/:deviceId"},
    {API::GetRunningTasks, Http::Method::GET, Host::Backup, "/agent-backup/v1/agent/running-task"},
    {API::GetRunningTaskResult, Http::Method::GET, Host::Backup,
     "/agent-backup/v1/agent/running-task/result/:resultId"},
    {API::PullEvents, Http::Method::POST, Host::Backup, "/agent-backup/v2/event"},
    {API::DeleteEvents, Http::Method::DELETE, Host::Backup, "/agent-backup/v1/event"},
    {API::GetBaseObject, Http::Method::GET, Host::Backup, "/agent-backup/v1/backup/base-object"},
    {API::BackupStart, Http::Method::POST, Host::Backup, "/agent-backup/v1/backup/start"},
    {API::BackupResume, Http::Method::POST, Host::Backup, "/agent-backup/v1/backup/resume"},
    {API::BackupFinish, Http::Method::POST, Host::Backup, "/agent-backup/v1/backup/finish"},
    {API::ReportProgress, Http::Method::POST, Host::Backup, "/agent-backup/v1/device/:deviceId/progress"},
    {API::UpdateWebUiEvent, Http::Method::PATCH, Host::Backup, "/agent-backup/v1/event/web-ui"},
    {API::UploadDeviceSpec, Http::Method::POST, Host::Backup, "/agent-backup/v1/agent/device-spec"},
    {API::UpdateTargetObject, Http::Method::PATCH, Host::Backup, "/agent-backup/v1/agent/target-object"},
    {API::GetBackupPolicy, Http::Method::GET, Host::Backup, "/agent-backup/v1/device/:deviceId/backup-policy"},
    {API::UploadLog, Http::Method::POST, Host::Backup, "/agent-backup/v1/log"},
    {API::UploadResultDetail, Http::Method::POST, Host::Backup, "/agent-backup/v1/result-detail"},
    {API::GetRestoreDevices, Http::Method::GET, Host::Backup, "/image-restore/v1/device/:platformType"},
    {API::GetRestoreInfo, Http::Method::GET, Host::Backup, "/image-restore/v1/info"},
    {API::SearchVersions, Http::Method::POST, Host::Backup, "/agent-backup/v1/version/search"},
    {API::StartRestore, Http::Method::POST, Host::Backup, "/image-restore/v1/restore"},
    {API::FinishRestore, Http::Method::POST, Host::Backup, "/image-restore/v1/restore/finish"},
    {API::Logout, Http::Method::POST, Host::Auth, "/api/v1/logout"},
    {API::GetUpgradeInfo, Http::Method::GET, Host::Backup, "/agent-api/v1/upgrade-info"},
    {API::GetBillingUserInfo, Http::Method::GET, Host::Backup, "/billing/v1/user/info"},
    {API::GetAccounts, Http::Method::GET, Host::EncryptionKey, "/api/v1/accounts"},
    {API::GetUserRole, Http::Method::GET, Host::Backup, "/agent-backup/v1/user/korvi-user/role"},
    {API::GetSiteInfo, Http::Method::GET, Host::Backup, "/billing/v2/user/site-info"},
    {API::PreviewBackupPolicy, Http::Method::GET, Host::Backup, "/agent-backup/v1/backup-policy/preview"},
    {API::GetPublicKey, Http::Method::GET, Host::Backup, "/umbrixa/backup/v1/key/publickey"},
    {API::GetUserInfo, Http::Method::GET, Host::Backup, "/agent-backup/v1/user/info"},
    {API::Auth, Http::Method::GET, Host::Auth, "/api/v2/auth"},
    {API::GetTokens, Http::Method::GET, Host::Auth, "/api/v1/tokens"},
    {API::AuthFork, Http::Method::POST, Host::Backup, "/agent-backup/v1/device/:deviceId/authfork"},
    {API::DownloadLinkedFile, Http::Method::GET, Host::LinkService, "/fwlink/?linkid=873065"},
};

const std::string& baseUrlOf(const UrlInfo& urls, Host host) {
  static const std::string kLinkService = kLinkServiceUrl;
  switch (host) {
    case Host::Backup: return urls.baseUrl;
    case Host::Auth: return urls.authUrl;
    case Host::EncryptionKey: return urls.encryptionKeyUrl;
    case Host::LinkService: break;
  }
  return kLinkService;
}

}  // namespace

Http::Request RequestFactory::create(const UrlInfo& urls, API api) {
  Http::Request request;
  request.method = Http::Method::GET;
  for (const Endpoint& endpoint : kEndpoints) {
    if (endpoint.api != api) continue;
    request.method = endpoint.method;
    request.base_url = baseUrlOf(urls, endpoint.host);
    request.path = endpoint.path;
    break;
  }
  return request;
}

}  // namespace Korvi
