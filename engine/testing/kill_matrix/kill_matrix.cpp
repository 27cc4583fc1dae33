#include <tolvdedup-engine/testing/kill_matrix.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <utility>

#include <json/value.h>

#include <korvi-crypto-utils/crypto_utils.h>
#include <tolvkit/env/env.h>
#include <tolvkit/log/logger.h>
#include <tolvkit/path/path.h>
#include <tolvkit/process/sub_process.h>
#include <tolvkit/testing/cloud_standin.h>
#include <tolvkit/testing/eventually.h>
#include <tolvkit/testing/scoped_env.h>
#include <tolvkit/transfer_agent/restclient/auth_info.h>

#include <tolvdedup-engine/api/ra_dedup_file.h>
#include <tolvdedup-engine/api/request_log.h>
#include <tolvdedup-engine/reader/file_read.h>
#include <tolvdedup-engine/repository/repo_create.h>
#include <tolvdedup-engine/repository/repository.h>
#include <tolvdedup-engine/restore/restore_stream.h>
#include <tolvdedup-engine/testing/image_steps.h>
#include <tolvdedup-engine/testing/round_trip.h>
#include <tolvdedup-engine/testing/synthetic_image.h>
#include <tolvdedup-engine/util/crypto_key.h>
#include <tolvdedup-engine/worker/module_properties.h>
#include <tolvdedup-engine/worker/worker_lock.h>

namespace DedupEngine::testing {

namespace {

constexpr char kMatrixPassword[] = "kill matrix password";
constexpr char kCheckpointPath[] = "/umbrixa/backup/v1/stream/checkpoint";
constexpr char kStreamPath[] = "/umbrixa/backup/v1/stream";
constexpr char kFileOpenPath[] = "/umbrixa/backup/v1/stream/file";
constexpr char kUploadPrefix[] = "/v1/AUTH_";
// Lines the worker logs at its default level: an image is opened and its writes begin; the dump is done and the
// service checkpoint is being called; the local commit of an image is done.
constexpr char kOpened[] = "openForWrite";
constexpr char kServiceCall[] = "checkpoint with stream ids";
constexpr char kCommitted[] = "End checkpoint";
constexpr int kCleanVersions = 4;
// Safety nets only: each wait ends as soon as what it waits for happens.
constexpr auto kBackupLimit = std::chrono::minutes(5);
// A killed version the service holds while the repository rolled it back.
constexpr char kAtServiceOnly[] = "absent here, whole at the service";
constexpr auto kWorkerEndLimit = std::chrono::minutes(2);

// Content 1 for odd versions, 2 for even ones: each version after the second reuses every chunk.
int contentOf(int version) { return version % 2 == 1 ? 1 : 2; }

std::string readFrom(const std::string& path, uint64_t& offset) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  in.seekg(0, std::ios::end);
  const auto size = static_cast<uint64_t>(in.tellg());
  if (size < offset) offset = 0;  // rotated
  in.seekg(static_cast<std::streamoff>(offset));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  offset += text.size();
  return text;
}

int countOf(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

Worker::WorkerLock::Info workerOf(const tolvkit::Path& root) {
  try {
    return Worker::WorkerLock::getStatus(root).first;
  } catch (const std::exception&) {
    return {};
  }
}

// Whether the child has ended, leaving it to be reaped by its wait.
bool ended(const tolvkit::process::SubProcess& child) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(child.getChildPid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid != 0;
}

bool workerRuns(const tolvkit::Path& root) {
  const Worker::WorkerLock::Info info = workerOf(root);
  return info.pid > 0 && info.isAlive();
}

}  // namespace

struct KillMatrix::Impl {
  struct Lane {
    bool uploads = true;
    std::string dir;
    tolvkit::Path root;
    std::string workspace;
    std::string target;
    tolvkit::AuthInfo account;
    std::vector<int> committed;  // version numbers, oldest first
    int next = 1;
    bool ready = false;  // created
    bool clean = false;  // its clean versions backed up
    bool keysStored = false;
    int kills = 0;  // after the clean versions
    size_t committedAtClean = 0;
    uint64_t cleanBytes = 0;
    // What the last clean version of each content added, by content (1, 2); [0] unused.
    std::array<uint64_t, 3> share{};
    std::vector<int> temporaryKept;  // killed versions whose temporary image stayed committed, after the clean ones
    uint64_t logOffset = 0;

