// The daemon program as a client meets it: get_status round trips over the local socket with a
// full activity log, start-up (to the socket answering) over a system database holding many
// snapshot records, and SIGTERM to exit of an idle daemon.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include <korvi-daemon/ipc/domain_ipc.h>
#include <tolvkit/process/sub_process.h>
#include <tolvkit/testing/bench_size.h>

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
};

class Daemon {
 public:
  explicit Daemon(const Scratch& scratch) : socket_(scratch.socket()) {
    process_ = tolvkit::process::SubProcess(KORVI_DAEMON_PROGRAM, {"--working-space", scratch.ws(), "--resources",
                                                                   scratch.resources(), "--socket", socket_});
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
    return client.connect(socket_) == 0 && client.send(R"({"action": "get_status"})") == 0 &&
           client.recv(reply) == 0;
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

void BM_GetStatusRoundTrip(benchmark::State& state) {
  Daemon daemon(filled());
  for (auto _ : state) benchmark::DoNotOptimize(daemon.ask(R"({"action": "get_status", "log_id": 0})"));
  daemon.stop();
  state.counters["activity_rows"] = kActivityRows;
}
BENCHMARK(BM_GetStatusRoundTrip)->Unit(benchmark::kMicrosecond);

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

}  // namespace

BENCHMARK_MAIN();
