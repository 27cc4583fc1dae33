// The notification path's own start-up costs, with real processes over a platform root of the
// benchmark's own: the relay's start until it has started the notifier (the relay returns once the
// notifier's program runs; a no-op program stands at the notifier's place), and the notifier's start
// until it quits after posting three notifications in the notification center's store. Goals: under
// 200 ms and under 300 ms.
#include <benchmark/benchmark.h>
#include <sys/wait.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <tolvkit/process/sub_process.h>
#include <tolvkit/testing/bench_size.h>
#include <tolvkit/testing/scoped_env.h>
#include <tolvkit/testing/temp_dir.h>

#include <korvi-daemon/platform/app_launcher.h>
#include <korvi-daemon/utility/notifier_bundle.h>
#include <korvi-daemon/utility/user_log_folder.h>

namespace {

using korvi::kNotifierBundle;
const int kRuns = tolvkit::testing::benchSize(20, 1);

// A platform root (the notification store lies below it) and a working space of the run's own.
struct World {
  tolvkit::testing::TempDir root;
  tolvkit::testing::TempDir ws;
  tolvkit::testing::ScopedEnv rootEnv{"KORVI_PLATFORM_ROOT", root.path()};
  tolvkit::testing::ScopedEnv wsEnv{"KORVI_WORKING_SPACE", ws.path()};
  tolvkit::testing::ScopedEnv langEnv{"LANG", "en_US.UTF-8"};

  explicit World(const std::string& notifier) {
    const std::string program = Platform::applicationProgram(kNotifierBundle);
    std::filesystem::create_directories(std::filesystem::path(program).parent_path());
    std::filesystem::copy_file(notifier, program);
    std::filesystem::create_directories(ws.path() + "/log");
    korvi::user_log::prepare(ws.path() + "/log", ::geteuid());  // as the daemon makes it
  }
};

// The seconds `argv` ran until it exited; it must exit with status 0.
double timedRun(const std::vector<std::string>& argv) {
  tolvkit::process::SubProcess process(argv);
  process.keepEnv(true);
  const auto start = std::chrono::steady_clock::now();
  const int status = process.call();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(argv[0] + " failed");
  return seconds;
}

void BM_RelayStartToNotifierStart(benchmark::State& state) {
  World world("/bin/true");
  const std::string request =
      R"({"site_path":"https://c.test","notifications":[{"type":6,"action_type":4},{"type":11,"action_type":5},)"
      R"({"type":7,"data":{"status":3},"action_type":2}]})";
  for (auto _ : state) state.SetIterationTime(timedRun({KORVI_ALERT_RELAY_PROGRAM, request}));
}
BENCHMARK(BM_RelayStartToNotifierStart)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kRuns);

void BM_NotifierStartToQuitWithThree(benchmark::State& state) {
  World world(KORVI_NOTIFIER_PROGRAM);
  for (auto _ : state) {
    state.SetIterationTime(timedRun({KORVI_NOTIFIER_PROGRAM, "1", "https://c.test", "3",  //
                                     "Backup successful", "Your device was backed up.", "Open", "4",
                                     "Full Disk Access required", "Enable it.", "Settings", "5",  //
                                     "Policy changed", "See the console.", "Open", "2"}));
  }
}
BENCHMARK(BM_NotifierStartToQuitWithThree)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kRuns);

}  // namespace

BENCHMARK_MAIN();