    std::string pathOf(int version) const {
      return std::string("korvi-") + (uploads ? "up" : "off") + "/disk0/" + std::to_string(version) + "/disk.img";
    }
    std::string logFile() const { return workspace + "/log/dedup-engine.log"; }
  };

  explicit Impl(Options o)
      : options(std::move(o)),
        image(options.imageSize, options.seed),
        keys(KorviTolvern::Crypto::GenerateRSAKey()),
        cloud(standinOptions(keys.second)),
        serviceUrl("KORVISERVICE_URL", cloud.baseUrl()),
        keyServiceUrl("KORVI_KEY_SERVICE_URL", cloud.baseUrl()),
        swiftInternal("SWIFT_TOKEN_INTERNAL", std::nullopt),
        workspace("KORVI_WORKING_SPACE", options.folder + "/client-workspace") {
    Json::Value settings;
    settings["key_password"] = kMatrixPassword;
    settings["key_iteration"] = 1000;
    cloud.configure(settings);
    std::ofstream(options.folder + "/account.key") << keys.first;
    std::ofstream(options.folder + "/levels") << "default_component=4\n";
    std::filesystem::create_directories(tolvkit::getLogDirPath().posix_str());
    Logger::Initialize(Logger::TYPE_FILE, options.folder + "/matrix.log", options.folder + "/levels", "", 10,
                       Logger::THREAD_SAFE);
    for (const bool uploads : {true, false}) {
      Lane& lane = uploads ? up : off;
      lane.uploads = uploads;
      lane.dir = options.folder + (uploads ? "/up" : "/off");
      lane.root = tolvkit::Path(lane.dir + "/repo");
      lane.workspace = lane.dir + "/workspace";
      lane.target = uploads ? "tgt-kill-up" : "tgt-kill-off";
      // Flag bit 0 lets the worker upload buckets, bit 1 talk to the backup service.
      lane.account = tolvkit::AuthInfo("acct-1", keys.first, "sso-kill-matrix", "", uploads ? 3 : 2, 3);
    }
  }
  ~Impl() {
    Logger::Destroy(CustomLog::kRequestLoggerName);
    Logger::Destroy(Logger::DEFAULT_NAME);
  }

  static tolvkit::testing::CloudStandin::Options standinOptions(const std::string& publicKey) {
    tolvkit::testing::CloudStandin::Options o;
    o.tls = false;  // the agents open their own connections and cannot be handed the stand-in's CA
    o.publicKeys = {publicKey};
    return o;
  }

  // Starts the client that backs `version` up; the caller waits for it or kills it.
  tolvkit::process::SubProcess startClient(Lane& lane, int version) {
    std::string previous = "-";
    for (auto it = lane.committed.rbegin(); it != lane.committed.rend(); ++it) {
      if (*it < version) {
        previous = lane.pathOf(*it);
        break;
      }
    }
    tolvkit::process::SubProcess client(
        tolvkit::Path::exePath().dirname().join("korvi-image-backup-client"),
        {lane.root.posix_str(), lane.target, lane.pathOf(version), previous, std::to_string(options.imageSize),
         std::to_string(options.seed), std::to_string(contentOf(version)), lane.uploads ? "1" : "0",
         options.folder + "/account.key", lane.dir + "/client.log"});
    client.keepEnv(true);
    client.setEnv("KORVI_WORKING_SPACE", lane.workspace);
    client.setEnv("KORVISERVICE_URL", cloud.baseUrl());
    client.setEnv("KORVI_KEY_SERVICE_URL", cloud.baseUrl());
    std::filesystem::remove(lane.dir + "/client.err");
    client.setStdError(tolvkit::Path(lane.dir + "/client.err"), 0600);
    client.forkBackground();
    return client;
  }

