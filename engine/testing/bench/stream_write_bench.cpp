// The client write path of a backup stream against an instantly acknowledging scripted worker:
// DATA pieces copied into the write segment's slots, batches sent and acknowledgements collected,
// as MB/s, with the time the writer stood still on a full write buffer (collecting
// acknowledgements) as a counter. The worker reads each slot before acknowledging it, so the
// figure is the client's ceiling with a worker that keeps up. Needs the cloud stand-in for the
// stream's key and its release, so it is built with the tests.
#include <benchmark/benchmark.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <memory>
#include <string>

#include <tolvkit/env/env.h>
#include <tolvkit/log/logger.h>
#include <tolvkit/testing/bench_size.h>
#include <tolvkit/testing/temp_dir.h>

#include <tolvdedup-engine/api/request_log.h>
#include <tolvdedup-engine/api/stream_action.h>
#include <tolvdedup-engine/repository/crypto_key_store.h>
#include <tolvdedup-engine/repository/repo_info.h>
#include <tolvdedup-engine/repository/repository.h>
#include <tolvdedup-engine/testing/key_standin.h>
#include <tolvdedup-engine/testing/scripted_worker.h>
#include <tolvdedup-engine/util/exception.h>
#include <tolvdedup-engine/worker/module_properties.h>

namespace DedupEngine {
namespace {

void writePath(benchmark::State& state) {
  const uint64_t piece = static_cast<uint64_t>(state.range(0));
  const uint64_t fileBytes = tolvkit::testing::benchSize<uint64_t>(256ull << 20, 8ull << 20);
  testing::KeyStandin standin("bench password");
  standin.cloud().script(tolvkit::testing::CloudStandin::replyRule("/umbrixa/backup/v1/stream", 200, "{}", -1));
  tolvkit::testing::TempDir dir;
  const tolvkit::Path root(dir.path());
  std::filesystem::create_directories(tolvkit::getLogDirPath().posix_str());
  std::filesystem::create_directories(Repository::getRepoPath(root).posix_str());
  saveRepoInfo(RepoCommitIds{}, std::nullopt, Repository::getRepoPath(root));
  testing::ScriptedWorker worker(root);
  auto stream = API::createStream(root, testing::KeyStandin::account(), std::make_shared<CryptoKeyStore>(),
                                  BackupFileMode::Normal);
  const std::string data(piece, 'k');
  double stalledSeconds = 0;
  int file = 0;
  for (auto _ : state) {
    stream->open("/vol/1/0/bench" + std::to_string(file++) + ".img", "Mac OS", "", false, 0, "bench");
    for (uint64_t offset = 0; offset < fileBytes; offset += piece) {
      for (;;) {
        try {
          stream->write(offset, data.data(), piece, DataType::DATA, tolvkit::ChargeInfo::ByTransferSize);
          break;
        } catch (const tolvkit::exception::DedupEngine::WriteBufferFull&) {
          const auto start = std::chrono::steady_clock::now();
          stream->wait(LLONG_MIN);
          stalledSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
      }
    }
    stream->close(fileBytes, false, "");
    stream->wait(LLONG_MIN);
  }
  stream.reset();
  Logger::Destroy(CustomLog::kRequestLoggerName);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fileBytes));
  state.counters["stalled_ms"] = benchmark::Counter(stalledSeconds * 1000 / static_cast<double>(state.iterations()));
}

BENCHMARK(writePath)->Arg(64 << 10)->Arg(1 << 20)->Arg(2 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace DedupEngine

BENCHMARK_MAIN();
