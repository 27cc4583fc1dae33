/*
 * Starts the Python script cloud_standin.py as a child process and drives it over HTTP. start()
 * builds the command line, connects the child's stdin and stdout to pipes and waits for the port
 * the child prints; baseUrl(), connectTo() and control() depend on that port. Scripted rules,
 * settings, tokens and the request log are all reached through control(), which makes one blocking
 * curl request per call and parses the JSON reply. stop() ends the child and serves both the
 * destructor and a constructor that fails halfway.
 */
#include <tolvkit/testing/cloud_standin.h>

#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include <tolvkit/fmt/json.h>

extern char** environ;

namespace tolvkit::testing {

namespace {

// Waiting for the child uses the real clocks on purpose: a test may have installed a
// virtual time source, and the child lives in real time.
constexpr int kStartTimeoutMs = 60000;

std::runtime_error failure(const std::string& what) { return std::runtime_error("cloud stand-in: " + what); }

std::string lower(std::string text) {
  // The cast to unsigned char matters: tolower is undefined for negative values other than EOF,
  // which a plain char can hold.
  for (char& c : text) c = static_cast<char>(::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string python() {
  // Debian's interpreter carries python3-cryptography (scripts/install-deps.sh).
  return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

// Curl's write callback. It must return the full byte count, since curl treats any other number as
// an error and aborts the transfer.
size_t collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

}  // namespace

CloudStandin::CloudStandin() : CloudStandin(Options{}) {}

CloudStandin::CloudStandin(const Options& options) {
  try {
    start(options);
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so a child or pipe end
    // already stored must be released here.
    stop();
    throw;
  }
}

CloudStandin::~CloudStandin() { stop(); }

void CloudStandin::start(const Options& options) {
  tls_ = options.tls;
  keptFolder_ = options.keptFolder;
  // A kept folder takes precedence over objectsParent. Otherwise the objects live in a TempDir
  // below that parent, which is removed together with objects_.
  if (keptFolder_.empty() && !options.objectsParent.empty()) {
    objects_ = std::make_unique<TempDir>(options.objectsParent);
  }
  // With -u Python does not buffer its output, so the port line reaches the pipe at once instead
  // of waiting for a full buffer.
  std::vector<std::string> args = {python(), "-B", "-u", std::string(KORVI_CLOUD_STANDIN_DIR) + "/cloud_standin.py",
                                   "--exit-on-stdin-eof"};
  args.insert(args.end(), {"--data-dir", dataFolder()});
  if (!keptFolder_.empty()) args.emplace_back("--keep-state");
  if (tls_) {
    args.insert(args.end(), {"--tls-dir", dir_.file("tls")});
    for (const std::string& host : options.certHosts) args.insert(args.end(), {"--cert-host", host});
    if (!options.certHosts.empty() && options.certHosts[0] != "127.0.0.1") controlHost_ = options.certHosts[0];
  } else {
    args.emplace_back("--plain");
  }
  // An unset keyFolder selects the built-in folder, while one set to an empty string leaves the
  // option out.
  const std::string keyFolder = options.keyFolder.value_or(KORVI_CLOUD_STANDIN_KEYS);
  if (!keyFolder.empty()) args.insert(args.end(), {"--key-cache", keyFolder});
  for (size_t i = 0; i < options.publicKeys.size(); ++i) {
    const std::string path = dir_.file("key" + std::to_string(i) + ".pem");
    std::ofstream(path) << options.publicKeys[i];
    args.insert(args.end(), {"--public-key", path});
  }

  int in[2];
  int out[2];
  // Close-on-exec keeps the parent's pipe ends out of the child. If the child inherited the write
  // end of its own stdin, it would never see end of file there. The dup2 copies on 0 and 1 do not
  // carry the flag and survive the exec.
  if (::pipe2(in, O_CLOEXEC) != 0) throw failure(std::string("pipe: ") + std::strerror(errno));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    throw failure(std::string("pipe: ") + std::strerror(errno));
  }
  // Stored before anything else can fail, so that stop() closes them on each later throw.
  stdinFd_ = in[1];
  stdoutFd_ = out[0];

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not change until the spawn has returned.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // The "p" variant searches PATH, which the bare name "python3" needs. The error comes back as
  // the return value, so rc and not errno goes to strerror. Stderr is not redirected, so the
  // child's messages appear in the test's output.
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) throw failure(std::string("cannot start ") + args[0] + ": " + std::strerror(rc));
  pid_ = pid;

  // The child prints "PORT <n>" once it listens.
  std::string line;
  timespec begin{};
  ::clock_gettime(CLOCK_MONOTONIC, &begin);
  while (line.find('\n') == std::string::npos) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // The nanosecond part may be negative and still adds up: from 10.9 s to 12.1 s gives 2000 -
    // 800 = 1200 ms.
    const long elapsed = (now.tv_sec - begin.tv_sec) * 1000 + (now.tv_nsec - begin.tv_nsec) / 1000000;
    if (elapsed >= kStartTimeoutMs) throw failure("no port reported within 60 s");
    pollfd pfd{stdoutFd_, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(kStartTimeoutMs - elapsed));
    if (ready < 0 && errno == EINTR) continue;
    // A poll that timed out goes back to the elapsed check above, which then throws.
    if (ready <= 0) continue;
    char buffer[256];
    const ssize_t n = ::read(stdoutFd_, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes mean that the child's end of stdout is closed, so no port can follow.
    if (n <= 0) throw failure("exited before reporting its port (see its messages above)");
    line.append(buffer, static_cast<size_t>(n));
  }
  if (line.rfind("PORT ", 0) != 0) throw failure("unexpected first line: " + line);
  // For "PORT 40123\n" the text after the first five characters is "40123\n", and stoi stops at
  // the newline.
  port_ = std::stoi(line.substr(5));
}

// May run more than once: the descriptors and the pid are reset to -1, so a second call finds
// nothing to do. Closing stdin comes first and gives the child its end of file, then SIGTERM
// follows.
void CloudStandin::stop() noexcept {
  if (stdinFd_ >= 0) ::close(stdinFd_);
  stdinFd_ = -1;
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    bool reaped = false;
    // Polls for up to 500 x 10 ms, about 5 s, before SIGKILL. A waitpid error other than EINTR
    // also counts as reaped, because there is then no child left to wait for.
    for (int i = 0; i < 500 && !reaped; ++i) {
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      reaped = r == pid_ || (r < 0 && errno != EINTR);
      if (!reaped) ::usleep(10000);
    }
    if (!reaped) {
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
    }
  }
  pid_ = -1;
  // Closed after the child has gone, so that a late print does not hit a pipe without a reader.
  if (stdoutFd_ >= 0) ::close(stdoutFd_);
  stdoutFd_ = -1;
}

std::string CloudStandin::baseUrl() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::string CloudStandin::connectTo(const std::string& host, int port) const {
  return host + ":" + std::to_string(port) + ":127.0.0.1:" + std::to_string(port_);
}

std::string CloudStandin::caFile() const { return tls_ ? dir_.file("tls/ca.pem") : std::string(); }

std::string CloudStandin::dataFolder() const {
  if (!keptFolder_.empty()) return keptFolder_;
  return objects_ ? objects_->path() : dir_.file("objects");
}

// Sends `body` as JSON, or no body at all when it is null. A transport error or a status outside
// 200 to 299 raises an exception, the latter with the reply text in it.
Json::Value CloudStandin::control(const std::string& method, const std::string& path, const Json::Value& body) const {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) throw failure("curl_easy_init failed");
  const std::string url = baseUrl() + "/__control/" + path;
  const std::string text = body.isNull() ? std::string() : tolvkit::fmt::to_string(body);
  std::string reply;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // Keeps curl from using signals for its timeouts, which matters in a program with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  if (!text.empty()) {
    // Curl keeps only the pointer, so `text` must outlive curl_easy_perform.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, text.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(text.size()));
  }
  curl_slist* resolve = nullptr;
  if (tls_) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, caFile().c_str());
    // A certificate for another name is still checked: reach that name on loopback.
    if (!controlHost_.empty()) {
      resolve = curl_slist_append(nullptr, (controlHost_ + ":" + std::to_string(port_) + ":127.0.0.1").c_str());
      curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);
      curl_easy_setopt(curl, CURLOPT_URL,
                       ("https://" + controlHost_ + ":" + std::to_string(port_) + "/__control/" + path).c_str());
    }
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // The lists are freed only after the transfer, as curl does not copy them. All cleanup precedes
  // the throws below, so a failed request leaks nothing.
  curl_slist_free_all(headers);
  curl_slist_free_all(resolve);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) throw failure(method + " " + url + ": " + curl_easy_strerror(rc));
  if (status < 200 || status > 299) {
    throw failure(method + " " + url + " answered " + std::to_string(status) + ": " + reply);
  }
  return tolvkit::fmt::to_json(reply);
}

