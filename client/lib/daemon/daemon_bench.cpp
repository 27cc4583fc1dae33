// The daemon program as a client meets it: get_status round trips over the local socket with a
// full activity log, one client at a time and twenty at once (p50 and p99 of one round trip),
// start-up (to the socket answering) over a system database holding many snapshot records,
// SIGTERM to exit of an idle daemon and, where the test helpers are built (the test tree),
// SIGTERM to exit of a signed-in daemon long-polling a real nats-server.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <korvi-daemon/ipc/domain_ipc.h>
#include <tolvkit/process/sub_process.h>
#include <tolvkit/testing/bench_size.h>

#if KORVI_DAEMON_BENCH_CHANNEL
#include <korvi-crypto-utils/crypto_utils.h>
#include <korvi-daemon/cache/credential_store.h>
#include <korvi-daemon/cache/store.h>
#include <korvi-daemon/protocol/connection_manager.h>
#include <korvi-daemon/system_db/system_db.h>
#include <korvi-daemon/system_db/system_db_store.h>
#include <tolvkit/testing/cloud_standin.h>
#include <tolvkit/testing/macos_standin.h>
#include <tolvkit/testing/nats_server.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;

const int kActivityRows = tolvkit::testing::benchSize(10000, 50);
const int kSnapshotRows = tolvkit::testing::benchSize(1000, 10);
const int kStarts = tolvkit::testing::benchSize(5, 1);

