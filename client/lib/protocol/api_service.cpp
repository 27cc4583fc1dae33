/*
 * Builds the service URLs and the plug-in chain, and turns an operation with its parameters into
 * an HTTP request. prepareUrlInfo and prepareRequestService produce what APIService::initialize
 * takes over; after that the send methods fill a request and pass it through __send, which maps
 * transport failures to exceptions. The URLs are shared state under urlLock_: sends hold it
 * shared, apart from DownloadLinkedFile and sendExclusive, while zone and URL changes take it
 * exclusively and so wait for running sends. The closing functions export the URLs to the process
 * environment and sort exceptions for retry.
 */
#include <unistd.h>

#include <json/value.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <string>

#include <tolvkit/config/config.h>
#include <tolvkit/config/process_env.h>
#include <tolvkit/env/env.h>
#include <tolvkit/log/log.h>

#include <korvi-daemon/cache/store.h>
#include <korvi-daemon/protocol/api_plugins.h>
#include <korvi-daemon/protocol/api_service.h>
#include <korvi-daemon/protocol/http_sender.h>
#include <korvi-daemon/protocol/request_service.h>
#include <korvi-daemon/utility/utility.h>

namespace Korvi {

namespace {

struct SiteDomains {
  const char* api;     // host part after the zone in the three base URLs
  const char* portal;  // host part after the zone in sub-service URLs
  const char* marker;  // what identifies the site in a backup base URL; null for production
};

constexpr SiteDomains kProduction{".korvi.example", ".korvi-portal.example", nullptr};
constexpr SiteDomains kStaging{".staging.korvi.example", ".staging.korvi-portal.example", ".staging.korvi."};
constexpr SiteDomains kDev{".dev.korvi.example", ".dev.korvi-portal.example", ".dev.korvi."};

const SiteDomains& domainsOf(Site site) {
  switch (site) {
    case Site::Staging: return kStaging;
    case Site::Dev: return kDev;
    case Site::Production: break;
  }
  return kProduction;
}

std::string getValidZone(const std::string& zone) {
  std::string lower = zone;
  // The parameter is unsigned char because std::tolower is undefined for negative values, which a
  // plain char above 127 can be.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // A zone outside REGION_LIST silently becomes us, so callers get a usable host name and no
  // error.
  return REGION_LIST.count(lower) ? lower : "us";
}

std::string replaced(const std::string& text, const std::string& pattern, const std::string& replacement) {
  std::string out;
  (void)AgentBackup::replace(text, pattern, replacement, out);
  return out;
}

// A missing parameter gives an empty string, because jsoncpp turns null into "". An array or
// object as the value makes asString throw.
std::string textOf(const Json::Value& params, const char* name) { return params[name].asString(); }

// A missing device id goes out as 0.
std::string deviceIdOf(const Json::Value& params) {
  const Json::Value& id = params["device_id"];
  return id.isNull() ? "0" : id.asString();
}

// Accepts null, a numeric 0 and the text "0" as not given. An empty string does not count as
// absent.
bool absentOrZero(const Json::Value& value) {
  if (value.isNull()) return true;
  if (value.isNumeric()) return value.asDouble() == 0;
  return value.asString() == "0";
}

}  // namespace

Site getSiteFromConfig(const std::string& configPath) {
  // A missing file, a missing entry and an unknown or differently cased value such as "Staging"
  // all end in Production.
  if (::access(configPath.c_str(), F_OK) != 0) return Site::Production;
  Config config(configPath);
  const std::string site = config["server_site"];
  if (site == "staging") return Site::Staging;
  if (site == "dev") return Site::Dev;
  return Site::Production;
}

UrlInfo prepareUrlInfo(Site site, const std::string& zone) {
  const std::string backup = "https://backup." + getValidZone(zone) + domainsOf(site).api;
  return UrlInfo{backup, replaced(backup, "backup", "auth"), replaced(backup, "backup", "encryption-key")};
}

// The order of the add calls matters. Headers are set before SignedHeaderPlugin, which covers
// them. LoggingPlugin and DebugPlugin stand before ErrorHandlePlugin, so an error reply is written
// out before it is raised, and GetAuthTokenPlugin comes after it, so a refused reply yields no
// session. The caller owns the returned service and normally hands it to initialize.
Http::RequestService* prepareRequestService(Http::Sender* sender, APIUser user) {
  auto service = std::make_unique<Http::RequestService>(sender);
  auto add = [&service](KorviBasePlugin* plugin, std::initializer_list<API> ignored = {}) {
    for (const API api : ignored) plugin->addIgnoredAPI(api);
    service->addPlugin(plugin);
  };
  add(new ProxyPlugin);
  add(new HostNameHeaderPlugin);
  if (user == APIUser::Agent) {
    // CreateDevice is the call that yields the device id and token, so it goes out without them.
    add(new AgentTokenPlugin, {API::CreateDevice});
    add(new AgentDeviceIDPlugin, {API::CreateDevice});
  }
  add(new IpPlugin);
  add(new AgentVersionPlugin);
  add(new UserAgentPlugin);
  add(new TimeStampPlugin);
  add(new PayloadHashPlugin);
  add(new LoggingPlugin);
  // Auth and GetTokens serve to obtain a session, so no stored one is attached to them.
  add(new AccessTokenPlugin, {API::Auth, API::GetTokens});
  add(new DebugPlugin);
  add(new ErrorHandlePlugin);
  add(new SignedHeaderPlugin, {API::Auth});
  add(new GetAuthTokenPlugin);
  return service.release();
}

APIService* APIService::getInstance() {
  static APIService instance;
  return &instance;
}

APIService::APIService() = default;

APIService::~APIService() = default;

// Takes ownership of service and lets go of an earlier one. The exclusive lock makes this wait
// until sends holding the lock are done.
void APIService::initialize(Http::RequestService* service, const UrlInfo& urls) {
  std::unique_lock lock(urlLock_);
  requestService_.reset(service);
  urlInfo_ = urls;
  std::string authFork = "0";
  (void)Cache::KVService::getInstance().get(Cache::KVService::KEY_AUTH_FORK, authFork);
  // Scope mode needs exactly "1" in the store; the result of get is dropped, and authFork starts
  // as "0".
  scopeAPI_.store(authFork == "1");
}

void APIService::send(Http::Request& request, Http::Response& response) {
  std::shared_lock lock(urlLock_);
  __send(request, response);
}

// Waits for running locked sends and holds new ones back until this one returns, so no zone or URL
// change happens meanwhile either.
void APIService::sendExclusive(Http::Request& request, Http::Response& response) {
  std::unique_lock lock(urlLock_);
  __send(request, response);
}

// Expects the caller to have settled the locking. The scope prefix is written into the caller's
// request, so the exceptions below describe the prefixed path; an empty path, as for DownloadFile,
// stays empty.
void APIService::__send(Http::Request& request, Http::Response& response) {
  if (scopeAPI_.load() && !request.path.empty()) request.path = "/scope" + request.path;
  std::string errorText;
  // Without initialize the result is -1, which ends as a ConnectionError below, so callers handle
  // that case like a failed connection.
  const int result = requestService_ ? requestService_->send(request, response, &errorText) : -1;
  if (!requestService_) errorText = "the API service is not initialized";
  if (result >= 0) return;
  TOLV_LOG_ERROR("failed to send request: %s", errorText.c_str());
  // Only transport results are sorted here. A refusal by status, such as 403, is raised inside the
  // chain and passes through this method.
  switch (result) {
    case -3: throw Http::OperationTimedout(jsonify(request), "%s", "operation timedout");
    case -2: throw Http::VerifyPeerCertificate(jsonify(request), "%s", "verify peer certificate failed");
    default: throw Http::ConnectionError(jsonify(request), "%s", "http request failed");
  }
}

void APIService::sendLocked(API api, const Json::Value& params, const Json::Value& body, Json::Value& reply) {
  std::shared_lock lock(urlLock_, std::defer_lock);
  // The shared lock is held through the whole transfer, so updateZone waits for a long upload.
  // Leaving DownloadLinkedFile out keeps such a download from blocking it.
  if (api != API::DownloadLinkedFile) lock.lock();
  Http::Response response;
  Http::Request request;
  switch (api) {
    // Storage transfers bring their full URL in the parameters, so the zone's URLs are not used
    // for them.
    case API::DownloadFile:
      request.base_url = textOf(params, "base_url");
      request.method = Http::Method::GET;
      request.download_location = textOf(params, "download_location");
      break;
    case API::UploadFile:
      request.base_url = textOf(params, "base_url");
      request.path = textOf(params, "path");
      request.upload_file = textOf(params, "upload_file");
      request.method = Http::Method::PUT;
      request.headers["X-Auth-Token"] = textOf(params, "swift_token");
      break;
    // The link service's URL is fixed, and that operation runs without the lock.
    case API::DownloadLinkedFile: request = RequestFactory::create(UrlInfo(), api); break;
    default: request = RequestFactory::create(urlInfo_, api); break;
  }
  // The factory's path may hold placeholders such as :deviceId; this switch fills them in and adds
  // what the operation needs as query or header.
  switch (api) {
    case API::UpdateDevice:
    case API::ReportProgress:
    case API::GetBackupPolicy:
    case API::AuthFork: request.path = replaced(request.path, ":deviceId", deviceIdOf(params)); break;
    case API::GetRunningTasks:
    case API::GetBaseObject: request.queries.emplace_back("device_id", deviceIdOf(params)); break;
    case API::GetRunningTaskResult:
      request.path = replaced(request.path, ":resultId", textOf(params, "result_id"));
      // Ids that are absent or 0 are left out: device_id 0 with version_id "12" sends only
      // version_id=12.
      if (!absentOrZero(params["device_id"])) request.queries.emplace_back("device_id", textOf(params, "device_id"));
      if (!absentOrZero(params["version_id"])) {
        request.queries.emplace_back("version_id", textOf(params, "version_id"));
      }
      break;
    case API::PullEvents:
      request.headers["XAgentMacAddress"] = textOf(params, "mac_address");
      request.headers["XAgentBiosUuid"] = textOf(params, "bios_uuid");
      request.headers["XAgentDiskUuid"] = textOf(params, "disk_uuid");
      break;
    case API::GetRestoreDevices:
      request.path = replaced(request.path, ":platformType", textOf(params, "platform_type"));
      break;
    case API::Logout: request.queries.emplace_back("redirect_url", urlInfo_.baseUrl); break;
    case API::GetUpgradeInfo: {
      const Json::Value& platform = params["platform_type"];
      request.queries.emplace_back("platform_type", platform.isNull() ? "0" : platform.asString());
      request.queries.emplace_back("os_version", textOf(params, "os_version"));
      break;
    }
    case API::PreviewBackupPolicy:
      for (const char* name : {"device_uuid", "os_version", "platform_type"}) {
        request.queries.emplace_back(name, textOf(params, name));
      }
      break;
    case API::Auth:
      for (const char* name : {"redirect_url", "access_token_method", "show_success_page", "prompt"}) {
        request.queries.emplace_back(name, textOf(params, name));
      }
      request.headers["X-Korvi-Public-Key"] = textOf(params, "public_key");
      request.headers["X-Korvi-Host-Name"] = textOf(params, "device_name");
      request.headers["X-Korvi-Device-Name"] = textOf(params, "device_name");
      break;
    case API::GetTokens: request.headers["X-Korvi-Token"] = textOf(params, "token"); break;
    case API::DownloadLinkedFile: request.download_location = textOf(params, "download_location"); break;
    default: break;
  }
  // Both operations carry their input in queries and headers, so a body passed by the caller is
  // dropped.
  if (api != API::Auth && api != API::GetTokens) request.payload = body;
  __send(request, response);
  // Reached only when __send did not throw, so after a failure the caller's reply is unchanged.
  reply = response.data;
}

std::string APIService::zoneOf(const std::string& baseUrl) {
  const size_t first = baseUrl.find('.');
  if (first == std::string::npos) return "";
  const size_t second = baseUrl.find('.', first + 1);
  if (second == std::string::npos) return "";
  return baseUrl.substr(first + 1, second - first - 1);
}

std::string APIService::getZone() const {
  std::shared_lock lock(urlLock_);
  return zoneOf(urlInfo_.baseUrl);
}

std::string APIService::getBaseUrl() const {
  std::shared_lock lock(urlLock_);
  return urlInfo_.baseUrl;
}

std::string APIService::getEncryptionKeyUrl() const {
  std::shared_lock lock(urlLock_);
  return urlInfo_.encryptionKeyUrl;
}

std::string APIService::getKorviDomainUrl(const std::string& prefix) const {
  std::shared_lock lock(urlLock_);
  const std::string& base = urlInfo_.baseUrl;
  // The production marker is null and must not reach find, so production is what remains when
  // neither other marker matches.
  const SiteDomains& site = base.find(kDev.marker) != std::string::npos       ? kDev
                            : base.find(kStaging.marker) != std::string::npos ? kStaging
                                                                              : kProduction;
  return "https://" + prefix + ".backup." + zoneOf(base) + site.portal;
}

// Must not be called from within a send on the same thread, which already holds the lock shared.
// All three URLs change under one exclusive lock, so a locked send sees either the old zone or the
// new one.
void APIService::updateZone(const std::string& zone) {
  const std::string next = getValidZone(zone);
  std::unique_lock lock(urlLock_);
  const std::string current = zoneOf(urlInfo_.baseUrl);
  if (current.empty()) {
    // Replacing "" would put the zone in front of each URL.
    TOLV_LOG_ERROR("update zone: no zone in %s, URLs kept", urlInfo_.baseUrl.c_str());
    return;
  }
  urlInfo_.baseUrl = replaced(urlInfo_.baseUrl, current, next);
  urlInfo_.authUrl = replaced(urlInfo_.authUrl, current, next);
  urlInfo_.encryptionKeyUrl = replaced(urlInfo_.encryptionKeyUrl, current, next);
  TOLV_LOG_INFO("update zone: %s, %s, %s", urlInfo_.baseUrl.c_str(), urlInfo_.authUrl.c_str(),
                urlInfo_.encryptionKeyUrl.c_str());
}

// The URLs are taken as given, with no zone check; the plug-in chain and the scope flag stay as
// they are.
void APIService::updateBaseUrl(const UrlInfo& urls) {
  std::unique_lock lock(urlLock_);
  urlInfo_ = urls;
  TOLV_LOG_INFO("update base url to: %s, %s, %s", urlInfo_.baseUrl.c_str(), urlInfo_.authUrl.c_str(),
                urlInfo_.encryptionKeyUrl.c_str());
}

namespace {

bool nameIn(const Http::Exception& e, std::initializer_list<const char*> names) {
  const std::string name = e.getExceptionName();
  return std::any_of(names.begin(), names.end(), [&name](const char* n) { return name == n; });
}

}  // namespace

// Copies the current URLs into the process environment. updateZone and updateBaseUrl do not do
// this themselves, so the variables keep the old values until this runs again.
void shareServiceUrls(const APIService& service) {
  Config config(tolvkit::getConfigPath().posix_str());
  const auto share = [&config](const char* key, const char* name, const std::string& url) {
    // A URL set in the config has priority, so sharing applies only where the key is empty.
    if (config[key].empty()) {
      tolvkit::setProcessEnv(name, url);
    } else {
      tolvkit::clearProcessEnv(name);  // an earlier share would shadow the configured URL
    }
  };
  share("pellvault_url", "KORVISERVICE_URL", service.getBaseUrl());
  share("korvi_key_service_url", "KORVI_KEY_SERVICE_URL", service.getEncryptionKeyUrl());
}

// Server-side failures and lost connections may pass with time. This list and the next are not
// complements: VerifyPeerCertificate is in neither, so both functions return false for it and the
// caller has to decide.
bool httpExceptionShouldRetry(const Http::Exception& e) {
  return nameIn(e, {"Korvi::Http::InternalServerError", "Korvi::Http::BadGateway", "Korvi::Http::ServiceUnavailable",
                    "Korvi::Http::GatewayTimeout", "Korvi::Http::ConnectionError", "Korvi::Http::OperationTimedout"});
}

// The names are compared as full text, so a new exception class counts here only once its exact
// name is listed.
bool httpExceptionShouldNotRetry(const Http::Exception& e) {
  return nameIn(
      e, {"Korvi::Http::BadRequest", "Korvi::Http::Unauthorized", "Korvi::Http::Forbidden", "Korvi::Http::NotFound",
          "Korvi::Http::MethodNotAllow", "Korvi::Http::Conflict", "Korvi::Http::NotImplement"});
}

}  // namespace Korvi