// Returns the first id of the reply, the value release() expects.
std::string CloudStandin::script(const Json::Value& rule) {
  return control("POST", "script", rule)["ids"][0].asString();
}

Json::Value CloudStandin::scriptState() const { return control("GET", "script"); }

void CloudStandin::clearScript() { control("DELETE", "script"); }

void CloudStandin::release(const std::string& ruleId) {
  Json::Value body;
  body["id"] = ruleId;
  control("POST", "script/release", body);
}

Json::Value CloudStandin::configure(const Json::Value& settings) { return control("POST", "config", settings); }

void CloudStandin::addPublicKey(const std::string& pem) {
  Json::Value body;
  body["public_key"] = pem;
  control("POST", "keys", body);
}

void CloudStandin::expireTokens() { control("POST", "tokens/expire"); }

Json::Value CloudStandin::log() const { return control("GET", "log"); }

Json::Value CloudStandin::logWithoutBodies() const { return control("GET", "log?bodies=0"); }

namespace {

// `path` as a query value.
std::string escaped(const std::string& path) {
  // The result belongs to curl and must go back through curl_free. For example "/a b&c" becomes
  // "%2Fa%20b%26c", so the path cannot end the query value early.
  char* text = curl_easy_escape(nullptr, path.c_str(), static_cast<int>(path.size()));
  if (text == nullptr) throw failure("curl_easy_escape failed");
  std::string value = text;
  curl_free(text);
  return value;
}

}  // namespace