  // The client's exit: "" when it committed its version, else why not. A client that outlives the safety net is
  // killed.
  std::string finish(Lane& lane, tolvkit::process::SubProcess& client) {
    int status = 0;
    try {
      status = client.wait(static_cast<unsigned>(std::chrono::milliseconds(kBackupLimit).count()));
    } catch (const tolvkit::process::TimedOutException&) {
      client.killChild();
      client.wait();
      return "the client did not end";
    }
    std::ifstream err(lane.dir + "/client.err");
    std::string text((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
    while (!text.empty() && text.back() == '\n') text.pop_back();
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
    return text.empty() ? "the client ended with status " + std::to_string(status) : text;
  }

  // Waits for the lane's worker to end (it ends with its last stream); false when it outlived the safety net, and
  // is then killed so that the lane goes on.
  bool workerEnded(Lane& lane) {
    if (tolvkit::testing::eventually([&] { return !workerRuns(lane.root); }, kWorkerEndLimit)) return true;
    const Worker::WorkerLock::Info info = workerOf(lane.root);
    if (info.pid > 0) ::kill(info.pid, SIGKILL);
    tolvkit::testing::eventually([&] { return !workerRuns(lane.root); });
    return false;
  }

  // One backup without a kill; "" when it committed.
  // `version` 0: the next one.
  std::string backUp(Lane& lane, int version = 0) {
    if (version == 0 || version == lane.next) version = lane.next++;
    tolvkit::process::SubProcess client = startClient(lane, version);
    std::string failure = finish(lane, client);
    if (!workerEnded(lane) && failure.empty()) failure = "the worker outlived its stream";
    if (failure.empty()) lane.committed.push_back(version);
    return failure;
  }

  std::string restoreVersion(Lane& lane, int version) {
    try {
      if (lane.uploads) {
        const std::string scratch = lane.dir + "/restored.img";
        std::string found = restoreImageFromStandin(lane.account, kMatrixPassword, image, contentOf(version),
                                                    lane.pathOf(version), scratch);
        std::filesystem::remove(scratch);
        return found;
      }
      if (!lane.keysStored) {
        const std::string failure = storeCachedDataKeys(lane.root, lane.dir + "/key-stage");
        if (!failure.empty()) return failure;
        lane.keysStored = true;
      }
      return restoreImageFromFolder(lane.root, lane.account, kMatrixPassword, image, contentOf(version),
                                    lane.pathOf(version));
    } catch (const std::exception& e) {
      return std::string("restore failed: ") + e.what();
    }
  }

  std::string restoreAll(Lane& lane) {
    for (const int version : lane.committed) {
      const std::string found = restoreVersion(lane, version);
      if (!found.empty()) return "version " + std::to_string(version) + ": " + found;
    }
    return "";
  }

  // What is left of a killed version: "absent", "whole", kAtServiceOnly, or what was found.
  std::string killedVersion(Lane& lane, int version) {
    const bool here = stored(lane, lane.pathOf(version));
    if (!lane.uploads && !here) return "absent";
    const std::string found = restoreVersion(lane, version);
    // A worker killed between the service's checkpoint and its own commit rolls back here while the service keeps
    // the version; the daemon never saw it committed and sends it again.
    if (found.empty()) return here ? "whole" : kAtServiceOnly;
    // A version nobody committed is not found, whichever reader looks.
    if (found.rfind("restore failed: ", 0) == 0) return "absent";
    return "partial (" + found + ")";
  }

  // Whether the repository holds data of an image named `path` (committed, whole or not).
  bool stored(const Lane& lane, const std::string& path) const {
    try {
      const API::Restore::DecryptParams decrypt{kMatrixPassword, ""};
      FileRead reader(lane.root, tolvkit::Path(path), API::Restore::getTopLevelKey(lane.account, decrypt));
      // A name the file map does not hold opens empty.
      return reader.getSize() > 0;
    } catch (const std::exception&) {
      return false;
    }
  }

  // What a finished backup must not leave: files in the write area.
  static std::string leftovers(const Lane& lane) {
    std::error_code ec;
    const std::string writeArea = Repository::getRepoWritePath(lane.root).posix_str();
    for (auto it = std::filesystem::recursive_directory_iterator(writeArea, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_directory()) return "write area holds " + it->path().string();
    }
    return "";
  }

  static void create(Lane& lane) {
    lane.ready = true;
    std::filesystem::create_directories(lane.root.posix_str());
    std::filesystem::create_directories(lane.workspace + "/log");
    createRepository(lane.root, CompressAlgorithm::V2, EncryptAlgorithm::Encrypted);
  }

  void backUpCleanVersions(Lane& lane, const std::function<void(const Outcome&)>& report) {
    lane.clean = true;
    for (int n = 1; n <= kCleanVersions; ++n) {
      const int i = lane.next;
      Outcome outcome;
      outcome.point =
          std::string("clean version ") + std::to_string(i) + (lane.uploads ? ", uploads on" : ", uploads off");
      const auto start = std::chrono::steady_clock::now();
      outcome.detail = backUp(lane);
      outcome.nextBackupOk = outcome.detail.empty();
      if (outcome.detail.empty()) outcome.detail = restoreVersion(lane, i);
      outcome.restoresOk = outcome.nextBackupOk && outcome.detail.empty();
      if (outcome.detail.empty()) outcome.detail = leftovers(lane);
      outcome.leftoversOk = outcome.detail.empty();
      outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      report(outcome);
      const uint64_t bytes = diskBytes(lane.root.posix_str());
      if (n > kCleanVersions - 2) lane.share[contentOf(i)] = bytes > lane.cleanBytes ? bytes - lane.cleanBytes : 0;
      lane.cleanBytes = bytes;
    }
    lane.committedAtClean = lane.committed.size();
  }

  // Waits for the moment of `point` during the backup `client` runs; false when the client ended first.
  bool reach(Lane& lane, const Point& point, tolvkit::process::SubProcess& client, const std::string& ruleId,
             uint64_t logStart) {
    std::string seen;
    uint64_t offset = logStart;
    bool clientEnded = false;
    const bool reached = tolvkit::testing::eventually(
        [&] {
          if (ended(client)) {
            clientEnded = true;
            return true;
          }
          if (!ruleId.empty()) {
            for (const Json::Value& rule : cloud.scriptState()) {
              if (rule["id"].asString() == ruleId && rule["hits"].asInt() > 0) return true;
            }
            return false;
          }
          seen += readFrom(lane.logFile(), offset);
          return countOf(seen, point.logLine) >= point.occurrence;
        },
        kBackupLimit);
    return reached && !clientEnded;
  }

  Outcome runPoint(const Point& point, const std::function<void(const Outcome&)>& report) {
    Lane& lane = point.uploads ? up : off;
    if (!lane.ready) create(lane);
    // New data reaches the object store only before the clean versions: every later version reuses their chunks.
    if (!lane.clean && point.path != kUploadPrefix) backUpCleanVersions(lane, report);
    Outcome outcome;
    outcome.point = point.name;
    const auto start = std::chrono::steady_clock::now();
    std::string ruleId;
    if (!point.path.empty()) {
      Json::Value rule;
      rule["method"] = point.method;
      rule[point.path == kUploadPrefix ? "path_prefix" : "path"] = point.path;
      rule["hold"] = true;
      rule["skip"] = point.occurrence - 1;
      rule["times"] = 1;
      ruleId = cloud.script(rule);
    }
    uint64_t logStart = 0;
    readFrom(lane.logFile(), logStart);
    const int previous = lane.committed.empty() ? 0 : lane.committed.back();
    const int version = lane.next++;
    tolvkit::process::SubProcess client = startClient(lane, version);
    outcome.reached = reach(lane, point, client, ruleId, logStart);
    Worker::WorkerLock::Info killedWorker = workerOf(lane.root);
    if (outcome.reached) {
      if (lane.clean) ++lane.kills;
      if (point.victim == Victim::Worker) {
        if (killedWorker.pid > 0 && killedWorker.isAlive()) ::kill(killedWorker.pid, SIGKILL);
      } else {
        ::kill(client.getChildPid(), SIGKILL);
      }
    }
    if (!ruleId.empty()) cloud.clearScript();  // lets the held reply go, to a dead peer or a live one
    const std::string clientResult = finish(lane, client);
    std::string failure;
    if (!outcome.reached) {
      failure = "the point was not reached; the client " +
                (clientResult.empty() ? std::string("committed its version") : "failed: " + clientResult);
      if (clientResult.empty()) lane.committed.push_back(version);
    }
    if (!workerEnded(lane) && failure.empty()) failure = "the worker outlived its killed client";

    // What the kill left of its version, as the service (uploads on) or the folder (uploads off) holds it.
    bool retry = true;
    if (outcome.reached) {
      outcome.killed = killedVersion(lane, version);
      if (outcome.killed == "whole") {
        lane.committed.push_back(version);
        retry = false;
      } else if (outcome.killed != "absent" && outcome.killed != kAtServiceOnly) {
        if (failure.empty()) failure = "killed version " + outcome.killed;
      } else if (stored(lane, lane.pathOf(version) + API::TEMP_IAMGE_POSTFIX)) {
        outcome.killed = "absent, temporary image kept";
        if (lane.clean) lane.temporaryKept.push_back(version);
      }
    } else {
      retry = false;
    }
    // The next start, as the daemon's next attempt: the killed version again, or the next one when it is whole.
    const int nextVersion = retry ? version : lane.next;
    const std::string next = backUp(lane, nextVersion);
    outcome.nextBackupOk = next.empty();
    if (!next.empty() && failure.empty()) failure = "next backup: " + next;
    // The versions the kill could touch: the one the killed backup followed, and the one the next start wrote.
    std::string restores;
    for (const int touched : {previous, outcome.nextBackupOk ? nextVersion : 0}) {
      if (restores.empty() && touched > 0) {
        restores = restoreVersion(lane, touched);
        if (!restores.empty()) restores = "version " + std::to_string(touched) + ": " + restores;
      }
    }
    outcome.restoresOk = restores.empty();
    if (!restores.empty() && failure.empty()) failure = restores;
    std::string left = leftovers(lane);
    for (const tolvkit::Path& socket : {killedWorker.dataSocket, killedWorker.ctrlSocket}) {
      if (left.empty() && outcome.reached && !socket.posix_str().empty() &&
          std::filesystem::exists(std::filesystem::symlink_status(socket.posix_str()))) {
        left = "socket left: " + socket.posix_str();
      }
    }
    outcome.leftoversOk = left.empty();
    if (!left.empty() && failure.empty()) failure = left;
    outcome.detail = failure;
    outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return outcome;
  }

  Growth growthOf(const Lane& lane) const {
    Growth g;
    g.uploads = lane.uploads;
    g.cleanBytes = lane.cleanBytes;
    g.oddVersionBytes = lane.share[1];
    g.evenVersionBytes = lane.share[2];
    g.perVersionBytes = std::min(lane.share[1], lane.share[2]);
    g.committedAfter = static_cast<int>(lane.committed.size() - lane.committedAtClean);
    g.kills = lane.kills;
    g.temporaryImagesKept = static_cast<int>(lane.temporaryKept.size());
    g.finalBytes = diskBytes(lane.root.posix_str());
    g.expectedBytes = lane.cleanBytes;
    for (size_t i = lane.committedAtClean; i < lane.committed.size(); ++i) {
      g.expectedBytes += lane.share[contentOf(lane.committed[i])];
    }
    for (const int version : lane.temporaryKept) g.expectedBytes += lane.share[contentOf(version)];
    g.excessBytes = static_cast<int64_t>(g.finalBytes) - static_cast<int64_t>(g.expectedBytes);
    g.ok = g.excessBytes <= static_cast<int64_t>(kGrowthAllowance + g.perVersionBytes * static_cast<uint64_t>(g.kills));
    return g;
  }

  Options options;
  SyntheticImage image;
  std::pair<std::string, std::string> keys;  // the account's signing pair (private, public)
  tolvkit::testing::CloudStandin cloud;
  tolvkit::testing::ScopedEnv serviceUrl;
  tolvkit::testing::ScopedEnv keyServiceUrl;
  tolvkit::testing::ScopedEnv swiftInternal;
  tolvkit::testing::ScopedEnv workspace;
  Lane up;
  Lane off;
};

KillMatrix::KillMatrix(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

KillMatrix::~KillMatrix() = default;

void KillMatrix::run(const std::vector<Point>& points, const std::function<void(const Outcome&)>& report,
                     const std::function<void(const Growth&)>& growth) {
  for (const Point& point : points) report(impl_->runPoint(point, report));
  for (Impl::Lane* lane : {&impl_->up, &impl_->off}) {
    if (lane->ready && !lane->clean) impl_->backUpCleanVersions(*lane, report);
  }
  for (Impl::Lane* lane : {&impl_->up, &impl_->off}) {
    if (!lane->ready) continue;
    Growth g = impl_->growthOf(*lane);
    g.restores = impl_->restoreAll(*lane);
    growth(g);
  }
}

namespace {

KillMatrix::Point onLog(std::string name, KillMatrix::Victim victim, bool uploads, std::string line, int occurrence) {
  KillMatrix::Point p;
  p.name = std::move(name);
  p.victim = victim;
  p.uploads = uploads;
  p.logLine = std::move(line);
  p.occurrence = occurrence;
  return p;
}

KillMatrix::Point onHeld(std::string name, KillMatrix::Victim victim, bool uploads, std::string method,
                         std::string path, int occurrence) {
  KillMatrix::Point p;
  p.name = std::move(name);
  p.victim = victim;
  p.uploads = uploads;
  p.method = std::move(method);
  p.path = std::move(path);
  p.occurrence = occurrence;
  return p;
}

}  // namespace

std::vector<KillMatrix::Point> KillMatrix::suitePoints() {
  using V = Victim;
  return {
      onHeld("worker with an upload in flight, uploads on", V::Worker, true, "PUT", kUploadPrefix, 1),
      onHeld("client at the file's open, uploads on", V::Client, true, "POST", kFileOpenPath, 1),
      onLog("client between the dump and the service checkpoint, uploads on", V::Client, true, kServiceCall, 1),
      onHeld("worker between service checkpoint and commit, uploads on", V::Worker, true, "POST", kCheckpointPath, 1),
      onLog("worker between the temporary and the final commit, uploads on", V::Worker, true, kCommitted, 1),
      onHeld("client at stream close, uploads on", V::Client, true, "DELETE", kStreamPath, 1),
      onLog("worker during the writes, uploads off", V::Worker, false, kOpened, 1),
      onHeld("client at the service checkpoint, uploads off", V::Client, false, "POST", kCheckpointPath, 1),
      onLog("worker after the final image's dump, uploads off", V::Worker, false, kServiceCall, 2),
      onHeld("worker between final service checkpoint and commit, uploads off", V::Worker, false, "POST",
             kCheckpointPath, 2),
      onHeld("worker at the final image's open, uploads off", V::Worker, false, "POST", kFileOpenPath, 2),
      onHeld("worker at stream close, uploads off", V::Worker, false, "DELETE", kStreamPath, 1),
  };
}

std::vector<KillMatrix::Point> KillMatrix::benchPoints() {
  using V = Victim;
  std::vector<Point> points;
  // Uploads off first: its rounds are the shorter ones.
  for (const bool uploads : {false, true}) {
    const std::string mode = uploads ? ", uploads on" : ", uploads off";
    // Uploads in flight exist only with uploads on, and only while a version brings new data: first in its lane.
    if (uploads) {
      points.push_back(onHeld("worker with an upload in flight" + mode, V::Worker, true, "PUT", kUploadPrefix, 1));
    }
    for (const V victim : {V::Worker, V::Client}) {
      const std::string who = victim == V::Worker ? "worker" : "client";
      points.push_back(onHeld(who + " at the file's open" + mode, victim, uploads, "POST", kFileOpenPath, 1));
      points.push_back(onLog(who + " during the writes" + mode, victim, uploads, kOpened, 1));
      points.push_back(
          onLog(who + " between the dump and the service checkpoint" + mode, victim, uploads, kServiceCall, 1));
      points.push_back(
          onHeld(who + " between service checkpoint and commit" + mode, victim, uploads, "POST", kCheckpointPath, 1));
      points.push_back(
          onLog(who + " between the temporary and the final commit" + mode, victim, uploads, kCommitted, 1));
      points.push_back(onHeld(who + " between final service checkpoint and commit" + mode, victim, uploads, "POST",
                              kCheckpointPath, 2));
      points.push_back(onHeld(who + " at stream close" + mode, victim, uploads, "DELETE", kStreamPath, 1));
    }
    if (!uploads) {
      points.push_back(onHeld("client at the final image's open" + mode, V::Client, false, "POST", kFileOpenPath, 2));
    }
  }
  return points;
}

}  // namespace DedupEngine::testing
