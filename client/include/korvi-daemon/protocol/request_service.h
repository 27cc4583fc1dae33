// The request service: one sender and an ordered chain of plug-ins that prepare each request
// before it goes out and read each reply after it is in.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <korvi-daemon/protocol/api.h>
#include <korvi-daemon/protocol/http_types.h>

namespace Korvi::Http {

class Sender;

// One step of the chain. A negative result from either hook stops the send.
class RequestServicePlugin {
 public:
  virtual ~RequestServicePlugin();
  // May change the request (headers, proxy settings). Default: 0.
  virtual int beforeSend(Request& request);
  // Default: 0.
  virtual int afterSend(const Request& request, const Response& response);
};

// Holds no lock: the chain is complete before the first send and plug-ins keep no per-request
// state, so several threads may send at once when the sender and the plug-ins allow it.
class RequestService {
 public:
  // Takes ownership of `sender`; a null sender makes every send fail.
  explicit RequestService(Sender* sender);
  ~RequestService();
  RequestService(const RequestService&) = delete;
  RequestService& operator=(const RequestService&) = delete;

  // Takes ownership of `plugin` (not null) and appends it to the chain. Before the first send only.
  void addPlugin(RequestServicePlugin* plugin);

  // Runs every before-send hook in order, the sender's exchange, then every after-send hook in
  // order. 0 when all passed; -1 without a sender or when a hook returns a negative value (the rest
  // of the chain is skipped); the sender's -1, -2 or -3 unchanged, with no after-send hook run.
  // A reply body that was not JSON (-4), or reply data that is neither an object, an array nor
  // null, becomes {"error_desc": <text>} and the after-send hooks still run. `errorText` must not
  // be null. Exceptions from plug-ins pass through unchanged.
  int send(Request& request, Response& response, std::string* errorText);

 private:
  std::vector<std::unique_ptr<RequestServicePlugin>> plugins_;
  std::unique_ptr<Sender> sender_;
};

}  // namespace Korvi::Http

namespace Korvi {

// The base of the daemon's plug-ins: skips chosen operations, recognised by method and path.
// Its hooks always return 0; a concrete plug-in ends a send only by throwing.
class KorviBasePlugin : public Http::RequestServicePlugin {
 public:
  int beforeSend(Http::Request& request) override;
  int afterSend(const Http::Request& request, const Http::Response& response) override;

  // Before the first send only.
  void addIgnoredAPI(API api);
  // True when the request is one of the ignored operations: GetRunningTaskResult and
  // GetBackupPolicy by their path patterns with any number in place of the placeholder, every
  // other operation by its exact template path; methods must be equal.
  bool isIgnored(const Http::Request& request) const;

 protected:
  virtual void __beforeSend(Http::Request& request);
  virtual void __afterSend(const Http::Request& request, const Http::Response& response);

 private:
  std::vector<API> ignored_;
};

}  // namespace Korvi
