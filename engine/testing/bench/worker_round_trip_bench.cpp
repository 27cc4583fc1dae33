// CMD_WRITE_SHM round trips on the real worker with many streams at once: each stream's client writes one 4 KiB
// data record from its slot and waits for the answer, every stream on its own thread. The figure is round trips
// per second over all streams; the worker serves every stream on its one I/O thread, so it shows how answers slow
// down as streams are added. Each stream opens a restore stream at the cloud stand-in for its reader, so this is
// built and run once (token inputs) with the tests.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <korvi-crypto-utils/crypto_utils.h>
#include <tolvkit/log/logger.h>
#include <tolvkit/scoped_resource/scoped_flock.h>
#include <tolvkit/testing/bench_size.h>
#include <tolvkit/testing/cloud_standin.h>
#include <tolvkit/testing/scoped_env.h>
#include <tolvkit/testing/temp_dir.h>

#include <tolvdedup-engine/repository/repo_create.h>
#include <tolvdedup-engine/util/crypto_key.h>
#include <tolvdedup-engine/worker/worker_lock.h>

#include <tolvdedup-engine/testing/worker_test_fixture.h>

namespace DedupEngine::Worker {
namespace {

using worker_testing::dataRecord;
using worker_testing::errorMessage;
using worker_testing::StreamClient;
using worker_testing::WorkerRun;

constexpr int64_t kBlock = 4096;

RequestCmd::OpenWorkerStream openRequest(const tolvkit::Path& root, const std::string& privateKey) {
  RequestCmd::OpenWorkerStream request;
  request.streamName = "bench";
  request.rootPath = root.posix_str();
  request.accountId = "acct-bench";
  request.privateKey = privateKey;
  request.ssoId = "sso-bench";
  request.dataKey = std::string(32, 'k');
  request.keyId = NEW_KEY_ID;
  request.encryptedKey = std::string(512, 'k');
  request.keyCrc = 0x5eed;
  return request;
}

void writeRoundTrips(benchmark::State& state) {
  const auto streams = tolvkit::testing::benchSize<int>(static_cast<int>(state.range(0)), 2);
  const uint64_t rounds = tolvkit::testing::benchSize<uint64_t>(512, 4);
  const auto keys = KorviTolvern::Crypto::GenerateRSAKey();
  tolvkit::testing::CloudStandin::Options options;
  options.tls = false;
  options.publicKeys = {keys.second};
  tolvkit::testing::CloudStandin cloud(options);
  Json::Value settings;
  settings["date_skew_seconds"] = 100000000;
  cloud.configure(settings);
  tolvkit::testing::TempDir dir;
  tolvkit::testing::ScopedEnv workspace("KORVI_WORKING_SPACE", dir.path());
  tolvkit::testing::ScopedEnv serviceUrl("KORVISERVICE_URL", cloud.baseUrl());
  tolvkit::testing::ScopedEnv swiftInternal("SWIFT_TOKEN_INTERNAL", std::nullopt);
  std::ofstream(dir.file("levels")) << "default_component=3\n";
  Logger::Initialize(Logger::TYPE_FILE, dir.file("worker.log"), dir.file("levels"), "", 10, Logger::THREAD_SAFE);
  const tolvkit::Path root(dir.file("repo"));
  std::filesystem::create_directories(root.posix_str());
  createRepository(root, CompressAlgorithm::V2, EncryptAlgorithm::Encrypted);
  WorkerLock::lockAndGet(root);
  {
    WorkerRun run(root, dir.file("data.sock"), dir.file("control.sock"), BackupFileMode::Normal);
    std::vector<StreamClient> clients;
    for (int i = 0; i < streams; ++i) {
      clients.emplace_back(run.connect(), openRequest(root, keys.first));
      // A broken benchmark must fail its test run: an escaping exception ends the program.
      if (!clients.back().writeShm || !clients.back().open("bench/" + std::to_string(i) + ".img").empty()) {
        throw std::runtime_error("a stream did not open");
      }
      std::memset(clients.back().slot(0), 'r' + i, kBlock);
    }
    std::vector<int64_t> offsets(clients.size(), 0);
    std::atomic<bool> failed{false};
    for (auto _ : state) {
      std::vector<std::thread> threads;
      for (size_t i = 0; i < clients.size(); ++i) {
        threads.emplace_back([&, i] {
          for (uint64_t n = 0; n < rounds; ++n, offsets[i] += kBlock) {
            if (!clients[i].write(n, 0, {dataRecord(offsets[i], kBlock)}).err.empty()) {
              failed = true;
            }
          }
        });
      }
      for (std::thread& t : threads) t.join();
    }
    if (failed) throw std::runtime_error("a write was refused");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * rounds * clients.size()));
    clients.clear();
    run.stop();
  }
  Logger::Destroy(Logger::DEFAULT_NAME);
}

// The test run starts one small case only: its worker, repository and stand-in are what it costs.
BENCHMARK(writeRoundTrips)
    ->Apply([](benchmark::internal::Benchmark* b) {
      b->Arg(8);
      if (!tolvkit::testing::benchTiny()) b->Arg(32);
    })
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace DedupEngine::Worker

BENCHMARK_MAIN();