// A private folder for the daemon's working space and socket, removed at the end.
class Scratch {
 public:
  Scratch() {
    std::string pattern = (std::filesystem::temp_directory_path() / "daemon-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
  }
  ~Scratch() { std::filesystem::remove_all(root_); }
  std::string ws() const { return root_ + "/ws"; }
  std::string socket() const { return root_ + "/d.sock"; }
  std::string resources() const { return root_ + "/res"; }

 private:
  std::string root_;
  // The Mac the daemon reads its facts from.
  tolvkit::testing::MacosStandin mac_;
};

class Daemon {
 public:
  explicit Daemon(const Scratch& scratch, const std::vector<std::string>& extraArgs = {}) : socket_(scratch.socket()) {
    std::vector<std::string> args = {"--working-space",   scratch.ws(), "--resources",
                                     scratch.resources(), "--socket",   socket_};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    process_ = tolvkit::process::SubProcess(KORVI_DAEMON_PROGRAM, std::move(args));
    process_.keepEnv(true);
    process_.setStdInput(tolvkit::Path("/dev/null"));
    process_.setStdError(tolvkit::Path("/dev/null"), 0);
    process_.forkBackground();
    const auto until = Clock::now() + std::chrono::seconds(60);
    while (!answers()) {
      if (Clock::now() > until) throw std::runtime_error("the daemon did not start serving");
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  // SIGTERM and the wait for its exit; the time it took.
  Clock::duration stop() {
    const auto start = Clock::now();
    ::kill(process_.getChildPid(), SIGTERM);
    const int status = process_.wait();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("the daemon did not stop cleanly");
    return Clock::now() - start;
  }
  std::string ask(const std::string& request) const {
    DomainIpc::IpcClient client;
    std::string reply;
    if (client.connect(socket_) != 0 || client.send(request) != 0 || client.recv(reply) != 0) {
      throw std::runtime_error("request failed");
    }
    return reply;
  }

 private:
  // The socket exists before the service is up: only an answer tells it serves.
  bool answers() const {
    DomainIpc::IpcClient client;
    std::string reply;
    return client.connect(socket_) == 0 && client.send(R"({"action": "get_status"})") == 0 && client.recv(reply) == 0;
  }

  std::string socket_;
  tolvkit::process::SubProcess process_;
};

void execSql(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  const bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
                  sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  if (!ok) throw std::runtime_error("sql failed on " + path);
}

// A working space whose databases the daemon made, then filled with the activity and snapshot rows.
void fill(const Scratch& scratch) {
  Daemon(scratch).stop();
  execSql(scratch.ws() + "/log-db.sqlite",
          "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < " +
              std::to_string(kActivityRows) +
              ") INSERT INTO log_table (type, event, time) SELECT 1000 + i % 200, "
              "'{\"code\":' || i || ',\"params\":[\"volume\",\"Macintosh HD\"]}', 1700000000 + i FROM n;");
  execSql(scratch.ws() + "/system-db.sqlite",
          "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < " +
              std::to_string(kSnapshotRows) +
              ") INSERT INTO snapshot_table (main_account_id, version_id, create_time, status, content) "
              "SELECT 'account-1', i, 1700000000 + i, 'done', '' FROM n;");
}

// The filled working space the benchmarks share (start-ups are what they cost).
const Scratch& filled() {
  static const Scratch scratch;
  static const bool done = (fill(scratch), true);
  (void)done;
  return scratch;
}

constexpr const char* kStatusRequest = R"({"action": "get_status", "log_id": 0})";

// The p-th percentile (0 < p < 1) of `samples`, in microseconds.
double percentileMicros(std::vector<Clock::duration> samples, double p) {
  if (samples.empty()) return 0;
  const auto at = samples.begin() + static_cast<std::ptrdiff_t>(p * static_cast<double>(samples.size() - 1));
  std::nth_element(samples.begin(), at, samples.end());
  return std::chrono::duration<double, std::micro>(*at).count();
}

void reportLatencies(benchmark::State& state, const std::vector<Clock::duration>& samples) {
  state.counters["p50_us"] = percentileMicros(samples, 0.50);
  state.counters["p99_us"] = percentileMicros(samples, 0.99);
  state.counters["activity_rows"] = kActivityRows;
}

void BM_GetStatusRoundTrip(benchmark::State& state) {
  Daemon daemon(filled());
  std::vector<Clock::duration> samples;
  for (auto _ : state) {
    const auto start = Clock::now();
    benchmark::DoNotOptimize(daemon.ask(kStatusRequest));
    samples.push_back(Clock::now() - start);
  }
  daemon.stop();
  reportLatencies(state, samples);
}
BENCHMARK(BM_GetStatusRoundTrip)->Unit(benchmark::kMicrosecond);

// Twenty clients asking at once, each its next request as soon as its last is answered: the time
// of one iteration is that of every client's round trip, the counters those of a single one.
void BM_GetStatusTwentyClients(benchmark::State& state) {
  constexpr int kClients = 20;
  const int perClient = tolvkit::testing::benchSize(50, 2);
  Daemon daemon(filled());
  std::vector<Clock::duration> samples;
  for (auto _ : state) {
    std::vector<std::vector<Clock::duration>> taken(kClients);
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        for (int i = 0; i < perClient; ++i) {
          const auto start = Clock::now();
          benchmark::DoNotOptimize(daemon.ask(kStatusRequest));
          taken[c].push_back(Clock::now() - start);
        }
      });
    }
    for (std::thread& client : clients) client.join();
    for (const auto& one : taken) samples.insert(samples.end(), one.begin(), one.end());
  }
  daemon.stop();
  reportLatencies(state, samples);
}
BENCHMARK(BM_GetStatusTwentyClients)->Unit(benchmark::kMillisecond)->Iterations(tolvkit::testing::benchSize(5, 1));

void BM_StartUpToServing(benchmark::State& state) {
  for (auto _ : state) {
    const auto start = Clock::now();
    Daemon daemon(filled());
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    daemon.stop();
  }
  state.counters["snapshot_rows"] = kSnapshotRows;
}
BENCHMARK(BM_StartUpToServing)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kStarts);

void BM_SigtermToExitWhileIdle(benchmark::State& state) {
  for (auto _ : state) {
    Daemon daemon(filled());
    state.SetIterationTime(std::chrono::duration<double>(daemon.stop()).count());
  }
}
BENCHMARK(BM_SigtermToExitWhileIdle)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kStarts);

