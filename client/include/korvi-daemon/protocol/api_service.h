// The daemon's one door to the cloud REST API: the facade that holds the request service and the
// service's base URLs for the configured site and zone, its typed operations and the retry rules.
//
// Thread-safety: any number of threads may send at once; each exchange holds the facade's lock
// shared (network time included), and the URL changes (updateZone, updateBaseUrl) hold it
// exclusively, so they wait for sends in flight and no send sees a half-changed set of URLs.
// initialize runs once before any thread sends.
#pragma once

#include <atomic>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_set>

#include <json/value.h>

#include <korvi-daemon/protocol/api.h>
#include <korvi-daemon/protocol/api_errors.h>

namespace Korvi::Http {
class RequestService;
class Sender;
}  // namespace Korvi::Http

namespace Korvi {

enum class Site : int { Production = 0, Staging = 1, Dev = 2 };

// Whom a request service is built for: the daemon itself (Agent) adds the agent token and device id.
enum class APIUser : int { Agent = 0, Other = 1 };

// The valid zone names.
inline const std::unordered_set<std::string> REGION_LIST = {"us", "eu", "tw"};

// "server_site" of the key=value configuration file: "staging", "dev", else Production (also for a
// missing file or key).
Site getSiteFromConfig(const std::string& configPath);
// "https://backup.<zone><API domain>" and its "auth" and "encryption-key" forms; a zone outside
// REGION_LIST (compared in lower case) becomes "us".
UrlInfo prepareUrlInfo(Site site, const std::string& zone);
// A new request service over `sender` (taking it) with the chain of plug-ins in their fixed order;
// the caller owns the result.
Http::RequestService* prepareRequestService(Http::Sender* sender, APIUser user);

class APIService {
 public:
  static APIService* getInstance();

  APIService();
  ~APIService();
  APIService(const APIService&) = delete;
  APIService& operator=(const APIService&) = delete;

  // Takes `service` (destroying the one held), copies the URLs and sets the scope flag from settings
  // "auth_fork" == "1".
  void initialize(Http::RequestService* service, const UrlInfo& urls);

  // One exchange of a request built by the caller. Transport failures throw ConnectionError (also
  // before initialize), OperationTimedout or VerifyPeerCertificate; error replies throw what the
  // chain maps them to.
  void send(Http::Request& request, Http::Response& response);
  // The same, excluding every other send and URL change for its whole duration.
  void sendExclusive(Http::Request& request, Http::Response& response);

  // The typed operation of `api`: builds its request from `params` (member names as the operation
  // reads them; must be an object or null, else the JSON library throws before anything is sent)
  // and `body`, sends it and copies the reply's data into `reply` (untouched when it throws).
  template <API api>
  void send(const Json::Value& params, const Json::Value& body, Json::Value& reply);
  template <API api>
  void send(const Json::Value& body, Json::Value& reply) {
    send<api>(Json::Value(), body, reply);
  }

  // The zone part of the backup base URL (between its first two dots); "" when there is none.
  std::string getZone() const;
  std::string getBaseUrl() const;
  std::string getEncryptionKeyUrl() const;
  // "https://<prefix>.backup.<zone>" and the portal domain of the backup base URL's site.
  std::string getKorviDomainUrl(const std::string& prefix) const;

  void setScopeAPI(bool on) { scopeAPI_.store(on); }
  bool scopeAPI() const { return scopeAPI_.load(); }

  // Moves the three base URLs to `zone` (validated as prepareUrlInfo does). Without a current zone
  // the URLs are kept and the refusal logged.
  void updateZone(const std::string& zone);
  void updateBaseUrl(const UrlInfo& urls);

 private:
  void sendLocked(API api, const Json::Value& params, const Json::Value& body, Json::Value& reply);
  void __send(Http::Request& request, Http::Response& response);
  static std::string zoneOf(const std::string& baseUrl);

  std::unique_ptr<Http::RequestService> requestService_;
  mutable std::shared_mutex urlLock_;
  UrlInfo urlInfo_;  // guarded by urlLock_
  std::atomic<bool> scopeAPI_{false};
};

template <API api>
void APIService::send(const Json::Value& params, const Json::Value& body, Json::Value& reply) {
  sendLocked(api, params, body, reply);
}

// Hands the engine's service agents and the children started from now on (core's getKorviServiceUrl and
// getKorviKeyServiceUrl, through the process's environment settings) the backup and encryption-key base URLs of
// `service`, except a URL the agent configuration sets itself ("pellvault_url", "korvi_key_service_url" in
// config.txt), which stays theirs. Thread-safe.
void shareServiceUrls(const APIService& service);

// True for the classes worth another attempt: 500, 502, 503, 504, ConnectionError, OperationTimedout
// (by exact class name).
bool httpExceptionShouldRetry(const Http::Exception& e);
// True for the classes no retry can mend: 400, 401, 403, 404, 405, 409, 501.
bool httpExceptionShouldNotRetry(const Http::Exception& e);

// Sends `api` up to `attempts` times (at least once) while it fails with a retryable HTTP error,
// without pausing; any other exception leaves at once, the last one when the attempts run out.
template <API api>
void sendRetry(const Json::Value& params, const Json::Value& body, Json::Value& reply, int attempts) {
  for (;;) {
    try {
      APIService::getInstance()->send<api>(params, body, reply);
      return;
    } catch (const Http::Exception& e) {
      if (!httpExceptionShouldRetry(e) || --attempts <= 0) throw;
    }
  }
}
template <API api>
void sendRetry(const Json::Value& body, Json::Value& reply, int attempts) {
  sendRetry<api>(Json::Value(), body, reply, attempts);
}

}  // namespace Korvi
