// The local cloud stand-in (testing/cloud-standin) as a real child process for one
// test: the backup service's calls, a Swift object store, scripted faults and a request
// log, served over HTTPS on an ephemeral loopback port with a CA made for this instance.
//
//   tolvkit::testing::CloudStandin cloud;
//   RestClient::Connection conn(cloud.baseUrl());
//   conn.SetCAInfoFilePath(cloud.caFile());
//   cloud.script(rule("GET", "/echo", 503));          // see testing/cloud-standin/README.md
//   ... send requests ...
//   Json::Value log = cloud.log();                    // what the server received
//
// The child ends with the object (and when the test process dies: it watches its
// standard input). Failures of the helper itself raise std::runtime_error.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <json/value.h>

#include <tolvkit/testing/temp_dir.h>

namespace tolvkit::testing {

class CloudStandin {
 public:
  struct Options {
    // HTTPS with a fresh CA and server certificate; false serves plain HTTP.
    bool tls = true;
    // Names or IP addresses the server certificate is issued for; empty means
    // 127.0.0.1 and localhost.
    std::vector<std::string> certHosts;
    // PEM public keys whose request signatures the service calls accept.
    std::vector<std::string> publicKeys;
    // Where the stored objects' bodies go: a fresh folder below it, removed with the instance;
    // empty: the instance's own temporary folder. A benchmark names one on another file system
    // than the client's, whose syncs would otherwise write the stand-in's objects out too.
    std::string objectsParent;
    // Where the account's real RSA keys (setting "key_password") are kept for later instances:
    // unset, one folder of the build tree that every instance shares (a 4096-bit key costs a
    // second or more of processor time); "" makes them afresh for this instance.
    std::optional<std::string> keyFolder;
    // A folder (made when missing, left in place) that holds the stored objects and what the instance knows
    // (the index of the objects, the services' memory of tasks, streams, devices, sessions, the account, the
    // settings) for a later instance on it, which takes them over; the request log and the scripted rules are
    // not kept. The state is saved about a second after requests change it and once more when the instance
    // stops. Takes the place of objectsParent.
    std::string keptFolder;
  };

  CloudStandin();
  explicit CloudStandin(const Options& options);
  ~CloudStandin();
  CloudStandin(const CloudStandin&) = delete;
  CloudStandin& operator=(const CloudStandin&) = delete;

  int port() const { return port_; }
  // "https://127.0.0.1:<port>" ("http://..." without TLS), no trailing "/".
  std::string baseUrl() const;
  // A libcurl connect-to entry (CURLOPT_CONNECT_TO) that sends "<host>:<port>" here, so that a
  // client reaches this instance under a host name its certificate names (Options::certHosts).
  std::string connectTo(const std::string& host, int port = 443) const;
  // The CA certificate file that signed the server certificate; empty without TLS.
  std::string caFile() const;
  // The folder holding the bodies of the stored objects, one file each (removed with the object); the kept
  // folder when the options named one.
  std::string dataFolder() const;

  // Appends one fault rule (a JSON object, or an array of them) and returns the id of
  // the first. Rules fire in the order given; see the README for matching and actions.
  std::string script(const Json::Value& rule);
  // The rules with their "hits" and "remaining" counts.
  Json::Value scriptState() const;
  void clearScript();
  // Lets the replies held by a rule with "hold": true go (and those it matches later).
  void release(const std::string& ruleId);

  // Merges settings (account_id, container, token_ttl, listing_page_size,
  // date_skew_seconds, storage_token_override); returns all settings.
  Json::Value configure(const Json::Value& settings);
  void addPublicKey(const std::string& pem);
  // Every storage token issued so far stops working (replies 401).
  void expireTokens();

  // The log holds the newest requests only: at most 10000 records whose bodies come to at most 32 MiB (settings
  // "log_records" and "log_body_bytes"; the newest request is always there), so that an instance left up for days
  // stays the same size. Older records are dropped; logTotals() counts them, and requests() and logSince() say when
  // they miss one.
  //
  // Every logged request the log holds, in arrival order: method, target, path, query, query_params,
  // headers ([[name, value], ...]), body_length, body, signature ("absent", "valid",
  // "invalid"), signature_detail, status, fault (rule id or null), seq, time.
  Json::Value log() const;
  // log() without each record's body: what a sum over many uploads reads, about a few hundred bytes per request
  // where the bodies' first 64 KiB would take several times that each as JSON.
  Json::Value logWithoutBodies() const;
  // Every logged request whose path (without query) equals `path`: what a count of them reads. std::runtime_error
  // when the log dropped any request since it was last cleared.
  std::vector<Json::Value> requests(const std::string& path) const;
  // The logged requests after sequence number `seq` (0: from the first), only those of `path` unless it is empty,
  // and `through`, the newest request's sequence number at the read: a poll goes on from there and misses nothing.
  // std::runtime_error when the log dropped a request after `seq` before this read: the poll fell behind the log's
  // bounds (more requests came between two reads than the log holds).
  struct LogRead {
    std::vector<Json::Value> records;
    uint64_t through = 0;
  };
  LogRead logSince(uint64_t seq, const std::string& path = "") const;
  // What the log took since it was last cleared, the records it dropped included.
  struct LogTotals {
    uint64_t requests = 0;
    uint64_t dropped = 0;         // the oldest of them, which the log no longer holds
    uint64_t droppedThrough = 0;  // the sequence number of the newest record dropped, 0 when none
    uint64_t lastSeq = 0;         // the newest request's sequence number, 0 before any (not reset by clearLog)
    uint64_t putBytes = 0;        // the bodies of every PUT
    uint64_t uploadedBytes = 0;   // the bodies of the object store's uploads (object PUTs)
  };
  LogTotals logTotals() const;
  void clearLog();

  // Rule builders. A rule answering `times` requests to `path` (-1: all of them) with
  // `status` and `body`:
  static Json::Value replyRule(const std::string& path, int status, const std::string& body = "", int times = 1);
  // ... with an error body in the exception JSON form ({"name", "error_code",
  // "error_msg", "error_params"}) that the client rebuilds as class `name`:
  static Json::Value exceptionRule(const std::string& path, int status, const std::string& name,
                                   const std::string& message, int times = 1,
                                   const Json::Value& errorParams = Json::Value(Json::objectValue), int errorCode = 0);

  // The value of header `name` (any letter case) of a logged request; "" when absent.
  static std::string header(const Json::Value& record, const std::string& name);
  static bool hasHeader(const Json::Value& record, const std::string& name);

  // One call of the control interface (path below "/__control/"); the reply as JSON
  // (null when empty). A status outside 200..299 raises std::runtime_error.
  Json::Value control(const std::string& method, const std::string& path,
                      const Json::Value& body = Json::Value()) const;

 private:
  void start(const Options& options);
  void stop() noexcept;

  TempDir dir_;
  std::unique_ptr<TempDir> objects_;  // null: the objects are below dir_ or in keptFolder_
  std::string keptFolder_;
  bool tls_ = true;
  std::string controlHost_;  // the certificate's first name when it is not 127.0.0.1
  pid_t pid_ = -1;
  int stdinFd_ = -1;
  int stdoutFd_ = -1;
  int port_ = 0;
};

// A loopback TCP port that nothing listens on (bound, noted and released), for
// connection-refused cases.
int unusedLoopbackPort();

}  // namespace tolvkit::testing