#if KORVI_DAEMON_BENCH_CHANNEL
std::string fileText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A working space signed in as device 345 whose cloud calls reach a stand-in and whose
// notification channel is a real nats-server, both serving with the stand-in's certificate.
class Channel {
 public:
  Channel() {
    tolvkit::testing::CloudStandin::Options options;
    options.certHosts = {"127.0.0.1", kServiceHost};
    cloud_ = std::make_unique<tolvkit::testing::CloudStandin>(options);
    const std::filesystem::path tls = std::filesystem::path(cloud_->caFile()).parent_path();
    tolvkit::testing::NatsServer::Options natsOptions;
    natsOptions.certFile = tls / "server-cert.pem";
    natsOptions.keyFile = tls / "server-key.pem";
    nats_ = std::make_unique<tolvkit::testing::NatsServer>(natsOptions);
    std::filesystem::create_directories(scratch_.ws());
    std::filesystem::create_directories(scratch_.resources());
    std::filesystem::copy_file(cloud_->caFile(), scratch_.resources() + "/certs.pem");
    // Information lines, which tell when the channel connected.
    std::ofstream(scratch_.resources() + "/service.debug") << "default_component=6\nmac_service=7\n";
    std::ofstream(scratch_.ws() + "/config.txt") << "korvi_notify_address=127.0.0.1:" << nats_->port() << "\n";
    storeSignIn();
  }
  const Scratch& scratch() const { return scratch_; }
  std::vector<std::string> args() const { return {"--connect-to", cloud_->connectTo(kServiceHost)}; }
  // Until the channel's first pass is over (its device update answered) and it waits in one-second steps.
  void awaitLongPoll(size_t logFrom) const {
    const auto until = Clock::now() + std::chrono::seconds(60);
    while (fileText(scratch_.ws() + "/log/log.txt").find("Long poll connected", logFrom) == std::string::npos ||
           !deviceUpdated()) {
      if (Clock::now() > until) throw std::runtime_error("the daemon did not long-poll");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  size_t logSize() const { return fileText(scratch_.ws() + "/log/log.txt").size(); }
  void clearLog() const { cloud_->clearLog(); }

 private:
  static constexpr const char* kServiceHost = "backup.us.korvi.example";

  bool deviceUpdated() const {
    // The channel's update names the device alone; the routine job's report names more.
    for (const auto& record : cloud_->requests("/agent-backup/v1/device/345")) {
      const std::string body = record["body"].asString();
      if (body.rfind("{\"device_name\":", 0) == 0 && body.find(',') == std::string::npos) return true;
    }
    return false;
  }
  void storeSignIn() const {
    if (SystemDB::initialize(scratch_.ws() + "/system-db.sqlite") != 0) throw std::runtime_error("system db");
    ConnectionInfo info;
    info.device_id = 345;
    info.main_account_id = "12";
    info.token = "agent-token";
    bool ok = SystemDB::addConnection(info, Korvi::Http::ProxyInfo()) == 0 &&
              SystemDB::setConfig(Cache::KVService::KEY_ID, "access-1") == 0 &&
              SystemDB::setConfig(Cache::KVService::KEY_NATIVE_LOGIN, "1") == 0 &&
              SystemDB::setConfig(Cache::KVService::KEY_AUTH_FORK, "0") == 0;
    CredentialStoreService& credentials = CredentialStoreService::getInstance();
    credentials.initialize(new Base64BlowfishCipher, new Cache::SystemDBStore);
    ok = ok && credentials.set("private_key", KorviTolvern::Crypto::GenerateRSAKey().first) == 0;
    credentials.initialize(new NoCipher, new Cache::MemoryStore);
    SystemDB::destroy();
    if (!ok) throw std::runtime_error("storing the sign-in failed");
  }

  Scratch scratch_;
  std::unique_ptr<tolvkit::testing::CloudStandin> cloud_;
  std::unique_ptr<tolvkit::testing::NatsServer> nats_;
};

void BM_SigtermToExitDuringALongPoll(benchmark::State& state) {
  if (tolvkit::testing::NatsServer::program().empty()) {
    state.SkipWithError("nats-server is not installed");
    return;
  }
  // Failures end the case, not the program, so that every child is stopped on the way out.
  try {
    const Channel channel;
    for (auto _ : state) {
      channel.clearLog();
      const size_t logFrom = channel.logSize();
      Daemon daemon(channel.scratch(), channel.args());
      channel.awaitLongPoll(logFrom);
      state.SetIterationTime(std::chrono::duration<double>(daemon.stop()).count());
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}
BENCHMARK(BM_SigtermToExitDuringALongPoll)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kStarts);
#endif

}  // namespace

BENCHMARK_MAIN();