std::vector<Json::Value> CloudStandin::requests(const std::string& path) const { return logSince(0, path).records; }

CloudStandin::LogRead CloudStandin::logSince(uint64_t seq, const std::string& path) const {
  // Filtered by the stand-in: a poll of one route must not carry every logged body each time.
  const Json::Value reply =
      control("GET", "log/after?seq=" + std::to_string(seq) + (path.empty() ? "" : "&path=" + escaped(path)));
  // An incomplete log raises an exception instead of returning records with a gap, which a test
  // could mistake for requests that were never sent.
  if (!reply["complete"].asBool()) {
    throw failure("the log dropped requests after " + std::to_string(seq) + " before they were read: it holds " +
                  "the newest requests only, and more came since the last read");
  }
  LogRead read;
  for (const Json::Value& record : reply["records"]) read.records.push_back(record);
  read.through = reply["through"].asUInt64();
  return read;
}

CloudStandin::LogTotals CloudStandin::logTotals() const {
  const Json::Value reply = control("GET", "log/totals");
  LogTotals totals;
  totals.requests = reply["requests"].asUInt64();
  totals.dropped = reply["dropped"].asUInt64();
  totals.droppedThrough = reply["dropped_through"].asUInt64();
  totals.lastSeq = reply["last_seq"].asUInt64();
  totals.putBytes = reply["put_bytes"].asUInt64();
  totals.uploadedBytes = reply["uploaded_bytes"].asUInt64();
  return totals;
}

void CloudStandin::clearLog() { control("DELETE", "log"); }

Json::Value CloudStandin::replyRule(const std::string& path, int status, const std::string& body, int times) {
  Json::Value rule;
  rule["path"] = path;
  rule["status"] = status;
  rule["body"] = body;
  rule["times"] = times;
  return rule;
}

// Unlike replyRule(), which gives the literal body, this passes the parts of an error under
// "exception" and sets no "body".
Json::Value CloudStandin::exceptionRule(const std::string& path, int status, const std::string& name,
                                        const std::string& message, int times, const Json::Value& errorParams,
                                        int errorCode) {
  Json::Value rule;
  rule["path"] = path;
  rule["status"] = status;
  rule["times"] = times;
  rule["exception"]["name"] = name;
  rule["exception"]["error_msg"] = message;
  rule["exception"]["error_code"] = errorCode;
  rule["exception"]["error_params"] = errorParams;
  return rule;
}

// Names compare without regard to case, and the last match wins when a header repeats. An absent
// header and an empty one both give "", and hasHeader() tells them apart.
std::string CloudStandin::header(const Json::Value& record, const std::string& name) {
  std::string value;
  for (const Json::Value& pair : record["headers"]) {
    if (lower(pair[0].asString()) == lower(name)) value = pair[1].asString();
  }
  return value;
}

bool CloudStandin::hasHeader(const Json::Value& record, const std::string& name) {
  for (const Json::Value& pair : record["headers"]) {
    if (lower(pair[0].asString()) == lower(name)) return true;
  }
  return false;
}

// Binding with port 0 lets the kernel pick a port, which getsockname then reads back. The socket
// never listens and is closed before the return.
int unusedLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw failure(std::string("socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(addr);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0;
  ::close(fd);
  if (!ok) throw failure("no free loopback port");
  return ntohs(addr.sin_port);
}

}  // namespace tolvkit::testing
